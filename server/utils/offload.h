#pragma once

#include <exception>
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

/// Runs job on the pool and resumes the awaiting coroutine on its own executor with the job's
/// result, or rethrows the job's exception there. The answer goes straight back to the caller:
/// spawning a coroutine onto the pool instead would queue each answer behind the pool's waiting
/// jobs, so that under steady load no answer ever came back.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(boost::asio::thread_pool& pool, F job) {
  namespace asio = boost::asio;
  using result = std::invoke_result_t<F&>;
  auto initiation = [&pool](auto handler, F work) {
    // Tracked work keeps the caller's io_context running while the job is away.
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    auto run = [handler = std::move(handler), work = std::move(work), home]() mutable {
      std::exception_ptr failure;
      result value{};
      try {
        value = work();
      } catch (...) {
        failure = std::current_exception();
      }
      auto finish = [handler = std::move(handler), failure, value = std::move(value)]() mutable {
        std::move(handler)(failure, std::move(value));
      };
      asio::post(home, std::move(finish));
    };
    asio::post(pool, std::move(run));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, result)>(
      std::move(initiation), asio::use_awaitable, std::move(job));
}
