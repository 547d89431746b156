// A board that never stops sending must not keep the boards that share its network thread
// waiting: each read goes through the io_context, so the others get their turn between two.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/config/config.h"
#include "server/server/devicelink.h"
#include "server/utils/console.h"
#include "tests/support/sensorgate.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

const std::string floodKey(16, 'f');
const std::string quietKey(16, 'q');

// The flood's lines would fill any capture: standard output goes to /dev/null meanwhile.
class quietOutput {
 public:
  quietOutput() : saved_(::dup(STDOUT_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    consoleFlush();
    ::dup2(null, STDOUT_FILENO);
    consoleOutputReplaced();
    ::close(null);
  }
  ~quietOutput() {
    consoleFlush();
    ::dup2(saved_, STDOUT_FILENO);
    consoleOutputReplaced();
    ::close(saved_);
  }
  quietOutput(const quietOutput&) = delete;
  quietOutput& operator=(const quietOutput&) = delete;

 private:
  int saved_;
};

asio::awaitable<void> acceptBoards(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket)), asio::detached);
  }
}

bool seen(const configBoard& board) {
  stateHold hold;
  return board.LastSeen != zeroTime;
}

TEST(deviceLinkFairness, aQuietBoardIsServedWhileAnotherFloodsTheSameThread) {
  auto quietBoard = std::make_shared<configBoard>(configBoard{8, quietKey, "", zeroTime});
  {
    stateHold hold;
    config.Boards[7] = std::make_shared<configBoard>(configBoard{7, floodKey, "", zeroTime});
    config.Boards[8] = quietBoard;
    configChanged();
  }
  std::chrono::steady_clock::duration slowest{};
  int handled = 0;
  {
    quietOutput quiet;
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(io, acceptBoards(acceptor), asio::detached);
    std::thread serverThread([&io] { io.run(); });
    const tcp::endpoint at = acceptor.local_endpoint();

    // Far more frames than one read takes, sent round and round until the quiet board is done.
    std::string burst;
    for (int i = 0; i < 4000; ++i) burst += buildFrame(7, floodKey, boardPlaintext(i, 1));
    std::atomic<bool> stop = false;
    std::atomic<long> floodFrames = 0;
    asio::io_context client;
    tcp::socket floodSocket(client);
    floodSocket.connect(at);
    std::thread flooder;
    tcp::socket board(client);
    // Whatever the outcome, the threads end before the test does.
    struct finish {
      std::function<void()> action;
      ~finish() { action(); }
    } ending{[&] {
      stop = true;
      boost::system::error_code ignored;
      board.close(ignored);
      // Wakes the flooder out of a write the server no longer reads.
      ::shutdown(floodSocket.native_handle(), SHUT_RDWR);
      io.stop();
      if (flooder.joinable()) flooder.join();
      serverThread.join();
    }};
    flooder = std::thread([&] {
      boost::system::error_code ec;
      while (!stop && !ec) {
        asio::write(floodSocket, asio::buffer(burst), ec);
        floodFrames += 4000;
      }
    });
    // The flood has the thread to itself before the quiet board comes.
    while (floodFrames < 20000) std::this_thread::sleep_for(1ms);

    board.connect(at);
    for (std::uint32_t acc = 1; acc <= 5; ++acc) {
      // The flood pushes any entry out of the event log at once: the board's LastSeen, set as
      // its header is handled (in the same turn as its payload), tells when its turn came.
      {
        stateHold hold;
        quietBoard->LastSeen = zeroTime;
      }
      const auto sent = std::chrono::steady_clock::now();
      asio::write(board, asio::buffer(buildFrame(8, quietKey, boardPlaintext(acc, 0))));
      while (!seen(*quietBoard) && std::chrono::steady_clock::now() - sent < 5s)
        std::this_thread::sleep_for(1ms);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
      if (!seen(*quietBoard)) break;
      ++handled;
    }
  }
  {
    stateHold hold;
    config.Boards.erase(7);
    config.Boards.erase(8);
    configChanged();
  }
  EXPECT_EQ(handled, 5) << "the quiet board's frames wait behind the flood";
  EXPECT_LT(slowest, 1s);
}

}  // namespace
