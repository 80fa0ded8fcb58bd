#include "platform/async.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/errno_text.hpp"
#include "platform/logger.hpp"
#include "platform/unique_fd.hpp"

namespace async {

namespace {

constexpr const char* kTarget = "platform::async";

thread_local bool t_runtime_thread = false;

// Never destroyed: tasks may still be running when static destructors run at
// exit, and tearing the io_context down under them would be worse than leaving
// the threads to the process's end.
struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;

  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        t_runtime_thread = true;
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (...) {
            // A handler threw outside any task; log it and keep the thread serving.
            logger::error(kTarget, "runtime handler failed: {}",
                          detail::failure_text(std::current_exception()));
          }
        }
      });
      threads.back().detach();
    }
  }
};

Runtime& runtime() {
  static Runtime* r = new Runtime();
  return *r;
}

asio::thread_pool& resolver_pool() {
  // Separate from the blocking pool so that slow look-ups never starve file work, and vice versa.
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

}  // namespace

namespace detail {

std::string failure_text(std::exception_ptr e) {
  return fmt::format("task failed: {}", exception_text(e));
}

struct TaskState {
  TaskState(std::shared_ptr<void> loop, asio::any_io_executor ex)
      : loop(std::move(loop)), executor(std::move(ex)) {}
  // The loop the task runs on (none for the shared runtime); declared first,
  // so the executor is gone before its io_context can be.
  std::shared_ptr<void> loop;
  // Where the task's code runs, one step at a time: a strand of the shared
  // runtime, or a loop's io_context, whose one thread needs no strand.
  asio::any_io_executor executor;
  asio::cancellation_signal signal;  // touched only on `executor`
  std::atomic<bool> done{false};
};

}  // namespace detail

asio::io_context& io() {
  return runtime().ctx;
}

// Blocking work can wait long (child processes, sockets with long time
// limits), so the pool is generous; idle threads cost nothing but memory.
asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(32);
  return *pool;
}

bool on_runtime_thread() {
  return t_runtime_thread;
}

void TaskHandle::abort() const {
  if (!s_ || s_->done) return;
  auto s = s_;
  asio::post(s->executor, [s] {
    if (!s->done) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const {
  return !s_ || s_->done;
}

namespace {

TaskHandle spawn_on(asio::any_io_executor ex, std::shared_ptr<void> loop, Task<void> task) {
  auto s = std::make_shared<detail::TaskState>(std::move(loop), std::move(ex));
  asio::co_spawn(s->executor, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                   // Runs on the task's executor, so no abort can be emitting meanwhile.
                   s->done = true;
                   s->signal.slot().clear();
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const asio::system_error& se) {
                     if (se.code() == asio::error::operation_aborted) return;  // aborted: not a failure
                     logger::error(kTarget, "{}", detail::failure_text(e));
                   } catch (...) {
                     logger::error(kTarget, "{}", detail::failure_text(e));
                   }
                 }));
  return TaskHandle(std::move(s));
}

}  // namespace

TaskHandle spawn(Task<void> task) {
  return spawn_on(asio::make_strand(io()), nullptr, std::move(task));
}

namespace detail {

// Kept alive by the loop's thread and by every task spawned on the loop.
struct LoopState {
  // One thread runs it: handlers posted from that thread stay on it, without waking anyone.
  asio::io_context ctx{1};
};

// Shared by the copies of a Loop: while one exists, the thread waits for new tasks.
struct LoopOwner {
  explicit LoopOwner(std::shared_ptr<LoopState> s) : state(std::move(s)), work(state->ctx.get_executor()) {}
  std::shared_ptr<LoopState> state;
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

}  // namespace detail

Result<Loop> Loop::start() {
  auto state = std::make_shared<detail::LoopState>();
  auto owner = std::make_shared<detail::LoopOwner>(state);
  try {
    std::thread([state] {
      t_runtime_thread = true;
      for (;;) {
        try {
          state->ctx.run();
          return;
        } catch (...) {
          logger::error(kTarget, "runtime handler failed: {}",
                        detail::failure_text(std::current_exception()));
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return err("start thread: {}", e.what());
  }
  return Loop(std::move(owner));
}

asio::io_context& Loop::context() const {
  return owner_->state->ctx;
}

TaskHandle Loop::spawn(Task<void> task) const {
  // Straight on the io_context: a completion then resumes the task where it
  // is seen, without a second round through the loop for a strand.
  return spawn_on(owner_->state->ctx.get_executor(), owner_->state, std::move(task));
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace detail {

Task<void> limit_wait(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_tuple);
}

Task<void> throw_if_aborted() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace detail

Task<FairMutex::Guard> FairMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler, io().get_executor());
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> resume = [h, ex] { asio::post(ex, [h] { std::move (*h)(); }); };
        {
          std::lock_guard lock(m_);
          if (locked_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          locked_ = true;
        }
        resume();
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void FairMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter, so no newcomer can overtake it.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

Result<void> set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return err("fcntl: {}", errno_text(errno));
  return ok_result();
}

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// A non-blocking close-on-exec TCP socket of ep's family, wrapped for Asio.
// Made with SOCK_CLOEXEC so no spawn on another thread can inherit it in between.
asio::error_code open_socket(int family, UniqueFd& fd_out) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return asio::error_code(errno, asio::system_category());
  fd_out = std::move(fd);
  return {};
}

}  // namespace

Result<tcp::acceptor> listen(const tcp::endpoint& ep, int backlog) {
  return listen(io(), ep, backlog);
}

Result<tcp::acceptor> listen(asio::io_context& ctx, const tcp::endpoint& ep, int backlog) {
  UniqueFd fd;
  if (auto ec = open_socket(ep.protocol().family(), fd))
    return err("bind {}: {}", endpoint_text(ep), ec.message());
  tcp::acceptor acc(ctx);
  asio::error_code ec;
  acc.assign(ep.protocol(), fd.get(), ec);
  if (ec) return err("bind {}: {}", endpoint_text(ep), ec.message());
  (void)fd.release();  // the acceptor owns it now
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return err("bind {}: {}", endpoint_text(ep), ec.message());
  acc.listen(backlog, ec);
  if (ec) return err("listen {}: {}", endpoint_text(ep), ec.message());
  return acc;
}

Task<std::tuple<asio::error_code, tcp::socket>> accept(tcp::acceptor& listener) {
  // On the listener's io_context: a Loop's listener keeps its connections on the loop's thread.
  const auto ex = listener.get_executor();
  for (;;) {
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (ec) co_return std::tuple{ec, tcp::socket(ex)};
    // accept4 with SOCK_CLOEXEC: Asio's own accept leaves the descriptor inheritable.
    UniqueFd fd(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      co_return std::tuple{asio::error_code(e, asio::system_category()), tcp::socket(ex)};
    }
    tcp::socket s(ex);
    asio::error_code aec;
    s.assign(listener.local_endpoint(aec).protocol(), fd.get(), aec);
    if (aec) co_return std::tuple{aec, tcp::socket(ex)};
    (void)fd.release();  // the socket owns it now
    co_return std::tuple{asio::error_code{}, std::move(s)};
  }
}

Result<tcp::socket> move_to(tcp::socket s, asio::io_context& ctx) {
  asio::error_code ec;
  const auto protocol = s.local_endpoint(ec).protocol();
  if (ec) return err("move socket: {}", ec.message());
  UniqueFd fd(s.release(ec));
  if (ec) return err("move socket: {}", ec.message());
  tcp::socket out(ctx);
  out.assign(protocol, fd.get(), ec);
  if (ec) return err("move socket: {}", ec.message());
  (void)fd.release();  // the new socket owns it now
  return out;
}

Task<std::tuple<asio::error_code, tcp::socket>> connect(std::vector<tcp::endpoint> eps) {
  // On the caller's io_context: a task of a Loop keeps its connections on the loop's thread.
  const auto ex = co_await asio::this_coro::executor;
  asio::error_code last = asio::error::host_not_found;
  for (const auto& ep : eps) {
    UniqueFd fd;
    if (auto ec = open_socket(ep.protocol().family(), fd)) {
      last = ec;
      continue;
    }
    tcp::socket s(ex);
    asio::error_code aec;
    s.assign(ep.protocol(), fd.get(), aec);
    if (aec) {
      last = aec;
      continue;
    }
    (void)fd.release();  // the socket owns it now
    auto [ec] = co_await s.async_connect(ep, use_tuple);
    if (!ec) co_return std::tuple{asio::error_code{}, std::move(s)};
    last = ec;
    if (ec == asio::error::operation_aborted) break;  // cancelled: do not try the rest
  }
  co_return std::tuple{last, tcp::socket(ex)};
}

Task<Result<std::vector<tcp::endpoint>>> resolve(std::string host, uint16_t port) {
  using R = Result<std::vector<tcp::endpoint>>;
  // An IP literal needs no look-up.
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return R(std::vector<tcp::endpoint>(1, tcp::endpoint(addr, port)));
  auto lookup = [host, port]() -> R {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      std::string reason = rc == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(rc));
      return err("resolve {}: {}", host, reason);
    }
    std::vector<tcp::endpoint> out;
    for (auto* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET || p->ai_family == AF_INET6) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
        ep.resize(p->ai_addrlen);
        out.push_back(ep);
      }
    }
    ::freeaddrinfo(res);
    if (out.empty()) return err("resolve {}: no addresses", host);
    return out;
  };
  co_return co_await detail::run_on<R>(resolver_pool(), std::move(lookup));
}

namespace {

// One direction of the relay; throws on a read or write error so that `&&`
// cancels the other direction at once. Reads and writes are tried directly on
// the non-blocking sockets and only wait through the reactor when the kernel
// has nothing to give or take: handing every 8 KiB step to the scheduler costs
// several times the copy itself.
Task<uint64_t> copy_one_way(tcp::socket& from, tcp::socket& to) {
  constexpr int kStepsBeforeYield = 64;  // let other tasks run during a long stream
  std::array<char, 8192> buf;
  uint64_t total = 0;
  int steps = 0;
  for (;;) {
    asio::error_code ec;
    std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
      if (wec) throw asio::system_error(wec);
      continue;
    }
    if (ec == asio::error::eof) break;
    if (ec) throw asio::system_error(ec);
    std::size_t off = 0;
    while (off < n) {
      std::size_t w = to.write_some(asio::buffer(buf.data() + off, n - off), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) throw asio::system_error(wec);
        continue;
      }
      if (ec) throw asio::system_error(ec);
      off += w;
    }
    total += n;
    if (++steps == kStepsBeforeYield) {
      steps = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  asio::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
  co_return total;
}

}  // namespace

Task<std::tuple<asio::error_code, uint64_t, uint64_t>> copy_bidirectional(tcp::socket& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ec;
  a.non_blocking(true, ec);
  if (!ec) b.non_blocking(true, ec);
  if (ec) co_return std::tuple{ec, uint64_t{0}, uint64_t{0}};
  try {
    auto [ab, ba] = co_await (copy_one_way(a, b) && copy_one_way(b, a));
    co_return std::tuple{asio::error_code{}, ab, ba};
  } catch (const asio::system_error& e) {
    co_return std::tuple{e.code(), uint64_t{0}, uint64_t{0}};
  } catch (const asio::multiple_exceptions& e) {
    try {
      std::rethrow_exception(e.first_exception());
    } catch (const asio::system_error& se) {
      co_return std::tuple{se.code(), uint64_t{0}, uint64_t{0}};
    }
  }
}

}  // namespace async
