#include "server/interface/passwordqueue.h"

// The next check is the oldest of the first client in turn among those with the fewest checks
// running: while one client's checks fill the pool, a newcomer takes the first thread to free.
void passwordQueue::runNext() {
  std::string client;
  std::unique_ptr<job> next;
  {
    std::lock_guard guard(lock_);
    if (turns_.empty()) return;
    auto chosen = turns_.begin();
    std::size_t fewest = running_[*chosen];
    for (auto it = std::next(turns_.begin()); it != turns_.end() && fewest > 0; ++it) {
      std::size_t running = running_[*it];
      if (running < fewest) {
        fewest = running;
        chosen = it;
      }
    }
    client = std::move(*chosen);
    turns_.erase(chosen);
    ++running_[client];
    auto queued = waiting_.find(client);
    next = std::move(queued->second.front());
    queued->second.pop_front();
    if (queued->second.empty())
      waiting_.erase(queued);
    else
      turns_.push_back(client);
  }
  struct done {
    passwordQueue& queue;
    const std::string& client;
    ~done() {
      std::lock_guard guard(queue.lock_);
      auto it = queue.pending_.find(client);
      if (it != queue.pending_.end() && --it->second == 0) queue.pending_.erase(it);
      auto running = queue.running_.find(client);
      if (running != queue.running_.end() && --running->second == 0) queue.running_.erase(running);
    }
  } finished{*this, client};
  next->run();
}

bool passwordQueue::submit(const std::string& client, std::unique_ptr<job>& work) {
  {
    std::lock_guard guard(lock_);
    std::size_t& count = pending_[client];
    if (count >= perClient_) return false;
    ++count;
    auto& queue = waiting_[client];
    if (queue.empty()) turns_.push_back(client);
    queue.push_back(std::move(work));
  }
  // Every submission runs one check, whichever is next in turn, so none is ever left waiting.
  boost::asio::post(pool_, [this] { runNext(); });
  return true;
}

std::size_t passwordQueue::pending(const std::string& client) const {
  std::lock_guard guard(lock_);
  auto it = pending_.find(client);
  return it == pending_.end() ? 0 : it->second;
}
