#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/utils/reactorrecords.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A socket that tells where the event loop keeps its record.
class recordedSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  std::uintptr_t record() {
    return reinterpret_cast<std::uintptr_t>(impl_.get_implementation().reactor_data_);
  }
};

bool raiseOpenFiles(rlim_t needed) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max < needed) return false;
  own.rlim_cur = own.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &own) == 0;
}

TEST(reactorRecords, areMadeAheadAndUsedAgain) {
  asio::io_context io;
  std::vector<reactorRecords::slot> slots;
  for (int i = 0; i < 3000; ++i) slots.push_back(countSocket(io.get_executor()));
  auto& records = asio::use_service<reactorRecords>(io);
  EXPECT_EQ(records.counted(), 3000u);
  EXPECT_GE(records.made(), 3000 + reactorRecords::fewestSpare);
  EXPECT_LT(records.made(), 3000 + reactorRecords::fewestSpare + reactorRecords::run);
  const std::size_t made = records.made();

  slots.clear();
  EXPECT_EQ(records.counted(), 0u);
  for (int i = 0; i < 3000; ++i) slots.push_back(countSocket(io.get_executor()));
  EXPECT_EQ(records.made(), made);
}

// The fault: each socket's record was made when it opened, between that connection's buffers, so
// the records of 2 000 sockets lay on about 2 000 pages, each kept resident after the buffers
// around it were freed. Counted, the sockets take records made side by side.
TEST(reactorRecords, socketsOpenedBetweenBuffersHaveTheirRecordsSideBySide) {
  constexpr int sockets = 2000;
  if (!raiseOpenFiles(sockets + 100)) GTEST_SKIP() << "needs " << sockets + 100 << " descriptors";
  asio::io_context io;
  std::vector<reactorRecords::slot> slots;
  std::vector<std::unique_ptr<recordedSocket>> open;
  std::vector<std::unique_ptr<char[]>> buffers;
  std::set<std::uintptr_t> pages;
  for (int i = 0; i < sockets; ++i) {
    slots.push_back(countSocket(io.get_executor()));
    auto socket = std::make_unique<recordedSocket>(io);
    socket->open(tcp::v4());
    pages.insert(socket->record() / 4096);
    open.push_back(std::move(socket));
    buffers.push_back(std::make_unique<char[]>(4096));
    std::memset(buffers.back().get(), 1, 4096);
  }
  // About 23 records fit a page (16 with the sanitizer's margins around each), against one page
  // a record when they were made one at a time.
  EXPECT_LE(pages.size(), sockets / 10u);
}

}  // namespace
