#include "server/server/boardwatch.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One connection of the script: a socket pair whose far end shows whether the watch shut it.
struct held {
  int fds[2] = {-1, -1};
  std::unique_ptr<boardWatch::entry> entry;
  held() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
  held(const held&) = delete;
  held& operator=(const held&) = delete;
  ~held() {
    entry.reset();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool shut() const {
    char c;
    return ::recv(fds[1], &c, 1, MSG_DONTWAIT) == 0;
  }
};

// Scripts over a watch of three places, with strangers given 10 s once two places are taken:
//   "a@x"  connection a of client x arrives      "a!"  a sends a header of a registered board
//   "-a"   a's connection ends                   "+5"  five seconds pass, then the sweep
// and after each step, which connections the watch has shut down so far (in name order) and
// whether the last arrival was refused.
struct step {
  std::string event;
  std::string shut;
  bool refused = false;
};

TEST(BoardWatch, StrangersYieldToBoards) {
  struct script {
    const char* name;
    std::vector<step> steps;
  } scripts[] = {
      {"at the cap the busiest client's oldest stranger goes",
       {{"a@x", ""}, {"b@x", ""}, {"c@y", ""}, {"d@y", "a"}, {"e@z", "ac"}}},
      {"identified boards are never displaced; with only them, a newcomer is refused",
       {{"a@x", ""},
        {"a!", ""},
        {"b@x", ""},
        {"b!", ""},
        {"c@y", ""},
        {"d@y", "c"},
        {"d!", "c"},
        {"e@z", "c", true}}},
      {"a place that ends is free again",
       {{"a@x", ""},
        {"a!", ""},
        {"b@y", ""},
        {"b!", ""},
        {"c@y", ""},
        {"c!", ""},
        {"-b", ""},
        {"d@z", ""}}},
      {"strangers have their time only while the places are nearly all taken",
       {{"a@x", ""},
        {"+11", ""},
        {"b@y", ""},
        {"b!", ""},
        {"+1", "a"},
        {"c@z", "a"},
        {"+5", "a"},
        {"+6", "ac"}}},
  };
  for (const script& s : scripts) {
    SCOPED_TRACE(s.name);
    boardWatch watch(3, 10s, 2);
    auto now = std::chrono::steady_clock::time_point{};
    std::map<std::string, std::unique_ptr<held>> conns;
    for (const step& st : s.steps) {
      bool refused = false;
      const std::string& e = st.event;
      if (e[0] == '+') {
        now += std::chrono::seconds(std::stoi(e.substr(1)));
        watch.sweep(now);
      } else if (e[0] == '-') {
        conns.erase(e.substr(1));
      } else if (e.back() == '!') {
        conns.at(e.substr(0, e.size() - 1))->entry->identified();
      } else {
        auto c = std::make_unique<held>();
        c->entry = watch.admit(c->fds[0], e.substr(e.find('@') + 1), now);
        refused = !c->entry;
        conns[e.substr(0, e.find('@'))] = std::move(c);
      }
      std::string shut;
      for (const auto& [name, c] : conns)
        if (c->entry && c->shut()) shut += name;
      EXPECT_EQ(shut, st.shut) << "after " << e;
      EXPECT_EQ(refused, st.refused) << "after " << e;
    }
  }
}

}  // namespace
