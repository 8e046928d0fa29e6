// Runs one coroutine to completion from a test's own thread.
//
// Test-only. RunSync runs the io_context on the calling thread, so no other
// thread may run that io_context at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tallyport::testing {

// Starts `task` on `io` and runs `io` (restarted first) until it is out of
// work: the task has finished, and so has whatever else was queued on `io`.
// Returns the task's value, or rethrows the exception that ended it. Throws
// std::logic_error when `io` stopped before the task finished.
template <class T>
T RunSync(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          out = true;
        } else {
          out.emplace(co_await std::move(task));
        }
      },
      [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the io_context stopped before the task finished");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// RunSync on an io_context of its own.
template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return RunSync(io, std::move(task));
}

}  // namespace tallyport::testing
