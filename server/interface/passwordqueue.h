#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

/// Whose a password check is: the client it counts for (see clientOf), the group of clients it
/// takes turns with (see clientGroupOf), and whether it goes in the trusted lane (a browser that
/// has logged in before, or a logged-in administrator). A bare client name is its own group.
struct passwordOwner {
  std::string Client;
  std::string Group;
  bool Trusted = false;
  passwordOwner(std::string client, std::string group, bool trusted)
      : Client(std::move(client)), Group(std::move(group)), Trusted(trusted) {}
  // NOLINTNEXTLINE(google-explicit-constructor): a client name alone reads as its owner
  passwordOwner(std::string client) : Client(client), Group(std::move(client)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  passwordOwner(const char* client) : passwordOwner(std::string(client)) {}
};

/// Password checks (bcrypt, about a second each at full cost) waiting for the password pool.
/// Checks of the trusted lane go first, in the order they came; the others are taken group by
/// group in turn and client by client within a group, a group with fewer checks running first:
/// however many checks one client, or one network, has queued, another's check waits for about
/// one check of each group ahead of it. A client has at most perClient checks waiting or running
/// at a time. Thread-safe.
class passwordQueue {
 public:
  /// One queued check.
  struct job {
    virtual ~job() = default;
    virtual void run() = 0;
    /// The check was taken back before it ran (see withdraw): its waiter hears nothing came.
    virtual void abandon() {}
  };

  /// Checks run on pool; those of the trusted lane also on reserved, when given, which runs
  /// nothing else: a trusted check then never waits for another check to end.
  passwordQueue(boost::asio::thread_pool& pool, std::size_t perClient,
                boost::asio::thread_pool* reserved = nullptr)
      : pool_(pool), reserved_(reserved), perClient_(perClient) {}
  passwordQueue(const passwordQueue&) = delete;
  passwordQueue& operator=(const passwordQueue&) = delete;

  /// Queues the job for its owner and takes it: its number, never 0. 0, leaving the job, when
  /// the client has perClient checks already. queued, when given, learns the number before any
  /// thread can run the job (under the queue's lock: it must not call the queue). Once the job is
  /// queued it may run and answer at any moment, so submit reads neither owner nor queued after.
  std::uint64_t submit(const passwordOwner& owner, std::unique_ptr<job>& work,
                       const std::function<void(std::uint64_t)>& queued = {});
  /// Takes a check back that is still waiting, and abandons it; false when it runs or has run.
  bool withdraw(std::uint64_t id);
  /// Checks of client waiting or running now.
  std::size_t pending(const std::string& client) const;

 private:
  struct waitingCheck {
    std::uint64_t Id;
    std::unique_ptr<job> Work;
  };
  struct groupTurns {
    std::deque<std::string> Clients;  // with waiting checks, next first
    std::map<std::string, std::deque<waitingCheck>> Waiting;
  };
  struct trustedCheck {
    std::uint64_t Id;
    std::string Client;
    std::unique_ptr<job> Work;
  };
  void runNext(bool trustedOnly);
  // The caller holds lock_: takes the next check, with its client and group.
  std::unique_ptr<job> takeNext(std::string& client, std::string& group, bool trustedOnly);

  boost::asio::thread_pool& pool_;
  boost::asio::thread_pool* const reserved_;
  const std::size_t perClient_;
  mutable std::mutex lock_;
  std::uint64_t lastId_ = 0;                    // guarded by lock_
  std::deque<trustedCheck> trusted_;            // guarded by lock_
  std::map<std::string, groupTurns> groups_;    // guarded by lock_
  std::deque<std::string> turns_;               // groups with waiting checks, next first
  std::map<std::string, std::size_t> pending_;  // guarded by lock_
  std::map<std::string, std::size_t> running_;  // by group; guarded by lock_
};

namespace passwordQueueDetail {

// A check with the handler that its result goes to, on the executor it came from.
template <class Handler, class F, class Executor, class Result>
struct queued : passwordQueue::job {
  Handler Answer;
  F Work;
  Executor Home;
  queued(Handler h, F w, Executor e)
      : Answer(std::move(h)), Work(std::move(w)), Home(std::move(e)) {}
  void run() override {
    std::exception_ptr failure;
    Result value;
    try {
      value = Work();
    } catch (...) {
      failure = std::current_exception();
    }
    // The executor that keeps the io_context's work counted travels with the answer and goes
    // on the io thread once the answer ran: released here, after the post, it could touch an
    // io_context that the answer's own thread has already let end.
    auto target = boost::asio::prefer(Home, boost::asio::execution::outstanding_work.untracked);
    auto finish = [handler = std::move(Answer), failure, value = std::move(value),
                   keep = std::move(Home)]() mutable {
      std::move(handler)(failure, std::move(value));
    };
    boost::asio::post(target, std::move(finish));
  }
  void abandon() override {
    auto target = boost::asio::prefer(Home, boost::asio::execution::outstanding_work.untracked);
    auto finish = [handler = std::move(Answer), keep = std::move(Home)]() mutable {
      std::move(handler)(std::exception_ptr(), Result());
    };
    boost::asio::post(target, std::move(finish));
  }
};

}  // namespace passwordQueueDetail

/// Runs check through the queue for its owner and resumes the awaiting coroutine on its own
/// executor with the check's result (or its exception); nothing, at once, when the client
/// already has its share of checks, or when the check is taken back (withdraw) before it runs.
/// queued, when given, learns the check's number as soon as it is queued.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> checkInTurn(
    passwordQueue& queue, passwordOwner owner, F check,
    std::function<void(std::uint64_t)> queued = {}) {
  namespace asio = boost::asio;
  using result = std::optional<std::invoke_result_t<F&>>;
  auto initiation = [&queue, owner = std::move(owner), queued = std::move(queued)](auto handler,
                                                                                   F work) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    using queuedCheck = passwordQueueDetail::queued<decltype(handler), F, decltype(home), result>;
    std::unique_ptr<passwordQueue::job> pendingJob =
        std::make_unique<queuedCheck>(std::move(handler), std::move(work), home);
    // Once submitted, the check may run and its answer resume the coroutine on another thread,
    // which ends this initiation's captures: nothing of them is touched after a submission.
    if (queue.submit(owner, pendingJob, queued)) return;
    // Refused: the handler is still in the job, and is answered from the caller's executor.
    auto answer = [handler = std::move(static_cast<queuedCheck&>(*pendingJob).Answer)]() mutable {
      std::move(handler)(std::exception_ptr(), result());
    };
    asio::post(home, std::move(answer));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, result)>(
      std::move(initiation), asio::use_awaitable, std::move(check));
}
