#include "server/interface/passwordqueue.h"

#include <algorithm>

// The trusted lane first; then the group first in turn among those with the fewest checks
// running, and in it the client first in turn: while one network's checks fill the pool, a
// newcomer from another takes the first thread to free.
std::unique_ptr<passwordQueue::job> passwordQueue::takeNext(std::string& client, std::string& group,
                                                            bool trustedOnly) {
  if (!trusted_.empty()) {
    trustedCheck next = std::move(trusted_.front());
    trusted_.pop_front();
    client = std::move(next.Client);
    group.clear();
    return std::move(next.Work);
  }
  if (trustedOnly || turns_.empty()) return nullptr;
  auto chosen = turns_.begin();
  std::size_t fewest = running_[*chosen];
  for (auto it = std::next(turns_.begin()); it != turns_.end() && fewest > 0; ++it) {
    std::size_t running = running_[*it];
    if (running < fewest) {
      fewest = running;
      chosen = it;
    }
  }
  group = std::move(*chosen);
  turns_.erase(chosen);
  groupTurns& turns = groups_[group];
  client = std::move(turns.Clients.front());
  turns.Clients.pop_front();
  auto queued = turns.Waiting.find(client);
  std::unique_ptr<job> next = std::move(queued->second.front().Work);
  queued->second.pop_front();
  if (queued->second.empty())
    turns.Waiting.erase(queued);
  else
    turns.Clients.push_back(client);
  if (turns.Clients.empty())
    groups_.erase(group);
  else
    turns_.push_back(group);
  return next;
}

void passwordQueue::runNext(bool trustedOnly) {
  std::string client, group;
  std::unique_ptr<job> next;
  {
    std::lock_guard guard(lock_);
    next = takeNext(client, group, trustedOnly);
    if (!next) return;
    ++running_[group];
  }
  struct done {
    passwordQueue& queue;
    const std::string& client;
    const std::string& group;
    ~done() {
      std::lock_guard guard(queue.lock_);
      auto it = queue.pending_.find(client);
      if (it != queue.pending_.end() && --it->second == 0) queue.pending_.erase(it);
      auto running = queue.running_.find(group);
      if (running != queue.running_.end() && --running->second == 0) queue.running_.erase(running);
    }
  } finished{*this, client, group};
  next->run();
}

std::uint64_t passwordQueue::submit(const passwordOwner& owner, std::unique_ptr<job>& work,
                                    const std::function<void(std::uint64_t)>& queued) {
  std::uint64_t id = 0;
  const bool trusted = owner.Trusted;
  {
    std::lock_guard guard(lock_);
    std::size_t& count = pending_[owner.Client];
    if (count >= perClient_) return 0;
    ++count;
    id = ++lastId_;
    if (owner.Trusted) {
      trusted_.push_back(trustedCheck{id, owner.Client, std::move(work)});
    } else {
      groupTurns& turns = groups_[owner.Group];
      if (turns.Clients.empty()) turns_.push_back(owner.Group);
      auto& queue = turns.Waiting[owner.Client];
      if (queue.empty()) turns.Clients.push_back(owner.Client);
      queue.push_back(waitingCheck{id, std::move(work)});
    }
    if (queued) queued(id);
  }
  // Every submission runs one check, whichever is next in turn, so none is ever left waiting (a
  // withdrawn check, or a trusted one the reserved thread took, leaves a run with nothing to do).
  boost::asio::post(pool_, [this] { runNext(false); });
  if (trusted && reserved_) boost::asio::post(*reserved_, [this] { runNext(true); });
  return id;
}

bool passwordQueue::withdraw(std::uint64_t id) {
  std::unique_ptr<job> taken;
  {
    std::lock_guard guard(lock_);
    std::string client;
    auto trusted = std::find_if(trusted_.begin(), trusted_.end(),
                                [id](const trustedCheck& c) { return c.Id == id; });
    if (trusted != trusted_.end()) {
      taken = std::move(trusted->Work);
      client = std::move(trusted->Client);
      trusted_.erase(trusted);
    }
    for (auto g = groups_.begin(); !taken && g != groups_.end();) {
      groupTurns& turns = g->second;
      for (auto c = turns.Waiting.begin(); c != turns.Waiting.end(); ++c) {
        auto it = std::find_if(c->second.begin(), c->second.end(),
                               [id](const waitingCheck& w) { return w.Id == id; });
        if (it == c->second.end()) continue;
        taken = std::move(it->Work);
        client = c->first;
        c->second.erase(it);
        if (c->second.empty()) {
          std::erase(turns.Clients, client);
          turns.Waiting.erase(c);
        }
        break;
      }
      if (taken && turns.Clients.empty()) {
        std::erase(turns_, g->first);
        groups_.erase(g);
        break;
      }
      if (!taken) ++g;
    }
    if (!taken) return false;
    auto it = pending_.find(client);
    if (it != pending_.end() && --it->second == 0) pending_.erase(it);
  }
  taken->abandon();
  return true;
}

std::size_t passwordQueue::pending(const std::string& client) const {
  std::lock_guard guard(lock_);
  auto it = pending_.find(client);
  return it == pending_.end() ? 0 : it->second;
}
