#include "server/server/devicelink.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/config/config.h"
#include "server/server/boardstate.h"
#include "server/server/eventlog.h"
#include "server/server/forwarder.h"
#include "server/server/framecounters.h"
#include "server/server/framereader.h"
#include "server/server/linkmetrics.h"
#include "server/utils/console.h"
#include "server/utils/errors.h"
#include "server/utils/limits.h"
#include "server/utils/listener.h"
#include "server/utils/loops.h"
#include "server/utils/memorybudget.h"
#include "server/utils/reactorrecords.h"
#include "server/utils/settings.h"
#include "server/utils/shutdown.h"
#include "server/utils/text.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// With a database, boards come to the loops in runs of 16: the boards of one loop share requests
// to the database, and a loop has room for far more of them. Spread one by one, 8 boards on 4
// loops had most frames a request of their own, at 147 us of CPU per frame against 46 us on one
// loop. Without one there is nothing to share, and one by one gives 16 boards every thread
// instead of one or two (16 boards flooding 1 KiB frames: 0.82 of the C receiver in runs of 16,
// 1.12 one by one).
constexpr std::size_t boardsPerLoopRun = 16;

std::size_t boardsPerLoopRunNow() {
  stateHold hold;
  return config.Influx ? boardsPerLoopRun : 1;
}

// Fetched once for the process: a fetch per frame takes a lock inside the library. CBC for plain
// frames, GCM for sealed ones; none for a key of another size.
const EVP_CIPHER* aesCipher(std::size_t keyLength, bool sealed = false) {
  static EVP_CIPHER* const ciphers[2][3] = {{EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                                             EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
                                             EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)},
                                            {EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr),
                                             EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr),
                                             EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)}};
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return nullptr;
  return ciphers[sealed ? 1 : 0][(keyLength - 16) / 8];
}

std::string badKeyText(std::size_t keyLength) {
  return "invalid AES key length: " + std::to_string(keyLength) + " bytes";
}

// The message of a plaintext of at least 5 bytes.
serverMsg messageOf(std::uint16_t id, const std::uint8_t* plain) {
  serverMsg msg;
  msg.id = id;
  msg.acc = static_cast<std::uint32_t>(plain[0]) | (static_cast<std::uint32_t>(plain[1]) << 8) |
            (static_cast<std::uint32_t>(plain[2]) << 16) |
            (static_cast<std::uint32_t>(plain[3]) << 24);
  msg.light = plain[4] != 0;
  return msg;
}

std::string opensslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "decryption failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Runs its action when the scope ends, on every way out.
template <class F>
struct scopeExit {
  F action;
  explicit scopeExit(F f) : action(std::move(f)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() { action(); }
};

// What a read ends with when the memory budget closed the connection.
const boost::system::error_code memoryLimitReached = asio::error::no_buffer_space;

// What a read ends with when the board connections needed its place, or its time was up.
const boost::system::error_code displacedForRoom = asio::error::connection_aborted;
const boost::system::error_code displacedOutOfTime = asio::error::timed_out;

// got: the bytes of the header or payload that arrived before the failure.
errorValue readError(const boost::system::error_code& ec, std::size_t got) {
  if (ec == memoryLimitReached)
    return std::string("closed: the memory for partial frames of all connections is used up");
  if (ec == displacedForRoom)
    return std::string(
        "closed: it had sent no header of a registered board, and the board "
        "connections were full");
  if (ec == displacedOutOfTime)
    return std::string(
        "closed: no header of a registered board in time, while the board "
        "connections were nearly full");
  if (ec == asio::error::eof) return std::string(got == 0 ? "EOF" : "unexpected EOF");
  return errorCodeText(ec);
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The text of the frames a thread is handling: its lines are written into it and out again before
// the coroutine next waits, so one buffer a thread, kept from frame to frame, serves every
// connection. Made afresh for each frame, the 400 KB of lines of a 64 KiB frame were mapped and
// unmapped by the allocator each time, and page faults took more time than the frame (16 boards
// flooding L=65520: 19 500 frames/s, 0.76 of the C receiver; 48 600 and 1.78 with the buffer).
std::string& frameText() {
  thread_local std::string text;
  return text;
}

void appendHexLine(std::string& out, std::string_view label, std::span<const std::uint8_t> bytes) {
  out.append(label);
  appendHex(out, bytes);
  out.push_back('\n');
}

// The frames each board ID has sent in the current second, across its connections, against the
// ceiling that bounds what any one ID can push (SENSORGATE_BOARD_RATE; 0: none). Made by serve():
// a test that serves connections of its own has no ceiling.
class boardRates {
 public:
  explicit boardRates(std::uint32_t ceiling)
      : ceiling_(ceiling), slots_(std::make_unique<slot[]>(65536)) {}

  /// Counts a frame of id in the current second; false when the ID is over its ceiling then, and
  /// its frame must wait for the next second.
  bool allow(std::uint16_t id) {
    const std::uint32_t second = secondNow();
    slot& s = slots_[id];
    std::uint32_t was = s.second.load(std::memory_order_relaxed);
    if (was != second && s.second.compare_exchange_strong(was, second, std::memory_order_relaxed)) {
      s.frames.store(1, std::memory_order_relaxed);
      return true;
    }
    return s.frames.fetch_add(1, std::memory_order_relaxed) < ceiling_;
  }
  /// Gives back the count of a frame that was refused: forged frames under a sealed board's ID
  /// must not use up its rate.
  void refund(std::uint16_t id) {
    slot& s = slots_[id];
    std::uint32_t frames = s.frames.load(std::memory_order_relaxed);
    while (frames > 0 &&
           !s.frames.compare_exchange_weak(frames, frames - 1, std::memory_order_relaxed)) {
    }
  }
  std::uint32_t ceiling() const { return ceiling_; }
  /// The start of the next second of allow's count.
  static std::chrono::steady_clock::time_point nextSecond() {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(secondNow() + 1));
  }

 private:
  struct slot {
    std::atomic<std::uint32_t> second{0};
    std::atomic<std::uint32_t> frames{0};
  };
  static std::uint32_t secondNow() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  const std::uint32_t ceiling_;
  std::unique_ptr<slot[]> slots_;
};

std::atomic<boardRates*> frameRates{nullptr};

// Board connections open now, and whether the stop has ended the boards' time to leave: from
// then on nothing more is read or decoded.
std::atomic<int> boardConnectionsOpen{0};
std::atomic<bool> leavingOver{false};

bool readingEnded() {
  return leavingOver.load(std::memory_order_acquire);
}

// Frames that had to wait for their board's next second, said at most once every 10 s.
eventTally throttled;
std::atomic<std::uint16_t> lastThrottled{0};

// A board over its rate waits for its next second, and sends no faster than that: nothing more
// is read from its connection meanwhile, and nothing of it is lost. A stop whose boards' time to
// leave is over ends the wait: the frame is not decoded.
asio::awaitable<void> keepToTheRate(boardRates& rates, std::uint16_t id, asio::steady_timer& pace) {
  do {
    lastThrottled.store(id, std::memory_order_relaxed);
    throttled.add();
    if (std::size_t waited = throttled.due())
      consoleWrite(formatMessage("Frames over %d a second of one board wait for the next second: "
                                 "%d, the last of board %d\n",
                                 {fmtArg(rates.ceiling()), fmtArg(waited),
                                  fmtArg(lastThrottled.load(std::memory_order_relaxed))}),
                   consoleLevel::warning);
    pace.expires_at(boardRates::nextSecond());
    co_await pace.async_wait(asTuple);
    if (readingEnded()) co_await parkUntilExit();
  } while (!rates.allow(id));
}

void appendHeaderLines(std::string& out, const frameHeader& header) {
  out.append("Connection from ID ");
  appendDecimal(out, header.ID);
  out.append(" message length ");
  appendDecimal(out, header.Length);
  appendHexLine(out, "\n ", header.Bytes);
}

// The board a frame's header names, as its lookup found it.
struct boardOfFrame {
  std::shared_ptr<configBoard> Board;  ///< null when the ID is not registered
  bool Sealed = false;                 ///< the board's setting when the header came
};

// The key of the board, when it is not the one the cipher already has; the caller holds
// stateLock.
std::optional<std::string> keyToTake(const configBoard& board, const frameCipher& cipher) {
  std::string_view key = board.KEY ? std::string_view(*board.KEY) : std::string_view();
  if (cipher.hasKey(key)) return std::nullopt;
  return std::string(key);
}

// The header's part of a frame: the board's lookup and, for a plain frame, its LastSeen and the
// header's lines (added to out). A sealed frame's wait until it has verified; its key is taken
// in the same hold of the lock (each hold counts when hundreds of boards flood). No board when
// the ID is unknown (after saying so in out).
boardOfFrame beginFrame(const frameHeader& header, frameCipher& cipher, std::string& out) {
  const timeStamp seen = nowLocal();
  boardOfFrame found;
  std::optional<std::string> newKey;
  {
    stateHold hold;
    auto it = config.Boards.find(header.ID);
    if (it != config.Boards.end() && it->second) {
      found.Board = it->second;
      found.Sealed = found.Board->Sealed;
      if (found.Sealed) {
        newKey = keyToTake(*found.Board, cipher);
      } else {
        found.Board->LastSeen = seen;
        configChanged();
        boardChanged(header.ID);
      }
    }
  }
  if (newKey) cipher.setKey(*newKey);
  if (!found.Board) {
    countFrameRefused(frameRefusal::unregistered);
    out.append("Connection with ID ");
    appendDecimal(out, header.ID);
    out.append(" is not registerd\n");  // spelt so on purpose: the operators' tools match it
  } else if (!found.Sealed) {
    appendHeaderLines(out, header);
  }
  return found;
}

// Gives the cipher the board's key; the key is copied only when it is not the one the cipher
// already has.
void takeKey(const configBoard& board, frameCipher& cipher) {
  std::optional<std::string> newKey;
  {
    stateHold hold;
    newKey = keyToTake(board, cipher);
  }
  if (newKey) cipher.setKey(*newKey);
}

// The payload's part of a frame up to the database: its lines (added to out) and the decryption
// into the frame's own plaintext buffer. Raises the frame's failure.
decodedFrame decodePayload(const std::string& peer, const configBoard& board,
                           const frameHeader& header, std::span<const std::uint8_t> payload,
                           frameCipher& cipher, std::string& out) {
  appendHexLine(out, "Payload: ", payload);
  takeKey(board, cipher);
  decodedFrame frame = decodeFrame(header.ID, cipher, payload);
  if (frame.fault == frameFault::badKey) {
    countFrameRefused(frameRefusal::decryption);
    errCheckPanic(frame.error, "Decryption failed %s device #%d", peer, header.ID);
  }
  if (frame.fault != frameFault::none) countFrameRefused(frameRefusal::badLength);
  if (frame.fault == frameFault::shortPayload || frame.fault == frameFault::partialBlock)
    throw panicError(frame.error);
  appendHexLine(out, "Message: ", bytesOf(frame.plaintext));
  if (frame.fault != frameFault::none) throw panicError(frame.error);
  countFrameDecoded(header.ID);
  return frame;
}

// The refusals of sealed frames are printed at most once a second for each board, then with a
// line counting those left out: forged frames over many connections must not flood the output.
class refusalLines {
 public:
  // The number of refusals of board id to report now (this one included), 0 when none is due.
  std::size_t due(std::uint16_t id) {
    std::lock_guard hold(lock_);
    eventTally& tally = tallies_[id];
    tally.add();
    return tally.due(std::chrono::seconds(1));
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::uint16_t, eventTally> tallies_;  // at most one per board ID
};

refusalLines& sealedRefusals() {
  static refusalLines lines;
  return lines;
}

void refuseSealed(const std::string& peer, std::uint16_t id, frameRefusal why,
                  const std::string& reason) {
  countFrameRefused(why);
  if (boardRates* rates = frameRates.load(std::memory_order_acquire)) rates->refund(id);
  const std::size_t due = sealedRefusals().due(id);
  if (due == 0) return;
  std::string text = formatMessage("Sealed frame of board %d from %s refused: %s\n",
                                   {fmtArg(id), fmtArg(peer), fmtArg(reason)});
  if (due > 1)
    text += formatMessage("Sealed frames of board %d: %d more refused since the last such line\n",
                          {fmtArg(id), fmtArg(due - 1)});
  consoleWrite(text, consoleLevel::warning);
}

// The payload's part of a sealed frame up to the database, with the key beginFrame gave the
// cipher. Nothing of the board changes, and
// nothing of the frame is printed, before its tag has verified and its counter is new: then the
// board's LastSeen is set, its connection counts for it, and the frame's lines (as a plain
// frame's) go into out, and the frame into frame. False when it was refused (after saying so);
// raises a bad key's failure.
bool openPayload(const std::string& peer, configBoard& board, const frameHeader& header,
                 std::span<const std::uint8_t> payload, frameCipher& cipher, boardLink& link,
                 std::string& out, decodedFrame& frame) {
  openedFrame opened = openSealedFrame(header.Bytes, cipher, payload);
  switch (opened.fault) {
    case sealedFault::none:
      break;
    case sealedFault::badKey:
      countFrameRefused(frameRefusal::decryption);
      errCheckPanic(opened.error, "Decryption failed %s device #%d", peer, header.ID);
      break;
    case sealedFault::tooShort:
      refuseSealed(peer, header.ID, frameRefusal::badLength, "too short: " + opened.error);
      return false;
    case sealedFault::badTag:
      refuseSealed(peer, header.ID, frameRefusal::badTag, opened.error);
      return false;
  }
  const counterVerdict verdict = boardCounters().accept(header.ID, opened.counter);
  if (!verdict.Accepted) {
    refuseSealed(peer, header.ID, frameRefusal::replayed,
                 formatMessage("replayed or old counter %d, not above %d, the highest accepted",
                               {fmtArg(opened.counter), fmtArg(verdict.Highest.value_or(0))}));
    return false;
  }
  const timeStamp seen = nowLocal();
  {
    stateHold hold;
    board.LastSeen = seen;
    configChanged();
    boardChanged(header.ID);
  }
  link.carries(header.ID, peer);
  appendHeaderLines(out, header);
  appendHexLine(out, "Payload: ", payload);
  appendHexLine(out, "Message: ", bytesOf(opened.plaintext));
  countFrameDecoded(header.ID);
  frame.plaintext = std::move(opened.plaintext);
  frame.msg = opened.msg;
  return true;
}

// The frame's end, once the database has it: the event log entry, the board's state and the last
// lines.
void endFrame(const configBoard& board, const decodedFrame& frame, boardLink& link) {
  std::string entry("ACC: ");
  appendDecimal(entry, frame.msg.acc);
  entry.append(frame.msg.light ? ", LIGHT: true" : ", LIGHT: false");
  std::string& out = frameText();
  appendHexLine(out, "Message: ", bytesOf(frame.plaintext));
  out.append(entry);
  out.push_back('\n');
  {
    stateHold hold;
    addServerLog(frame.msg.id, board.LastSeen, std::move(entry));
    link.decoded(frame.msg, board.LastSeen);
  }
  consoleWrite(out, consoleLevel::debug);
  out.clear();
}

// What a board connection holds by its descriptor, let go of together before it closes: its
// share of the memory budget, and its end when the server stops. One allocation, so that the
// connection's coroutine frame keeps its size (GCC 12 warns falsely of mismatched new and
// delete on a larger one).
struct connectionHolds {
  memoryHold Memory;
  stopHook Leave;
};

// Connections handling the frames of a read, for the stop to wait for.
std::atomic<int> framesInHand{0};

// One connection's handling of what a read brought, counted in framesInHand while it lasts;
// false when the boards' time to leave was over already, and then nothing of it may be decoded.
// The fences pair with the one in framesSettled: either the stop sees this count, or this sees
// the end of reading.
class frameTurn {
 public:
  frameTurn() {
    framesInHand.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (readingEnded()) {
      framesInHand.fetch_sub(1, std::memory_order_relaxed);
      entered_ = false;
    }
  }
  frameTurn(const frameTurn&) = delete;
  frameTurn& operator=(const frameTurn&) = delete;
  ~frameTurn() {
    if (entered_) framesInHand.fetch_sub(1, std::memory_order_release);
  }
  explicit operator bool() const { return entered_; }

 private:
  bool entered_ = true;
};

// A read that got nothing before the peer closed is the board's normal way of leaving; one
// that stopped inside a header or payload is a broken frame, and says so.
[[noreturn]] void failRead(const std::string& peer, const boost::system::error_code& ec,
                           const streamPosition& at, std::uint16_t id) {
  if (at.InPayload || at.Got > 0) countFrameRefused(frameRefusal::shortRead);
  if (at.InPayload)
    errCheckPanic(readError(ec, at.Got), "Connection failed %s device #%d", peer, id);
  // A board that closes between frames has only left: the report is not a failure's.
  if (ec == asio::error::eof && at.Got == 0)
    throw panicError(reportText("EOF", "Connection failed with %s", {peer}), consoleLevel::debug);
  errCheckPanic(readError(ec, at.Got), "Connection failed with %s", peer);
  throw panicError("read failed");
}

}  // namespace

frameCipher::~frameCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  EVP_CIPHER_CTX_free(sealedCtx_);
}

void frameCipher::setKey(std::string_view key) {
  key_.assign(key);
  keyGiven_ = true;
  scheduled_ = false;
  sealedScheduled_ = false;
}

errorValue frameCipher::decrypt(const std::uint8_t* iv, std::span<const std::uint8_t> in,
                                std::uint8_t* out) {
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return opensslErrorText();
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  // A cipher context given no cipher and no key keeps its key schedule and takes the new IV.
  // The board's padding is part of the message: nothing may be stripped or checked.
  bool ok = scheduled_ ? EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) == 1
                       : EVP_DecryptInit_ex(ctx_, aesCipher(key_.size()), nullptr, key, iv) == 1 &&
                             EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  scheduled_ = ok;
  int written = 0, tail = 0;
  ok = ok && EVP_DecryptUpdate(ctx_, out, &written, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_DecryptFinal_ex(ctx_, out + written, &tail) == 1;
  if (!ok) {
    scheduled_ = false;
    return opensslErrorText();
  }
  return std::nullopt;
}

bool frameCipher::open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                       std::span<const std::uint8_t> in, const std::uint8_t* tag,
                       std::uint8_t* out) {
  if (!sealedCtx_) sealedCtx_ = EVP_CIPHER_CTX_new();
  if (!sealedCtx_) return false;
  const auto* key = reinterpret_cast<const unsigned char*>(key_.data());
  // As for CBC: given only a nonce, the context keeps its key schedule. GCM's nonce is 12 bytes
  // by default.
  bool ok = sealedScheduled_ ? EVP_DecryptInit_ex(sealedCtx_, nullptr, nullptr, nullptr, nonce) == 1
                             : EVP_DecryptInit_ex(sealedCtx_, aesCipher(key_.size(), true), nullptr,
                                                  key, nonce) == 1;
  sealedScheduled_ = ok;
  int aadTaken = 0, written = 0;
  ok = ok &&
       EVP_DecryptUpdate(sealedCtx_, nullptr, &aadTaken, aad.data(),
                         static_cast<int>(aad.size())) == 1 &&
       (in.empty() || EVP_DecryptUpdate(sealedCtx_, out, &written, in.data(),
                                        static_cast<int>(in.size())) == 1) &&
       EVP_CIPHER_CTX_ctrl(sealedCtx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sealedTagSize),
                           const_cast<std::uint8_t*>(tag)) == 1;
  // The library compares the tag in constant time.
  int tail = 0;
  ok = ok && EVP_DecryptFinal_ex(sealedCtx_, out + written, &tail) == 1;
  // A forgery leaves an error on the thread's queue, and its cost is paid again in full.
  if (!ok) {
    ERR_clear_error();
    sealedScheduled_ = false;
  }
  return ok;
}

decodedFrame decodeFrame(std::uint16_t id, frameCipher& cipher,
                         std::span<const std::uint8_t> payload) {
  decodedFrame out;
  const std::size_t keyLength = cipher.key().size();
  if (!aesCipher(keyLength)) {
    out.fault = frameFault::badKey;
    out.error = badKeyText(keyLength);
    return out;
  }
  if (payload.size() < 16) {
    out.fault = frameFault::shortPayload;
    out.error =
        "payload of " + std::to_string(payload.size()) + " bytes is too short for the 16-byte IV";
    return out;
  }
  const auto ciphertext = payload.subspan(16);
  if (ciphertext.size() % 16 != 0) {
    out.fault = frameFault::partialBlock;
    out.error = "ciphertext of " + std::to_string(ciphertext.size()) +
                " bytes is not a whole number of blocks";
    return out;
  }
  out.plaintext.resize(ciphertext.size());
  auto* plain = reinterpret_cast<std::uint8_t*>(out.plaintext.data());
  if (!ciphertext.empty()) {
    if (auto err = cipher.decrypt(payload.data(), ciphertext, plain)) {
      out.fault = frameFault::badKey;
      out.error = *err;
      out.plaintext.clear();
      return out;
    }
  }
  if (out.plaintext.size() < 5) {
    out.fault = frameFault::emptyPlaintext;
    out.error = "plaintext is empty: no message to decode";
    return out;
  }
  out.msg = messageOf(id, plain);
  return out;
}

decodedFrame decodeFrame(std::uint16_t id, std::string_view key,
                         std::span<const std::uint8_t> payload) {
  frameCipher cipher;
  cipher.setKey(key);
  return decodeFrame(id, cipher, payload);
}

std::array<std::uint8_t, sealedNonceSize> sealedNonce(std::uint16_t id, std::uint64_t counter) {
  std::array<std::uint8_t, sealedNonceSize> nonce{};
  nonce[0] = static_cast<std::uint8_t>(id);
  nonce[1] = static_cast<std::uint8_t>(id >> 8);
  for (std::size_t i = 0; i < sealedCounterSize; ++i)
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return nonce;
}

openedFrame openSealedFrame(const std::array<std::uint8_t, 4>& header, frameCipher& cipher,
                            std::span<const std::uint8_t> payload) {
  openedFrame out;
  const std::size_t keyLength = cipher.key().size();
  if (!aesCipher(keyLength, true)) {
    out.fault = sealedFault::badKey;
    out.error = badKeyText(keyLength);
    return out;
  }
  if (payload.size() < sealedOverhead) {
    out.fault = sealedFault::tooShort;
    out.error = "payload of " + std::to_string(payload.size()) +
                " bytes is too short for the counter and the tag";
    return out;
  }
  for (std::size_t i = 0; i < sealedCounterSize; ++i)
    out.counter |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  const std::uint16_t id = static_cast<std::uint16_t>(header[0] | (header[1] << 8));
  const auto nonce = sealedNonce(id, out.counter);
  const auto ciphertext =
      payload.subspan(sealedCounterSize, payload.size() - sealedCounterSize - sealedTagSize);
  out.plaintext.resize(ciphertext.size());
  auto* plain = reinterpret_cast<std::uint8_t*>(out.plaintext.data());
  if (!cipher.open(nonce.data(), header, ciphertext,
                   payload.data() + payload.size() - sealedTagSize, plain)) {
    out.fault = sealedFault::badTag;
    out.error = "bad tag";
    out.plaintext.clear();
    return out;
  }
  if (out.plaintext.size() < 5) {
    out.fault = sealedFault::tooShort;
    out.error = "plaintext of " + std::to_string(out.plaintext.size()) +
                " bytes is too short for a message";
    out.plaintext.clear();
    return out;
  }
  out.msg = messageOf(id, plain);
  return out;
}

openedFrame openSealedFrame(const std::array<std::uint8_t, 4>& header, std::string_view key,
                            std::span<const std::uint8_t> payload) {
  frameCipher cipher;
  cipher.setKey(key);
  return openSealedFrame(header, cipher, payload);
}

asio::awaitable<void> serveConnection(tcp::socket socket,
                                      std::unique_ptr<boardWatch::entry> watched) {
  boardLink link;
  std::exception_ptr failure;
  try {
    boost::system::error_code ec;
    auto peerEndpoint = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown address") : peerAddressText(peerEndpoint);

    std::unique_ptr<boardWatch::entry> place = std::move(watched);
    // A frame's lines before its send go out in one write. The buffer is the thread's, looked up
    // each time: the coroutine may go on on another thread after a wait.
    auto flushPending = [] {
      std::string& pending = frameText();
      if (pending.empty()) return;
      consoleWrite(pending, consoleLevel::debug);
      pending.clear();
    };
    // When the server stops, its side of the connection is shut first: the board (or the
    // balancer before it) sees the end and may go to another gateway, while what it sent until
    // it left is still read and decoded. Nothing is ever sent to a board, so the end is all it
    // sees. Built in place: both register their own address.
    std::unique_ptr<connectionHolds> held(
        new connectionHolds{memoryHold(processMemoryBudget(), socket.native_handle(), SHUT_RDWR),
                            stopHook([fd = socket.native_handle()] { ::shutdown(fd, SHUT_WR); })});
    boardConnectionsOpen.fetch_add(1, std::memory_order_relaxed);
    // Every way out ends the connection in this order: the frame lines still pending go out, the
    // budget and the watch let go of the descriptor before the socket closes (they must never
    // touch a number another socket has taken over), and the closing line follows; the guard's
    // report (below) comes after all of it.
    auto finish = [&] {
      flushPending();
      held.reset();
      place.reset();
      boardConnectionsOpen.fetch_sub(1, std::memory_order_release);
      boost::system::error_code ignored;
      socket.close(ignored);
      countBoardConnectionClosed();
      consoleDebug("Connection closed %s\n", peer);
    };
    scopeExit finished(std::move(finish));

    countBoardConnectionOpened();
    consoleDebug("Connection from %s\n", peer);

    frameReader reader;
    frameCipher cipher;
    boardOfFrame current;  // of the frame whose header came last
    std::shared_ptr<configBoard>& board = current.Board;
    frameEvent event;
    asio::steady_timer pace(socket.get_executor());
    for (;;) {
      {
        frameTurn turn;
        if (!turn) co_await parkUntilExit();
        while (reader.next(event)) {
          if (event.Kind == frameEvent::header) {
            if (boardRates* rates = frameRates.load(std::memory_order_acquire);
                rates && !rates->allow(event.Header.ID)) {
              flushPending();
              co_await keepToTheRate(*rates, event.Header.ID, pace);
            }
            current = beginFrame(event.Header, cipher, frameText());
            if (!board) co_return;
            if (!current.Sealed) {
              if (place) place->identified();
              link.carries(board->ID, peer);
            }
            continue;
          }
          decodedFrame frame;
          if (!current.Sealed) {
            frame = decodePayload(peer, *board, event.Header, event.Payload, cipher, frameText());
          } else if (openPayload(peer, *board, event.Header, event.Payload, cipher, link,
                                 frameText(), frame)) {
            // A sealed board's connection has identified itself only once its frame verified.
            if (place) place->identified();
          } else {
            co_return;
          }
          flushPending();
          co_await sendData(frame.msg);
          endFrame(*board, frame, link);
        }
        flushPending();
      }
      // Every read goes through the io_context, even when the bytes are there already, so a
      // board that never stops sending still lets the other connections of its thread have a
      // turn.
      // Once the boards' time to leave is over, frames already read are still handled, but none
      // is read any more.
      if (readingEnded()) co_await parkUntilExit();
      const std::span<std::uint8_t> room = reader.room();
      held->Memory.set(reader.capacity());
      auto [fault, got] =
          co_await socket.async_read_some(asio::buffer(room.data(), room.size()), asTuple);
      // A board that goes on sending after the budget closed it is read no further.
      if (held->Memory.evicted()) fault = memoryLimitReached;
      if (place && place->displaced())
        fault = place->outOfTime() ? displacedOutOfTime : displacedForRoom;
      if (fault) failRead(peer, fault, reader.position(), board ? board->ID : 0);
      reader.commit(got);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  link.ended(failure);
  logPanic(failure);
}

asio::awaitable<void> boardsLeft(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (boardConnectionsOpen.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asTuple);
  }
  leavingOver.store(true, std::memory_order_release);
}

asio::awaitable<void> framesSettled(std::chrono::steady_clock::time_point deadline) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (framesInHand.load(std::memory_order_acquire) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(asTuple);
  }
}

namespace {

// A board connection with its place under the connection limit, given back when it ends.
asio::awaitable<void> serveCounted(tcp::socket socket, std::unique_ptr<boardWatch::entry> place,
                                   [[maybe_unused]] reactorRecords::slot record) {
  co_await serveConnection(std::move(socket), std::move(place));
}

std::chrono::seconds firstHeaderTimeout() {
  std::optional<std::uint64_t> seconds =
      numberSetting(firstHeaderTimeoutVariable, 1, 86400, "seconds");
  return seconds ? std::chrono::seconds(*seconds) : defaultFirstHeaderTimeout;
}

std::uint32_t boardRateCeiling() {
  std::optional<std::uint64_t> rate =
      numberSetting(boardRateVariable, 0, 1000000, "frames a second");
  return rate ? static_cast<std::uint32_t>(*rate) : defaultBoardRate;
}

// The watch's deadlines, looked at every second.
asio::awaitable<void> sweepBoards(boardWatch& watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stopRequested()) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asTuple);
    watch.sweep(std::chrono::steady_clock::now());
  }
}

}  // namespace

asio::awaitable<void> serve(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  errCheckExit(openListener(acceptor, address), "Failed accept connection");
  linkSeries.Listener.set(true);
  consolePrint("Service socket ready at %s\n", address);

  // Board connections may not take the descriptors that the web server, the database client and
  // config.json need. One watch for the process, so that it outlives every connection.
  static boardRates rates(boardRateCeiling());
  if (rates.ceiling() > 0) frameRates.store(&rates, std::memory_order_release);
  const std::size_t share = processDescriptorBudget().Boards;
  static boardWatch boards(share, firstHeaderTimeout(), share - share / 10);
  asio::co_spawn(executor, sweepBoards(boards), asio::detached);
  // The stop may come from any thread: shutting the socket down is safe there, and ends the
  // pending accept with an error.
  stopHook stopAccepting([fd = acceptor.native_handle()] { ::shutdown(fd, SHUT_RD); });
  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(executor);
  std::size_t turn = 0;
  const std::size_t run = boardsPerLoopRunNow();
  for (;;) {
    const asio::any_io_executor loop = nextConnectionLoop(executor, turn, run);
    auto [ec, socket] = co_await acceptor.async_accept(loop, asTuple);
    if (ec && stopRequested()) {
      linkSeries.Listener.set(false);
      co_return;
    }
    if (ec) {
      errorValue err = "accept tcp " + address + ": " + errorCodeText(ec);
      if (!temporaryAcceptFailure(ec)) errCheckExit(err, "Failed accept connection");
      errCheck(err, "Failed accept connection");
      pause = nextAcceptPause(pause);
      timer.expires_after(pause);
      co_await timer.async_wait(asTuple);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    boost::system::error_code unknown;
    const tcp::endpoint peer = socket.remote_endpoint(unknown);
    auto place =
        boards.admit(socket.native_handle(), unknown ? "" : clientOf(peerAddressText(peer)),
                     std::chrono::steady_clock::now());
    if (!place) {
      boost::system::error_code ignored;
      socket.close(ignored);
      if (std::size_t refused = boards.refused().due())
        consolePrint("Too many board connections: %d closed at once (at most %d at a time)\n",
                     refused, boards.capacity());
      continue;
    }
    // No strand: the connection's coroutine is the only user of its socket and issues one
    // operation at a time, so the socket is never touched by two threads at once (and its loop
    // has one thread anyway).
    auto record = countSocket(loop);
    asio::co_spawn(loop, serveCounted(std::move(socket), std::move(place), std::move(record)),
                   asio::detached);
  }
}
