// The process-wide async runtime: one io_context served by a small pool of
// threads, a separate pool for blocking work, detached tasks with abort
// handles, time limits, a FIFO-fair asynchronous mutex, TCP helpers whose
// sockets are close-on-exec, and a bridge for blocking code to run a coroutine
// to its end.
//
// Coroutines are Asio awaitables (asio::awaitable<T>). Asio operations awaited
// with asio::use_awaitable throw asio::system_error; the helpers here report
// failures as values (error codes or Result) instead. Every task runs on a
// strand of its own, so a task's code never runs on two threads at once, while
// different tasks run in parallel on the runtime's threads.
//
// To wait for the first of several events, use Asio's awaitable operators
// (`using namespace asio::experimental::awaitable_operators; co_await (a || b)`):
// the loser is cancelled and awaited before the result comes back. Note that
// `||` waits for the first to *succeed*: a branch that throws does not win.
// Channels are
// Asio's (`asio::experimental::channel<void(asio::error_code, T)>`; note that
// `void(asio::error_code)` alone does not compile in Asio 1.22).
//
// g++ 12 pitfall: inside a coroutine, a lambda (or aggregate) temporary with
// captures that have destructors, written within a co_await expression, is
// destroyed twice (use-after-free, double free). Name it first:
//   auto job = [path] { return read(path); };
//   auto r = co_await async::run_blocking(std::move(job));
// Lambdas that capture only by reference are unaffected. Likewise a braced
// list (`connect({ep})`) inside a co_await does not compile ("array used as initializer").
#pragma once

#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace async {

template <typename T>
using Task = asio::awaitable<T>;

using asio::ip::tcp;

// Completion token that turns an Asio operation's (error_code, ...) into a
// tuple instead of an exception: `auto [ec, n] = co_await op(..., async::use_tuple);`
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The shared io_context; its threads (2 to 4, by the number of cores) start
// on the first call and live until the process ends. Never fails.
asio::io_context& io();

// The pool that runs blocking work (file I/O, blocking sockets, child waits): 32 threads.
asio::thread_pool& blocking_pool();

// True on a thread of the io_context's pool (blocking there stalls other tasks).
bool on_runtime_thread();

namespace detail {

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

// Result<T> stays as it is; void becomes Result<void>; any other T Result<T>.
template <typename T>
struct flat {
  using type = Result<T>;
};
template <>
struct flat<void> {
  using type = Result<void>;
};
template <typename T>
struct flat<Result<T>> {
  using type = Result<T>;
};
template <typename T>
using flat_t = typename flat<T>::type;

// The text a task's failure (an escaped exception) becomes.
std::string failure_text(std::exception_ptr e);

// Calls fn and returns its outcome as a flat Result; an exception becomes the error.
template <typename F>
auto call_flat(F& fn) -> flat_t<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return ok_result();
    } else {
      return fn();
    }
  } catch (...) {
    return Err{failure_text(std::current_exception())};
  }
}

// Runs fn on `pool`, resumes the awaiting coroutine on its own executor.
// Cancellation (a task's abort, a lost race of `||`) resumes the awaiter at
// once with operation_aborted thrown; fn then runs to its end unobserved.
template <typename R, typename F>
Task<R> run_on(asio::thread_pool& pool, F fn) {
  struct State {
    std::mutex m;
    std::optional<R> result;
    std::function<void(bool)> resume;  // bool: true when cancelled
    bool resumed = false;
  };
  auto st = std::make_shared<State>();
  bool cancelled = false;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, io().get_executor());
        // The handler is move-only; std::function needs copies, so keep it behind a shared_ptr.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        st->resume = [h, ex, &cancelled](bool was_cancelled) mutable {
          asio::post(ex, [h, &cancelled, was_cancelled]() mutable {
            // On the awaiter's executor, where cancellation is emitted, so the slot can be cleared here.
            asio::get_associated_cancellation_slot(*h).clear();
            cancelled = was_cancelled;
            std::move (*h)();
          });
        };
        if (slot.is_connected()) {
          slot.assign([st](asio::cancellation_type) {
            std::function<void(bool)> resume;
            {
              std::lock_guard lock(st->m);
              if (st->resumed) return;
              st->resumed = true;
              resume = std::move(st->resume);
            }
            resume(true);
          });
        }
        asio::post(pool, [st, fn = std::move(fn)]() mutable {
          auto r = fn();
          std::function<void(bool)> resume;
          {
            std::lock_guard lock(st->m);
            st->result.emplace(std::move(r));
            if (st->resumed) return;
            st->resumed = true;
            resume = std::move(st->resume);
          }
          resume(false);
        });
      },
      asio::use_awaitable);
  if (cancelled) throw asio::system_error(asio::error::operation_aborted);
  std::lock_guard lock(st->m);
  co_return std::move(*st->result);
}

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
Task<Outcome<T>> capture(Task<T> op) {
  Outcome<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

inline Task<std::exception_ptr> capture_void(Task<void> op) {
  try {
    co_await std::move(op);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

template <typename T>
Task<void> fill_promise(Task<T> op, std::promise<flat_t<T>>* out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out->set_value(ok_result());
    } else {
      out->set_value(flat_t<T>(co_await std::move(op)));
    }
  } catch (...) {
    out->set_value(Err{failure_text(std::current_exception())});
  }
}

struct TaskState;

}  // namespace detail

// Runs fn() on the blocking pool and resumes with its outcome: fn's Result as
// it is, any other value wrapped in a Result; an exception thrown by fn becomes
// the error "task failed: {what}". An abort of the awaiting task resumes it at
// once (with operation_aborted thrown) while fn runs to its end unobserved.
template <typename F>
auto run_blocking(F fn) -> Task<detail::flat_t<std::invoke_result_t<F&>>> {
  using R = detail::flat_t<std::invoke_result_t<F&>>;
  auto call = [fn = std::move(fn)]() mutable {
    return detail::call_flat(fn);
  };  // named: see the g++ 12 note above
  co_return co_await detail::run_on<R>(blocking_pool(), std::move(call));
}

// The handle of a spawned task. Copyable; dropping every copy does not abort
// the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
  // Asks the task to stop: its pending (or next) cancellable wait ends with
  // operation_aborted and the task unwinds. No effect once it has ended.
  void abort() const;
  // True once the task has run to its end (normally, by abort, or by an exception).
  bool finished() const;

 private:
  std::shared_ptr<detail::TaskState> s_;
};

// Starts `task` on a strand of the shared runtime and returns at once. An
// exception that escapes the task is logged (target "platform::async"), never rethrown.
TaskHandle spawn(Task<void> task);

namespace detail {
struct LoopOwner;
}  // namespace detail

// An event loop on a thread of its own. Every task spawned on it runs on that
// one thread, so a socket that becomes ready is served by the thread that saw
// it: the shared runtime hands each wake-up to another of its threads, two
// thread switches and their delay on every step of a connection. For
// connections whose set-up time matters; blocking work still belongs on the
// blocking pool. Copies share one loop; its thread ends once every copy is
// gone and no task spawned on it is left.
class Loop {
 public:
  // A new loop with its thread; fails with "start thread: {reason}".
  static Result<Loop> start();
  // The io_context to make this loop's sockets and listeners on.
  asio::io_context& context() const;
  // Starts `task` on this loop; otherwise as the free spawn(). The loop's
  // tasks take turns on its one thread, so none runs while another does.
  TaskHandle spawn(Task<void> task) const;

 private:
  explicit Loop(std::shared_ptr<detail::LoopOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::LoopOwner> owner_;
};

// Runs `task` to its end on the runtime and blocks the calling thread until
// then; returns its Result as it is, any other value wrapped in a Result. An
// escaped exception becomes "task failed: {what}". Called on a runtime thread
// it refuses with "block_on: called on a runtime thread" (it could deadlock).
template <typename T>
detail::flat_t<T> block_on(Task<T> task) {
  if (on_runtime_thread()) return err("block_on: called on a runtime thread");
  std::promise<detail::flat_t<T>> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(io()), detail::fill_promise<T>(std::move(task), &p), asio::detached);
  return f.get();
}

// Waits for `d` on the current task's executor. Throws operation_aborted when the task is aborted.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
// Waits for `d`; cancelled, it ends at once without throwing, which would cost
// an unwinding on every operation that beats its time limit.
Task<void> limit_wait(std::chrono::steady_clock::duration d);
// Throws operation_aborted when the calling task has been aborted.
Task<void> throw_if_aborted();
}  // namespace detail

// Runs `op` with a time limit: its value, or nullopt when `d` passed first (op
// is then cancelled and awaited). An exception of op is rethrown; an abort of
// the task throws operation_aborted, as a wait of its own would.
template <typename T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d, Task<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (detail::capture<T>(std::move(op)) || detail::limit_wait(d));
  if (r.index() == 1) {
    co_await detail::throw_if_aborted();  // the limit's wait also ends, quietly, when the task is aborted
    co_return std::nullopt;
  }
  auto& out = std::get<0>(r);
  if (out.error) std::rethrow_exception(out.error);
  co_return std::move(out.value);
}

// The same for an operation without a value: true when it ended in time.
inline Task<bool> with_timeout(std::chrono::steady_clock::duration d, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (detail::capture_void(std::move(op)) || detail::limit_wait(d));
  if (r.index() == 1) {
    co_await detail::throw_if_aborted();
    co_return false;
  }
  if (auto e = std::get<0>(r)) std::rethrow_exception(e);
  co_return true;
}

// A FIFO-fair asynchronous mutex: waiters get the lock strictly in the order
// in which they asked. Waiting for it is not cancellable (an aborted task
// waiting here stops once it has got, and released, the lock).
class FairMutex {
 public:
  // Releases the lock when destroyed (hands it to the next waiter, if any).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(FairMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Unlocks early; the guard then holds nothing.
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    FairMutex* m_ = nullptr;
  };

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Resumes once the lock is held by the caller; never fails.
  Task<Guard> lock();

 private:
  void unlock();

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// Marks a file descriptor close-on-exec; fails with "fcntl: {reason}".
Result<void> set_cloexec(int fd);

// A TCP listener on `ep` (bound, listening, close-on-exec, address reuse on),
// on `ctx` (the shared runtime unless given). Fails with "bind {ep}: {reason}"
// or "listen {ep}: {reason}".
Result<tcp::acceptor> listen(const tcp::endpoint& ep,
                             int backlog = asio::socket_base::max_listen_connections);
Result<tcp::acceptor> listen(asio::io_context& ctx, const tcp::endpoint& ep,
                             int backlog = asio::socket_base::max_listen_connections);

// Accepts one connection as a close-on-exec socket on the listener's
// io_context. The error code is set when accepting failed (operation_aborted
// after the listener was closed or the task aborted).
Task<std::tuple<asio::error_code, tcp::socket>> accept(tcp::acceptor& listener);

// The connection of `s` as a socket of `ctx`, for another loop to serve; `s`
// must have no operation pending. Fails with "move socket: {reason}" (the
// connection is then closed).
Result<tcp::socket> move_to(tcp::socket s, asio::io_context& ctx);

// Connects to the first endpoint of `eps` that answers, with a close-on-exec
// socket on the calling task's executor; the error code is that of the last
// attempt (host_not_found for an empty list).
Task<std::tuple<asio::error_code, tcp::socket>> connect(std::vector<tcp::endpoint> eps);

// Resolves host and port to endpoints on a small pool of its own, so one slow
// lookup does not hold up others. Fails with "resolve {host}: {reason}".
Task<Result<std::vector<tcp::endpoint>>> resolve(std::string host, uint16_t port);

// Copies bytes both ways between a and b, through one 8 KiB buffer per
// direction, until both directions have ended; when one side's input ends,
// its peer's sending side is shut down. An error in either direction ends
// both at once. Returns the counts (a→b, b→a), or that first error.
Task<std::tuple<asio::error_code, uint64_t, uint64_t>> copy_bidirectional(tcp::socket& a, tcp::socket& b);

}  // namespace async
