#pragma once

#include <cstddef>
#include <deque>
#include <exception>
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

/// Password checks (bcrypt, about a second each at full cost) waiting for the password pool,
/// taken client by client in turn, a client with fewer checks running first: however many
/// checks one client has queued, another client's check waits for about one check. A client has
/// at most perClient checks waiting or running at a time. Thread-safe.
class passwordQueue {
 public:
  /// One queued check.
  struct job {
    virtual ~job() = default;
    virtual void run() = 0;
  };

  passwordQueue(boost::asio::thread_pool& pool, std::size_t perClient)
      : pool_(pool), perClient_(perClient) {}
  passwordQueue(const passwordQueue&) = delete;
  passwordQueue& operator=(const passwordQueue&) = delete;

  /// Queues the job for client and takes it; false, leaving it, when the client has perClient
  /// checks already.
  bool submit(const std::string& client, std::unique_ptr<job>& work);
  /// Checks of client waiting or running now.
  std::size_t pending(const std::string& client) const;

 private:
  void runNext();

  boost::asio::thread_pool& pool_;
  const std::size_t perClient_;
  mutable std::mutex lock_;
  std::map<std::string, std::deque<std::unique_ptr<job>>> waiting_;  // guarded by lock_
  std::map<std::string, std::size_t> pending_;                       // guarded by lock_
  std::map<std::string, std::size_t> running_;                       // guarded by lock_
  std::deque<std::string> turns_;  // clients with waiting checks, next first; guarded by lock_
};

/// The queue of the password pool: 8 checks per client.
passwordQueue& passwordChecks();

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
};

}  // namespace passwordQueueDetail

/// Runs check through the queue for client and resumes the awaiting coroutine on its own
/// executor with the check's result (or its exception); nothing, at once, when the client
/// already has its share of checks.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> checkInTurn(passwordQueue& queue,
                                                                            std::string client,
                                                                            F check) {
  namespace asio = boost::asio;
  using result = std::optional<std::invoke_result_t<F&>>;
  auto initiation = [&queue, client = std::move(client)](auto handler, F work) {
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    using queuedCheck = passwordQueueDetail::queued<decltype(handler), F, decltype(home), result>;
    std::unique_ptr<passwordQueue::job> pendingJob =
        std::make_unique<queuedCheck>(std::move(handler), std::move(work), home);
    if (queue.submit(client, pendingJob)) return;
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
