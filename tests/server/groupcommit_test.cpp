#include "server/server/groupcommit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = groupCommit::clock;

const char* fateText(const std::optional<writeFate>& fate) {
  if (!fate) return "-";
  switch (*fate) {
    case writeFate::delivered:
      return "delivered";
    case writeFate::refused:
      return "refused";
    case writeFate::retry:
      return "retry";
  }
  return "?";
}

// A script of events against one rule, each with what it must ask for, written short:
//   events   f3 (frame 3, two lines of 100 bytes, database 1), f3@2 (for database 2), turn,
//            a1 / a1:retry / a1:refused (write 1's outcome), +500 (500 ms pass), tick, stop
//   actions  j2 (journal write 2), s2:115000 (send write 2 with 115 s left), q2 (queue write 2),
//            r3:delivered / r3:- (frame 3 stops waiting, with that fate / going on without),
//            l2:retry:4 (write 2's late fate, 4 lines of frames that went on), turn (a turn end
//            is due), slow+ / slow-, @1000 (tick due 1000 ms after the start)
// in the order of the fields of groupCommit::actions, which is the order they are carried out in.
struct step {
  std::string event;
  std::string actions;
};

struct script {
  const char* name;
  commitBounds bounds;
  std::vector<step> steps;
};

commitBounds bounds(std::size_t inFlight, std::size_t waiting = 2, std::size_t lines = 5000,
                    std::chrono::milliseconds frameWait = 1s) {
  commitBounds b;
  b.InFlight = inFlight;
  b.Waiting = waiting;
  b.Lines = lines;
  b.FrameWait = frameWait;
  return b;
}

std::string describe(const groupCommit::actions& out, clock_type::time_point start) {
  std::string text;
  auto word = [&text](const std::string& w) {
    if (!text.empty()) text += ' ';
    text += w;
  };
  auto ms = [](clock_type::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  for (auto w : out.Journal) word("j" + std::to_string(w));
  for (const auto& s : out.Send) word("s" + std::to_string(s.Write) + ":" + ms(s.Limit));
  for (auto w : out.Queue) word("q" + std::to_string(w));
  for (const auto& r : out.Release) word("r" + std::to_string(r.Frame) + ":" + fateText(r.Fate));
  for (const auto& l : out.Late)
    word("l" + std::to_string(l.Write) + ":" + fateText(l.Fate) + ":" + std::to_string(l.Lines));
  if (out.TurnEnd) word("turn");
  if (out.SlowStarted) word("slow+");
  if (out.SlowEnded) word("slow-");
  if (out.Wake) word("@" + ms(*out.Wake - start));
  return text;
}

void run(const script& s) {
  SCOPED_TRACE(s.name);
  groupCommit rule(s.bounds);
  const clock_type::time_point start{};
  clock_type::time_point now = start;
  std::map<groupCommit::writeId, clock_type::time_point> sentAt;
  groupCommit::actions out;
  for (const step& st : s.steps) {
    out.clear();
    const std::string& e = st.event;
    if (e[0] == '+') {
      now += std::chrono::milliseconds(std::stoll(e.substr(1)));
      continue;
    }
    if (e[0] == 'f') {
      const auto at = e.find('@');
      const std::uint64_t target = at == std::string::npos ? 1 : std::stoull(e.substr(at + 1));
      rule.frame(std::stoull(e.substr(1, at - 1)), target, 2, 100, now, out);
    } else if (e == "turn") {
      rule.turnEnded(now, out);
    } else if (e == "tick") {
      rule.tick(now, out);
    } else if (e == "stop") {
      rule.stop(out);
    } else if (e[0] == 'a') {
      const auto colon = e.find(':');
      const groupCommit::writeId w = std::stoull(e.substr(1, colon - 1));
      const std::string fate = colon == std::string::npos ? "" : e.substr(colon + 1);
      rule.answered(w,
                    fate == "retry"     ? writeFate::retry
                    : fate == "refused" ? writeFate::refused
                                        : writeFate::delivered,
                    sentAt[w], now, out);
    } else {
      FAIL() << "unknown event " << e;
    }
    for (const auto& send : out.Send) sentAt[send.Write] = now;
    EXPECT_EQ(describe(out, start), st.actions) << "after " << e;
  }
}

TEST(GroupCommitRule, EventsAndWhatTheyAskFor) {
  const script scripts[] = {
      {"a lone frame has a request of its own and waits for its outcome",
       bounds(4),
       {{"f1", "s1:120000 @1000"}, {"+10", ""}, {"a1", "r1:delivered"}}},
      {"frames that come while a request is in flight share the next one, at the turn's end",
       bounds(4),
       {{"f1", "s1:120000 @1000"},
        {"f2", "turn @1000"},
        {"f3", "@1000"},
        {"turn", "s2:120000 @1000"},
        {"a1", "r1:delivered @1000"},
        {"a2:retry", "r2:retry r3:retry"}}},
      {"an outcome later than the bound: the frame goes on, and later ones wait no more",
       bounds(4),
       {{"f1", "s1:120000 @1000"},
        {"+1000", ""},
        {"tick", "r1:- slow+"},
        {"f2", "turn @121000"},
        {"turn", "s2:120000 r2:-"},
        {"+4000", ""},
        {"a1", "l1:delivered:2"},
        {"a2", "l2:delivered:2"},
        {"f3", "s3:120000 r3:-"},
        {"+100", ""},
        {"a3", "l3:delivered:2 slow-"},
        {"f4", "s4:120000 @6100"}}},
      {"every request taken: the gathered write waits in the journal and then goes with all "
       "that came meanwhile",
       bounds(1),
       {{"f1", "s1:120000 @1000"},
        {"f2", "turn @1000"},
        {"turn", "j2 @1000"},
        {"+100", ""},
        {"f3", "turn @1000"},
        {"turn", "j2 @1000"},
        {"+200", ""},
        {"a1", "s2:119700 r1:delivered @1000"},
        {"a2", "r2:delivered r3:delivered"}}},
      {"the time limit counts from the first frame's decoding, waiting included",
       bounds(1, 2, 5000, 200s),
       {{"f1", "s1:120000 @200000"},
        {"+10", ""},
        {"f2", "turn @120010"},
        {"turn", "j2 @120010"},
        {"+5000", ""},
        {"a1", "s2:115000 r1:delivered @200010"}}},
      {"a write still waiting for a request at its time limit goes to the queue",
       bounds(1, 2, 5000, 200s),
       {{"f1", "s1:120000 @200000"},
        {"f2", "turn @120000"},
        {"turn", "j2 @120000"},
        {"+120000", ""},
        {"tick", "q2 r2:- @200000"},
        {"a1", "r1:delivered"}}},
      {"whole writes held for a request are bounded: beyond, the queue",
       bounds(1, 1, 4),
       {{"f1", "s1:120000 @1000"},
        {"f2", "turn @1000"},
        {"f3", "@1000"},
        {"f4", "@1000"},
        {"f5", "@1000"},
        {"f6", "q3 r4:- r5:- @1000"},
        {"turn", "j4 j2 @1000"},
        {"a1", "s2:120000 r1:delivered @1000"}}},
      {"a slow database: a write that finds no free request goes to the queue at once",
       bounds(1),
       {{"f1", "s1:120000 @1000"},
        {"+1000", ""},
        {"tick", "r1:- slow+"},
        {"f2", "turn @121000"},
        {"turn", "q2 r2:-"},
        {"+200000", ""},
        {"a1:retry", "l1:retry:2"},
        {"f3", "s3:120000 r3:-"}}},
      {"another database: the gathered write goes, a new one begins",
       bounds(4),
       {{"f1", "s1:120000 @1000"},
        {"f2@2", "turn @1000"},
        {"f3", "s2:120000 @1000"},
        {"turn", "s3:120000 @1000"}}},
      {"the stop: nothing waits or is sent any more, later lines go to the queue",
       bounds(1),
       {{"f1", "s1:120000 @1000"},
        {"f2", "turn @1000"},
        {"stop", "q2 r2:- r1:-"},
        {"turn", ""},
        {"f3", "q3 r3:-"},
        {"a1", "l1:delivered:2"}}},
  };
  for (const script& s : scripts) run(s);
}

TEST(GroupCommit, PlanOfOneFrame) {
  struct row {
    const char* name;
    bool inFlight;
    std::optional<gatheredWrite> gathering;
    std::size_t lines, bytes;
    sendPlan plan;
  };
  const row rows[] = {
      {"lone frame", false, std::nullopt, 2, 100, sendPlan::alone},
      {"a request in flight: the frame does not wait for it", true, std::nullopt, 2, 100,
       sendPlan::join},
      {"frames of this turn gathered", true, gatheredWrite{2, 100}, 2, 100, sendPlan::join},
      {"gathered, nothing in flight any more", false, gatheredWrite{2, 100}, 2, 100,
       sendPlan::join},
      {"exactly the line limit", true, gatheredWrite{writeLineLimit - 2, 1000}, 2, 100,
       sendPlan::join},
      {"one line over", true, gatheredWrite{writeLineLimit - 1, 1000}, 2, 100, sendPlan::startNew},
      {"exactly the byte limit, with its line feed", true, gatheredWrite{4, writeByteLimit - 101},
       2, 100, sendPlan::join},
      {"one byte over", true, gatheredWrite{4, writeByteLimit - 100}, 2, 100, sendPlan::startNew},
      {"another database", true, gatheredWrite{2, 100, false}, 2, 100, sendPlan::startNew},
  };
  for (const row& r : rows)
    EXPECT_EQ(planSend(r.inFlight, r.gathering, r.lines, r.bytes), r.plan) << r.name;
}

}  // namespace
