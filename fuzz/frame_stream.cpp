// A board's byte stream, delivered whole or cut in two at a point the input chooses, must give
// the same printed lines: the reader may not depend on how TCP happens to split the frames.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/config/config.h"
#include "server/server/devicelink.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

void addBoard(std::uint16_t id, byteField key) {
  config.Boards[id] = std::make_shared<configBoard>(configBoard{id, std::move(key), "", zeroTime});
}

// Standard output goes to a memory file that is emptied before each run and read after it.
std::string takeOutput() {
  off_t size = lseek(STDOUT_FILENO, 0, SEEK_END);
  std::string out(static_cast<std::size_t>(size), '\0');
  if (size > 0 && pread(STDOUT_FILENO, out.data(), out.size(), 0) != size) std::abort();
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) std::abort();
  return out;
}

asio::awaitable<void> sendStream(tcp::socket& client, std::string_view first,
                                 std::string_view second) {
  co_await asio::async_write(client, asio::buffer(first), asTuple);
  // Let the reader take the first piece before the second arrives.
  for (int i = 0; i < 4; ++i) co_await asio::post(client.get_executor(), asio::use_awaitable);
  co_await asio::async_write(client, asio::buffer(second), asTuple);
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  // Stay connected until the server has closed, so that its reads end in EOF.
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), asTuple);
    if (ec) break;
  }
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One loop and one listener for the whole process; each run connects afresh.
asio::io_context& loop() {
  static asio::io_context io;
  return io;
}

tcp::acceptor& listener() {
  static tcp::acceptor acceptor(loop(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor;
}

std::string runStream(std::string_view stream, std::size_t cut) {
  asio::io_context& io = loop();
  tcp::socket client(io);
  client.connect(listener().local_endpoint());
  tcp::socket server = listener().accept();
  // The server's close becomes a reset: an orderly close would leave each run's connection in
  // TIME_WAIT, and a long campaign would run out of loopback ports.
  server.set_option(asio::socket_base::linger(true, 0));
  const std::string peer = peerAddressText(client.local_endpoint());

  takeOutput();
  asio::co_spawn(io, serveConnection(std::move(server)), asio::detached);
  auto sending = sendStream(client, stream.substr(0, cut), stream.substr(cut));
  asio::co_spawn(io, std::move(sending), asio::detached);
  io.restart();
  io.run();
  return replaceAll(takeOutput(), peer, "PEER");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int memory = memfd_create("stdout", 0);
  if (memory < 0 || dup2(memory, STDOUT_FILENO) < 0) std::abort();
  close(memory);
  addBoard(1, std::string(16, 'k'));
  addBoard(2, std::string("0123456789abcdef01234567"));
  addBoard(3, std::string(32, '\x5a'));
  addBoard(4, std::string("short"));
  addBoard(5, std::nullopt);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (stream.size() + 1);

  std::string whole = runStream(stream, stream.size());
  std::string split = runStream(stream, cut);
  if (whole != split) {
    std::fprintf(stderr, "cut at %zu changed the output\n--- whole\n%s\n--- split\n%s\n", cut,
                 whole.c_str(), split.c_str());
    std::abort();
  }
  return 0;
}
