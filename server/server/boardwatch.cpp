#include "server/server/boardwatch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cassert>

boardWatch::boardWatch(std::size_t capacity, std::chrono::steady_clock::duration firstHeader,
                       std::size_t nearlyFull)
    : capacity_(capacity), firstHeader_(firstHeader), nearlyFull_(nearlyFull) {}

std::unique_ptr<boardWatch::entry> boardWatch::admit(int fd, std::string client,
                                                     std::chrono::steady_clock::time_point now) {
  std::lock_guard hold(lock_);
  if (held_ >= capacity_ + leaving || (held_ - displaced_ >= capacity_ && strangers_ == 0)) {
    refused_.add();
    return nullptr;
  }
  if (held_ - displaced_ >= capacity_) {
    // The most-connected client's strangers go first, so that many connections from one host
    // cost that host, not the boards of others.
    auto most = std::max_element(
        byClient_.begin(), byClient_.end(),
        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    displace(most, most->second.begin(), false);
  }
  ++held_;
  std::unique_ptr<entry> made(new entry(*this, fd, std::move(client)));
  strangerList& list = byClient_[made->client_];
  list.push_back({made.get(), now});
  made->place_ = std::prev(list.end());
  made->listed_ = true;
  ++strangers_;
  return made;
}

void boardWatch::sweep(std::chrono::steady_clock::time_point now) {
  std::lock_guard hold(lock_);
  if (held_ < nearlyFull_) return;
  for (auto client = byClient_.begin(); client != byClient_.end();) {
    auto next = std::next(client);
    // The last one forgets the client's list, whose iterator goes with it.
    while (client != byClient_.end() && !client->second.empty() &&
           now - client->second.front().Since >= firstHeader_) {
      const bool last = client->second.size() == 1;
      displace(client, client->second.begin(), true);
      if (last) break;
    }
    client = next;
  }
}

std::size_t boardWatch::size() const {
  std::lock_guard hold(lock_);
  return held_;
}

std::size_t boardWatch::strangers() const {
  std::lock_guard hold(lock_);
  return strangers_;
}

void boardWatch::displace(std::map<std::string, strangerList>::iterator client,
                          strangerList::iterator at, bool outOfTime) {
  entry* victim = at->Entry;
  assert(victim->listed_ && strangers_ > 0);
  victim->displaced_.store(outOfTime ? 2 : 1, std::memory_order_release);
  // Both directions: its pending read ends at once, and nothing more is read from it.
  ::shutdown(victim->fd_, SHUT_RDWR);
  victim->listed_ = false;
  client->second.erase(at);
  if (client->second.empty()) byClient_.erase(client);
  --strangers_;
  ++displaced_;
}

void boardWatch::entry::identified() {
  std::lock_guard hold(watch_.lock_);
  if (!listed_) return;
  auto client = watch_.byClient_.find(client_);
  client->second.erase(place_);
  if (client->second.empty()) watch_.byClient_.erase(client);
  listed_ = false;
  --watch_.strangers_;
}

boardWatch::entry::~entry() {
  identified();
  std::lock_guard hold(watch_.lock_);
  if (displaced()) --watch_.displaced_;
  --watch_.held_;
}
