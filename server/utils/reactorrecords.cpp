#include "server/utils/reactorrecords.h"

#include <cassert>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace asio = boost::asio;

asio::execution_context::id reactorRecords::id;

reactorRecords::reactorRecords(asio::execution_context& context)
    : asio::execution_context::service(context),
      reactor_(asio::use_service<asio::detail::reactor>(context)) {}

reactorRecords::slot& reactorRecords::slot::operator=(slot&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->leave();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

reactorRecords::slot::~slot() {
  if (owner_) owner_->leave();
}

// The loop offers no way to make records ahead, so a run registers that many descriptors that
// cannot be watched (-1: the registration fails once the record is taken) and gives them back at
// once; the records wait on the loop's free list, side by side, for the sockets to come.
reactorRecords::slot reactorRecords::enter() {
  std::lock_guard guard(lock_);
  ++counted_;
  if (made_ < counted_ + fewestSpare) {
    std::vector<asio::detail::reactor::per_descriptor_data> records(run);
    for (auto& record : records) reactor_.register_descriptor(-1, record);
    for (auto& record : records) {
      reactor_.deregister_descriptor(-1, record, true);
      reactor_.cleanup_descriptor_data(record);
    }
    made_ += run;
  }
  assert(made_ >= counted_ + fewestSpare);
  return slot(this);
}

void reactorRecords::leave() {
  std::lock_guard guard(lock_);
  // Each slot leaves once: no more sockets leave than were counted.
  assert(counted_ > 0);
  --counted_;
}

std::size_t reactorRecords::counted() const {
  std::lock_guard guard(lock_);
  return counted_;
}

std::size_t reactorRecords::made() const {
  std::lock_guard guard(lock_);
  return made_;
}

reactorRecords::slot countSocket(const asio::any_io_executor& executor) {
  return asio::use_service<reactorRecords>(asio::query(executor, asio::execution::context)).enter();
}
