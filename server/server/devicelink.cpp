#include "server/server/devicelink.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/config/config.h"
#include "server/server/eventlog.h"
#include "server/server/forwarder.h"
#include "server/utils/console.h"
#include "server/utils/errors.h"
#include "server/utils/format.h"
#include "server/utils/listener.h"
#include "server/utils/timefmt.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// A read that got nothing before the peer closed is the board's normal way of leaving; one that
// stopped inside a header or payload is a broken frame, and says so.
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

}  // namespace

decodedFrame decodeFrame(std::uint16_t id, std::string_view key,
                         std::span<const std::uint8_t> payload) {
  decodedFrame out;
  const EVP_CIPHER* cipher = aesCipher(key.size());
  if (!cipher) {
    out.fault = frameFault::badKey;
    out.error = "invalid AES key length: " + std::to_string(key.size()) + " bytes";
    return out;
  }
  if (payload.size() < 16) {
    out.fault = frameFault::shortPayload;
    out.error =
        "payload of " + std::to_string(payload.size()) + " bytes is too short for the 16-byte IV";
    return out;
  }
  const std::size_t cipherLength = payload.size() - 16;
  if (cipherLength % 16 != 0) {
    out.fault = frameFault::partialBlock;
    out.error =
        "ciphertext of " + std::to_string(cipherLength) + " bytes is not a whole number of blocks";
    return out;
  }

  out.plaintext.assign(cipherLength, '\0');
  if (cipherLength > 0) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    int written = 0, tail = 0;
    auto* plain = reinterpret_cast<unsigned char*>(out.plaintext.data());
    // The board's padding is part of the message: nothing may be stripped or checked.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 payload.data()) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain, &written, payload.data() + 16,
                                static_cast<int>(cipherLength)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain + written, &tail) == 1;
    if (!ok) {
      out.fault = frameFault::badKey;
      out.error = opensslErrorText();
      out.plaintext.clear();
      return out;
    }
  }
  if (out.plaintext.size() < 5) {
    out.fault = frameFault::emptyPlaintext;
    out.error = "plaintext is empty: no message to decode";
    return out;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(out.plaintext.data());
  out.msg.id = id;
  out.msg.acc = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  out.msg.light = p[4] != 0;
  return out;
}

asio::awaitable<void> serveConnection(tcp::socket socket) {
  std::exception_ptr failure;
  try {
    boost::system::error_code ec;
    auto peerEndpoint = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown address") : peerAddressText(peerEndpoint);

    // Declared in this order so that, on every way out, the socket is closed first and the
    // closing line follows; the guard's report comes after both.
    auto printClosed = [&peer] { consolePrint("Connection closed %s\n", peer); };
    scopeExit closedLine(std::move(printClosed));
    auto closeSocket = [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    };
    scopeExit closer(std::move(closeSocket));

    consolePrint("Connection from %s\n", peer);
    std::array<std::uint8_t, 4> header{};
    for (;;) {
      auto [headerError, headerGot] =
          co_await asio::async_read(socket, asio::buffer(header), asTuple);
      errCheckPanic(readError(headerError, headerGot), "Connection failed with %s", peer);
      const std::uint16_t id = le16(header.data());

      std::shared_ptr<configBoard> board;
      {
        std::lock_guard hold(stateLock);
        auto found = config.Boards.find(id);
        if (found != config.Boards.end() && found->second) {
          found->second->LastSeen = nowLocal();
          board = found->second;
        }
      }
      if (!board) {
        consolePrint("Connection with ID %d is not registerd\n", id);
        co_return;
      }

      const std::uint16_t length = le16(header.data() + 2);
      consolePrint("Connection from ID %d message length %d\n %x\n", id, length,
                   fmtBytes(std::span<const std::uint8_t>(header)));

      std::vector<std::uint8_t> payload(length);
      if (length > 0) {
        auto [payloadError, payloadGot] =
            co_await asio::async_read(socket, asio::buffer(payload), asTuple);
        errCheckPanic(readError(payloadError, payloadGot), "Connection failed %s device #%d", peer,
                      id);
      }
      consolePrint("Payload: %x\n", fmtBytes(std::span<const std::uint8_t>(payload)));

      std::string key;
      {
        std::lock_guard hold(stateLock);
        key = board->KEY.value_or(std::string());
      }
      decodedFrame frame = decodeFrame(id, key, payload);
      if (frame.fault == frameFault::badKey)
        errCheckPanic(frame.error, "Decryption failed %s device #%d", peer, id);
      if (frame.fault == frameFault::shortPayload || frame.fault == frameFault::partialBlock)
        throw panicError(frame.error);
      consolePrint("Message: %x\n", fmtBytes(frame.plaintext));
      if (frame.fault != frameFault::none) throw panicError(frame.error);

      co_await sendData(frame.msg);

      const std::string entry =
          formatMessage("ACC: %d, LIGHT: %t", {fmtArg(frame.msg.acc), fmtArg(frame.msg.light)});
      {
        std::lock_guard hold(stateLock);
        addServerLog(id, board->LastSeen, entry);
      }
      consolePrint("Message: %x\n%s\n", fmtBytes(frame.plaintext), entry);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  logPanic(failure);
}

asio::awaitable<void> serve(std::string address) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  errCheckExit(openListener(acceptor, address), "Failed accept connection");
  consolePrint("Service socket ready at %s\n", address);

  std::chrono::milliseconds pause{0};
  asio::steady_timer timer(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), asTuple);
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
    auto strand = socket.get_executor();
    asio::co_spawn(strand, serveConnection(std::move(socket)), asio::detached);
  }
}
