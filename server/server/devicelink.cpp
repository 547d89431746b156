#include "server/server/devicelink.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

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
#include "server/utils/console.h"
#include "server/utils/errors.h"
#include "server/utils/format.h"
#include "server/utils/listener.h"
#include "server/utils/metrics.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// got: the bytes of the header or payload that were read before the failure.
errorValue readError(const boost::system::error_code& ec, std::size_t got) {
  if (!ec) return std::nullopt;
  if (ec == asio::error::eof) return std::string(got == 0 ? "EOF" : "unexpected EOF");
  return errorCodeText(ec);
}

const EVP_CIPHER* aesCipher(std::size_t keyLength) {
  switch (keyLength) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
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

using cipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One cipher context per thread, initialised afresh for every frame: making one per frame costs
// more than the decryption of a short payload.
EVP_CIPHER_CTX* threadCipherContext() {
  thread_local cipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  return ctx.get();
}

// decodeFrame's work. plain receives the decrypted ciphertext (payload.size() - 16 bytes) and may
// be payload.data() + 16 itself: CBC decryption of whole blocks may be done in place.
frameFault decodeCore(std::uint16_t id, std::string_view key, std::span<const std::uint8_t> payload,
                      std::uint8_t* plain, std::string& error, serverMsg& msg) {
  const EVP_CIPHER* cipher = aesCipher(key.size());
  if (!cipher) {
    error = "invalid AES key length: " + std::to_string(key.size()) + " bytes";
    return frameFault::badKey;
  }
  if (payload.size() < 16) {
    error =
        "payload of " + std::to_string(payload.size()) + " bytes is too short for the 16-byte IV";
    return frameFault::shortPayload;
  }
  const std::size_t cipherLength = payload.size() - 16;
  if (cipherLength % 16 != 0) {
    error =
        "ciphertext of " + std::to_string(cipherLength) + " bytes is not a whole number of blocks";
    return frameFault::partialBlock;
  }
  if (cipherLength > 0) {
    EVP_CIPHER_CTX* ctx = threadCipherContext();
    int written = 0, tail = 0;
    // The board's padding is part of the message: nothing may be stripped or checked.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           payload.data()) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_DecryptUpdate(ctx, plain, &written, payload.data() + 16,
                          static_cast<int>(cipherLength)) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain + written, &tail) == 1;
    if (!ok) {
      error = opensslErrorText();
      return frameFault::badKey;
    }
  }
  if (cipherLength < 5) {
    error = "plaintext is empty: no message to decode";
    return frameFault::emptyPlaintext;
  }
  msg.id = id;
  msg.acc = static_cast<std::uint32_t>(plain[0]) | (static_cast<std::uint32_t>(plain[1]) << 8) |
            (static_cast<std::uint32_t>(plain[2]) << 16) |
            (static_cast<std::uint32_t>(plain[3]) << 24);
  msg.light = plain[4] != 0;
  return frameFault::none;
}

// The per-frame console lines are built by hand into a per-thread text that keeps its capacity;
// they read exactly as formatMessage would make them.
// A frame's bytes are printed three times over as hex, up to 130 KB per frame: sixteen bytes at a
// time where SSE2 is there (every x86-64), a byte at a time for the rest.
void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  const std::uint8_t* in = bytes.data();
  std::size_t n = bytes.size();
#if defined(__SSE2__)
  const __m128i low4 = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letterGap = _mm_set1_epi8('a' - '0' - 10);
  auto digitsOf = [&](__m128i nibbles) {
    __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letterGap);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), letters);
  };
  for (; n >= 16; n -= 16, in += 16, p += 32) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    __m128i low = _mm_and_si128(v, low4);
    // Each byte's high digit comes first.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), digitsOf(_mm_unpacklo_epi8(high, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), digitsOf(_mm_unpackhi_epi8(high, low)));
  }
#endif
  for (; n > 0; --n, ++in) {
    *p++ = digits[*in >> 4];
    *p++ = digits[*in & 15];
  }
}

void appendDecimal(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string& lineText() {
  thread_local std::string text;
  text.clear();
  return text;
}

// stateLock is taken three times per frame by every network thread, each time for a moment. A
// thread that finds it taken spins for a little first: going to sleep on it and being woken
// costs far more than the hold it waits for, and once threads sleep on it every release pays a
// wake-up too.
struct holdState {
  holdState() {
    for (int tries = 0; tries < 200; ++tries) {
      if (stateLock.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    stateLock.lock();
  }
  holdState(const holdState&) = delete;
  holdState& operator=(const holdState&) = delete;
  ~holdState() {
    stateLock.unlock();
  }
};

constexpr std::size_t headerSize = 4;
// How much one read may take: enough for many short frames, or one frame of the longest payload.
constexpr std::size_t readChunk = std::size_t{64} * 1024;

// The bytes a connection has read and not yet handled, in a buffer of about their size. Between
// busy spells it owns no buffer at all; while waiting inside a frame, or on the database, it owns
// no more than the bytes it has to keep. With the database stalled every board waits at once, and
// a read-sized buffer each would be the largest part of the process.
struct inbox {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  std::uint8_t* front() const { return data.get() + begin; }
  void consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  void release() {
    data.reset();
    capacity = begin = end = 0;
  }
  // Moves the held bytes into a buffer of exactly want bytes (want >= size()).
  void reshape(std::size_t want) {
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    if (size() > 0) std::memcpy(fresh.get(), front(), size());
    end = size();
    begin = 0;
    data = std::move(fresh);
    capacity = want;
  }
  // Free space after the held bytes, at least want bytes long (counting the held ones).
  asio::mutable_buffer room(std::size_t want) {
    if (capacity < want)
      reshape(want);
    else if (begin > 0 && capacity - begin < want) {
      std::memmove(data.get(), front(), size());
      end = size();
      begin = 0;
    }
    return asio::buffer(data.get() + end, capacity - end);
  }
  void append(const std::uint8_t* bytes, std::size_t n) {
    std::memcpy(room(size() + n).data(), bytes, n);
    end += n;
  }
};

// Where decodePayload left the plaintext.
std::span<const std::uint8_t> plaintextOf(std::span<const std::uint8_t> payload) {
  return payload.size() >= 16 ? payload.subspan(16) : std::span<const std::uint8_t>();
}

std::size_t frameSize(const std::uint8_t* header) {
  return headerSize + le16(header + 2);
}

// The payload of the whole frame at the front of the inbox.
std::span<std::uint8_t> payloadOf(const inbox& in) {
  return {in.front() + headerSize, frameSize(in.front()) - headerSize};
}

// The header's part of a frame: the board lookup and its line. Null when the board is unknown
// (after saying so).
std::shared_ptr<configBoard> beginFrame(const std::uint8_t* header) {
  const std::uint16_t id = le16(header);
  const timeStamp seen = nowLocal();
  std::shared_ptr<configBoard> board;
  {
    holdState hold;
    auto found = config.Boards.find(id);
    if (found != config.Boards.end() && found->second) {
      found->second->LastSeen = seen;
      board = found->second;
    }
  }
  std::string& line = lineText();
  if (!board) {
    countFrameRefused(frameRefusal::unregistered);
    line.append("Connection with ID ");
    appendDecimal(line, id);
    line.append(" is not registerd\n");
  } else {
    line.append("Connection from ID ");
    appendDecimal(line, id);
    line.append(" message length ");
    appendDecimal(line, le16(header + 2));
    line.append("\n ");
    appendHex(line, {header, headerSize});
    line.push_back('\n');
  }
  consoleWrite(line);
  return board;
}

// The payload's part of a frame up to the database: its lines and the decryption, in place (the
// ciphertext after the IV becomes the plaintext, which the frame's last line prints again).
// Raises the frame's failure.
serverMsg decodePayload(const std::string& peer, const configBoard& board, const inbox& in) {
  const std::uint16_t id = le16(in.front());
  const auto payload = payloadOf(in);
  std::string& line = lineText();
  line.append("Payload: ");
  appendHex(line, payload);
  line.push_back('\n');
  consoleWrite(line);

  thread_local std::string key;
  {
    holdState hold;
    if (board.KEY)
      key.assign(*board.KEY);
    else
      key.clear();
  }
  thread_local std::string error;
  serverMsg msg;
  std::uint8_t* plain = payload.size() >= 16 ? payload.data() + 16 : payload.data();
  frameFault fault = decodeCore(id, key, payload, plain, error, msg);
  if (fault == frameFault::badKey) countFrameRefused(frameRefusal::decryption);
  if (fault == frameFault::badKey)
    errCheckPanic(error, "Decryption failed %s device #%d", peer, id);
  if (fault != frameFault::none) countFrameRefused(frameRefusal::badLength);
  if (fault == frameFault::shortPayload || fault == frameFault::partialBlock)
    throw panicError(error);
  line.clear();
  line.append("Message: ");
  appendHex(line, plaintextOf(payload));
  line.push_back('\n');
  consoleWrite(line);
  if (fault != frameFault::none) throw panicError(error);
  countFrameDecoded();
  return msg;
}

// The frame's end, once the database has it: the event log entry, the last line, and the frame
// leaves the inbox.
void endFrame(const configBoard& board, inbox& in, const serverMsg& msg, boardLink& link) {
  const std::uint16_t id = le16(in.front());
  const auto plaintext = plaintextOf(payloadOf(in));
  std::string entry("ACC: ");
  appendDecimal(entry, msg.acc);
  entry.append(msg.light ? ", LIGHT: true" : ", LIGHT: false");
  std::string& line = lineText();
  line.append("Message: ");
  appendHex(line, plaintext);
  line.push_back('\n');
  line.append(entry);
  line.push_back('\n');
  {
    holdState hold;
    addServerLog(id, board.LastSeen, std::move(entry));
    link.decoded(msg, board.LastSeen);
  }
  consoleWrite(line);
  in.consume(frameSize(in.front()));
}

}  // namespace

decodedFrame decodeFrame(std::uint16_t id, std::string_view key,
                         std::span<const std::uint8_t> payload) {
  decodedFrame out;
  out.plaintext.assign(payload.size() >= 16 ? payload.size() - 16 : 0, '\0');
  out.fault = decodeCore(id, key, payload, reinterpret_cast<std::uint8_t*>(out.plaintext.data()),
                         out.error, out.msg);
  if (out.fault != frameFault::none && out.fault != frameFault::emptyPlaintext)
    out.plaintext.clear();
  return out;
}

asio::awaitable<void> serveConnection(tcp::socket socket) {
  boardLink link;
  std::exception_ptr failure;
  try {
    boost::system::error_code ec;
    auto peerEndpoint = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown address") : peerAddressText(peerEndpoint);

    // Declared in this order so that, on every way out, the socket is closed first and the
    // closing line follows; the guard's report comes after both.
    auto printClosed = [&peer] {
      countBoardConnectionClosed();
      consolePrint("Connection closed %s\n", peer);
    };
    scopeExit closedLine(std::move(printClosed));
    auto closeSocket = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    scopeExit closer(std::move(closeSocket));

    countBoardConnectionOpened();
    consolePrint("Connection from %s\n", peer);
    // Only synchronous reads are affected: they return would_block instead of waiting.
    socket.non_blocking(true, ec);

    // Frames are taken from the inbox as soon as their part is there: the header's line comes
    // when the header is complete, whether or not its payload has arrived yet. A read takes what
    // the socket holds, so a busy board is served many frames per read; an idle one waits in a
    // read of a few bytes and owns no buffer. Everything per frame happens in plain functions,
    // so this frame (alive as long as the connection) keeps only what crosses a wait.
    inbox in;
    std::shared_ptr<configBoard> board;  // of the frame whose header was handled
    std::array<std::uint8_t, headerSize> first{};
    bool lastReadWasQuick = false;
    for (;;) {
      if (!board && in.size() >= headerSize) {
        board = beginFrame(in.front());
        if (!board) co_return;
        link.carries(board->ID, peer);
      }
      if (board && in.size() >= frameSize(in.front())) {
        serverMsg msg = decodePayload(peer, *board, in);
        co_await sendData(msg);
        // The inbox is left alone while the database has the frame, so the plaintext is still
        // where decodePayload put it.
        endFrame(*board, in, msg, link);
        board.reset();
        continue;
      }

      const std::size_t want = in.size() < headerSize ? headerSize : frameSize(in.front());
      boost::system::error_code readFault;
      // A read that finds data at once is followed by one through the io_context, so a board
      // that never stops sending still lets the other connections of this thread have a turn.
      if (in.capacity > 0 && !lastReadWasQuick) {
        // No wait lies between this read and the copy, so the thread's buffer is free to use.
        thread_local const auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(readChunk);
        std::size_t got = socket.read_some(asio::buffer(scratch.get(), readChunk), readFault);
        if (!readFault) {
          in.append(scratch.get(), got);
          lastReadWasQuick = true;
          continue;
        }
        if (readFault == asio::error::would_block || readFault == asio::error::try_again)
          readFault.clear();
      }
      lastReadWasQuick = false;
      if (!readFault) {
        asio::mutable_buffer into;
        if (in.size() == 0) {
          in.release();
          into = asio::buffer(first);
        } else {
          if (in.capacity > want) in.reshape(want);
          into = in.room(want);
        }
        auto [fault, got] = co_await socket.async_read_some(into, asTuple);
        if (!fault) {
          if (in.capacity == 0)
            in.append(first.data(), got);
          else
            in.end += got;
        }
        readFault = fault;
        if (!readFault) continue;
      }
      // A read that got nothing before the peer closed is the board's normal way of leaving; one
      // that stopped inside a header or payload is a broken frame, and says so.
      if (board || in.size() > 0) countFrameRefused(frameRefusal::shortRead);
      if (board)
        errCheckPanic(readError(readFault, in.size() - headerSize),
                      "Connection failed %s device #%d", peer, le16(in.front()));
      // A board that closes between frames has only left: the report is not a failure's.
      errorValue left = readError(readFault, in.size());
      if (left && readFault == asio::error::eof && in.size() == 0)
        throw panicError(reportText(*left, "Connection failed with %s", {peer}),
                         consoleLevel::info);
      errCheckPanic(left, "Connection failed with %s", peer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  link.ended(failure);
  logPanic(failure);
}

asio::awaitable<void> serve(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  errCheckExit(openListener(acceptor, address), "Failed accept connection");
  setListening(listenerKind::board, true);
  consolePrint("Service socket ready at %s\n", address);

  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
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
    // No strand: the connection's coroutine is the only user of its socket and issues one
    // operation at a time, and each resumption happens after the previous one's completion was
    // handed over by the io_context, so the socket is never touched by two threads at once.
    asio::co_spawn(executor, serveConnection(std::move(socket)), asio::detached);
  }
}
