/*
 * Exercises the coroutine runtime: block_on, detached tasks, aborts, time limits, the fair mutex,
 * sockets and the single-threaded Loop. Most tests start a coroutine from the test thread and
 * either collect its result through block_on or watch atomics and promises that it sets.
 * Conditions set on other threads are polled with wait_until, so a test goes on as soon as they
 * hold. Tasks get references to variables of the test, which therefore waits for them to end, or
 * to be done with those variables, before it returns.
 */
#include "platform/async.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Polls every 5 ms until the condition holds or the limit passes.
template <typename Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return p();
}

async::Task<int> answer() {
  co_return 42;
}

async::Task<Result<int>> failing() {
  co_return err("thing: broken");
}

async::Task<int> throwing() {
  throw std::runtime_error("boom");
  // Never reached, but a co_return is what makes this a coroutine. Without it the exception would
  // leave the plain call, before block_on had a task to wrap.
  co_return 0;
}

// A task's own Result is passed on flat, with its error text unchanged, while an exception becomes
// an error with "task failed: " in front.
TEST(Async, BlockOnReturnsValuesAndWrapsFailures) {
  auto v = async::block_on(answer());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 42);

  auto f = async::block_on(failing());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "thing: broken");

  auto t = async::block_on(throwing());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "task failed: boom");
}

// Waiting there would hold a thread that the awaited task may need, so the inner call gets an
// error instead of running answer().
TEST(Async, BlockOnRefusesOnRuntimeThread) {
  auto inner = []() -> async::Task<std::string> {
    auto r = async::block_on(answer());
    co_return r.ok() ? std::string("ran") : r.error();
  };
  auto r = async::block_on(inner());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "block_on: called on a runtime thread");
}

TEST(Async, RunBlockingRunsOffTheRuntimeAndPassesResults) {
  auto body = []() -> async::Task<std::string> {
    bool off_runtime = false;
    // Capturing the local by reference works because this coroutine stays suspended until the job
    // has ended.
    auto a = co_await async::run_blocking([&] {
      off_runtime = !async::on_runtime_thread();
      return 7;
    });
    // A job's Result comes back flat, a thrown exception as an error, and a job without a value as
    // a plain success.
    auto b = co_await async::run_blocking([]() -> Result<int> { return err("read x: gone"); });
    auto c = co_await async::run_blocking([]() -> int { throw std::runtime_error("bad"); });
    auto d = co_await async::run_blocking([] {});
    co_return fmt::format("{} {} {} {} {}", off_runtime, a.ok() ? *a : -1, b.ok() ? "ok" : b.error(),
                          c.ok() ? "ok" : c.error(), d.ok());
  };
  auto r = async::block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "true 7 read x: gone task failed: bad true");
}

TEST(Async, SpawnRunsDetachedAndDroppingHandleDoesNotAbort) {
  std::atomic<int> stage{0};
  {
    // The lambda captures nothing and takes the atomic as a parameter: parameters are kept in the
    // coroutine's frame, while captures would go with the temporary lambda at the end of this
    // statement.
    auto h = async::spawn([](std::atomic<int>& s) -> async::Task<void> {
      s = 1;
      co_await async::sleep_for(50ms);
      s = 2;
    }(stage));
  }
  // The handle is gone while the task still sleeps, so reaching 2 shows that it went on alone.
  ASSERT_TRUE(wait_until([&] { return stage == 2; }));
}

TEST(Async, AbortEndsAWaitingTask) {
  std::atomic<bool> started{false}, passed_sleep{false};
  auto h = async::spawn([](std::atomic<bool>& st, std::atomic<bool>& ps) -> async::Task<void> {
    st = true;
    co_await async::sleep_for(60s);
    ps = true;
  }(started, passed_sleep));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  EXPECT_FALSE(h.finished());
  auto t0 = std::chrono::steady_clock::now();
  h.abort();
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  // Far below the 60 s sleep, so the abort must have cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The code after the aborted wait did not run.
  EXPECT_FALSE(passed_sleep);
  h.abort();  // after the end: no effect
}

TEST(Async, AbortResumesATaskWaitingForBlockingWork) {
  // These belong to the test and not to the task, because the blocking job goes on using them
  // after the task has ended.
  std::atomic<bool> release{false}, started{false}, resumed_normally{false}, work_ended{false};
  auto h = async::spawn([](auto& rel, auto& st, auto& rn, auto& we) -> async::Task<void> {
    co_await async::run_blocking([&] {
      st = true;
      while (!rel) std::this_thread::sleep_for(1ms);
      we = true;
    });
    rn = true;
  }(release, started, resumed_normally, work_ended));
  ASSERT_TRUE(wait_until([&] { return started.load(); }));
  h.abort();
  // The job still loops on `release` here, so the task can finish only if the abort does not wait
  // for it.
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  EXPECT_FALSE(resumed_normally);
  EXPECT_FALSE(work_ended);  // resumed while the work still ran
  release = true;
  // The work runs on unobserved; let it end before its variables go.
  ASSERT_TRUE(wait_until([&] { return work_ended.load(); }));
}

TEST(Async, TimeLimit) {
  struct Case {
    std::chrono::milliseconds work, limit;
    bool in_time;
  };
  // 10 ms of work fits in 2 s and gives "5 true true"; 5 s of work against 50 ms gives "-1 false
  // true".
  const Case cases[] = {{10ms, 2000ms, true}, {5000ms, 50ms, false}};
  for (const auto& c : cases) {
    auto body = [](Case c) -> async::Task<std::string> {
      auto work = [](std::chrono::milliseconds d) -> async::Task<int> {
        co_await async::sleep_for(d);
        co_return 5;
      };
      auto t0 = std::chrono::steady_clock::now();
      // With a value the result is an optional, empty when the limit passed; the wait without a
      // value below gives a bool, true when it ended in time.
      auto v = co_await async::with_timeout(c.limit, work(c.work));
      auto took = std::chrono::steady_clock::now() - t0;
      // Checks that a passed limit does not wait for the work: in the second case 1550 ms is
      // allowed, and the work would take 5000 ms.
      bool quick = took < c.limit + 1500ms;
      auto vv = co_await async::with_timeout(c.limit, async::sleep_for(c.work));
      co_return fmt::format("{} {} {}", v.has_value() ? *v : -1, vv, quick);
    };
    auto r = async::block_on(body(c));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.in_time ? "5 true true" : "-1 false true") << c.work.count();
  }
}

// An abort ends a task that waits under a time limit, whichever of its two
// waits ends first, and never passes for the limit running out.
TEST(Async, AbortEndsATaskWaitingUnderATimeLimit) {
  struct Case {
    const char* what;
    std::function<async::Task<bool>()> wait;  // true when the limit is reported as passed
  };
  const Case cases[] = {
      {"a value",
       []() -> async::Task<bool> {
         auto work = []() -> async::Task<int> {
           co_await async::sleep_for(60s);
           co_return 1;
         };
         // An empty optional means the limit passed, so the negation matches what `wait` promises.
         co_return !(co_await async::with_timeout(60s, work()));
       }},
      {"no value",
       []() -> async::Task<bool> { co_return !co_await async::with_timeout(60s, async::sleep_for(60s)); }},
      {"blocking work",
       []() -> async::Task<bool> {
         // A running job cannot be interrupted, so it is short and ends by itself long before the
         // limit.
         co_return !co_await async::with_timeout(
             60s, async::run_blocking([] { std::this_thread::sleep_for(50ms); }));
       }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> started{false}, went_on{false};
    auto h =
        async::spawn([](const Case& c, std::atomic<bool>& st, std::atomic<bool>& on) -> async::Task<void> {
          st = true;
          // The result is dropped on purpose: if the wait returned at all, whether with a value or
          // as a passed limit, the next line would set the flag and fail the test.
          co_await c.wait();
          on = true;
        }(c, started, went_on));
    // The abort reaches the task on its strand, so no sooner than in the wait it went on to.
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    h.abort();
    ASSERT_TRUE(wait_until([&] { return h.finished(); })) << c.what;
    EXPECT_FALSE(went_on) << c.what;
  }
}

TEST(Async, TimeLimitOverBlockingWorkReturnsAtTheLimit) {
  auto body = []() -> async::Task<bool> {
    // The job sleeps for 1500 ms whatever the limit; the 1000 ms bound below lies between the two,
    // so it fails if the caller waits for the job.
    auto v =
        co_await async::with_timeout(50ms, async::run_blocking([] { std::this_thread::sleep_for(1500ms); }));
    co_return v.has_value();
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = async::block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST(Async, FairMutexServesWaitersInArrivalOrder) {
  async::FairMutex m;
  std::mutex order_m;
  std::vector<int> order;
  std::atomic<int> queued{0};
  std::promise<void> go;
  // Shared, so that the holder can take its own copy of the gate.
  auto gate = go.get_future().share();

  // The first task holds the lock until every other has queued up.
  auto holder = [](async::FairMutex& m, std::shared_future<void> g,
                   std::atomic<int>& q) -> async::Task<void> {
    auto guard = co_await m.lock();
    // Counted once the lock is held; the test waits for this before it starts any waiter, so none
    // can get in first.
    q++;
    auto wait_gate = [g] { g.wait(); };
    // The wait blocks its thread, so it runs as a blocking job and leaves the runtime threads free
    // for the waiters.
    co_await async::run_blocking(std::move(wait_gate));
  };
  std::vector<async::TaskHandle> hs;
  hs.push_back(async::spawn(holder(m, gate, queued)));
  ASSERT_TRUE(wait_until([&] { return queued == 1; }));

  std::atomic<int> arrived{0};
  auto waiter = [](async::FairMutex& m, int id, std::mutex& om, std::vector<int>& order,
                   std::atomic<int>& arrived) -> async::Task<void> {
    arrived++;  // queues up in the same step, without suspending in between
    auto guard = co_await m.lock();
    {
      std::lock_guard l(om);
      order.push_back(id);
    }
    // Give later waiters a chance to overtake if the mutex were unfair.
    co_await async::sleep_for(2ms);
  };
  // Queue them one at a time so that the arrival order is known.
  for (int i = 0; i < 8; ++i) {
    hs.push_back(async::spawn(waiter(m, i, order_m, order, arrived)));
    ASSERT_TRUE(wait_until([&] { return arrived == i + 1; }));
    // `arrived` rises just before the task asks for the lock; the pause gives it time to join the
    // queue before the next one starts.
    std::this_thread::sleep_for(5ms);
  }
  // Lets the holder go only now that all eight waiters were started in a known order.
  go.set_value();
  ASSERT_TRUE(wait_until([&] {
    // Waiters append from runtime threads, so the size is read under the same lock.
    std::lock_guard l(order_m);
    return order.size() == 8;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // The tasks refer to the mutex and the other locals, and each waiter still sleeps after adding
  // its number. They must have ended before these variables go.
  ASSERT_TRUE(wait_until([&] {
    for (auto& h : hs)
      if (!h.finished()) return false;
    return true;
  }));
}

TEST(Async, SocketsAreCloseOnExecAndCarryBytes) {
  auto body = []() -> async::Task<std::string> {
    // Port 0 lets the system pick a free port, which is read back below.
    auto acc = async::listen(async::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!acc.ok()) co_return acc.error();
    auto port = acc->local_endpoint().port();
    bool cloexec_listener = ::fcntl(acc->native_handle(), F_GETFD) & FD_CLOEXEC;

    // Echo peer: reads everything, answers it upper-cased, then ends.
    auto peer = [](async::tcp::acceptor& acc) -> async::Task<void> {
      auto [ec, s] = co_await async::accept(acc);
      if (ec) co_return;
      std::string got;
      char buf[1024];
      for (;;) {
        // use_tuple hands back the error as a value instead of throwing, so the end of the stream
        // simply ends the loop.
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), async::use_tuple);
        if (rec) break;
        got.append(buf, n);
      }
      // toupper needs a value in the unsigned char range; a negative char would be undefined.
      for (auto& ch : got) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      co_await asio::async_write(s, asio::buffer(got), async::use_tuple);
    };
    // The peer keeps a reference to the acceptor in this coroutine's frame, which stays alive
    // while the reply is awaited below.
    async::spawn(peer(*acc));

    auto eps = co_await async::resolve("localhost", port);
    if (!eps.ok()) co_return eps.error();
    auto [ec, s] = co_await async::connect(*eps);
    if (ec) co_return "connect: " + ec.message();
    bool cloexec_conn = ::fcntl(s.native_handle(), F_GETFD) & FD_CLOEXEC;
    std::string hello = "hello";
    co_await asio::async_write(s, asio::buffer(hello), async::use_tuple);
    // Ends the sending side alone. The peer reads until the end of the stream before it answers,
    // so without this both sides would wait for each other.
    s.shutdown(async::tcp::socket::shutdown_send);
    std::string reply;
    char buf[64];
    // Ends when the peer's socket closes after its answer.
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), async::use_tuple);
      if (rec) break;
      reply.append(buf, n);
    }
    co_return fmt::format("{} {} {}", cloexec_listener, cloexec_conn, reply);
  };
  auto r = async::block_on(body());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "true true HELLO");
}

TEST(Async, ResolveFailureAndConnectRefused) {
  auto body = []() -> async::Task<std::string> {
    // An empty label fails in the resolver itself, so no query leaves the machine.
    auto bad = co_await async::resolve("no..such", 80);
    // A port that was just free: bind, read it, close.
    auto acc = async::listen(async::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acc->local_endpoint().port();
    acc->close();
    std::vector<async::tcp::endpoint> gone;
    gone.emplace_back(asio::ip::make_address("127.0.0.1"), port);
    auto [ec, s] = co_await async::connect(gone);
    auto [ec2, s2] = co_await async::connect(std::vector<async::tcp::endpoint>{});
    // 17 characters are exactly "resolve no..such:"; the reason after it comes from the system and
    // can differ. An empty endpoint list is expected to report host_not_found.
    co_return fmt::format("{} {} {}", bad.ok() ? std::string("ok") : bad.error().substr(0, 17),
                          ec == asio::error::connection_refused, ec2 == asio::error::host_not_found);
  };
  auto r = async::block_on(body());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "resolve no..such: true true");
}

// A connection accepted on the shared runtime and moved to a loop is served there.
TEST(AsyncLoop, AConnectionMovedToALoopIsServedThere) {
  auto loop = async::Loop::start();
  ASSERT_TRUE(loop.ok()) << loop.error();
  auto acc = async::listen(async::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(acc.ok()) << acc.error();
  // The client uses blocking calls, so nobody has to run its context.
  asio::io_context client_ctx;
  async::tcp::socket client(client_ctx);
  // Completes before anyone accepts, because the system queues the connection on the listening
  // socket; the two bytes sent next wait there as well.
  client.connect(async::tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc->local_endpoint().port()));
  asio::write(client, asio::buffer(std::string("hi")));
  auto accepted = async::block_on([](async::tcp::acceptor& acc) -> async::Task<Result<async::tcp::socket>> {
    auto [ec, s] = co_await async::accept(acc);
    if (ec) co_return err("accept: {}", ec.message());
    // The move is needed: `s` is a structured binding, which is not moved implicitly, and a socket
    // cannot be copied.
    co_return std::move(s);
  }(*acc));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  auto moved = async::move_to(std::move(*accepted), loop->context());
  ASSERT_TRUE(moved.ok()) << moved.error();
  std::promise<std::string> got;
  auto serve = [](async::tcp::socket s, std::promise<std::string>& out) -> async::Task<void> {
    // The read fills the whole buffer, so the size 2 makes it end after "hi" without waiting for
    // the stream to close.
    std::string text(2, '\0');
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(text), async::use_tuple);
    out.set_value(ec ? ec.message() : text);
  };
  loop->spawn(serve(std::move(*moved), got));
  EXPECT_EQ(got.get_future().get(), "hi");
}

// Linux keeps one entry per thread of the process in this folder.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

long this_thread_id() {
  return ::syscall(SYS_gettid);
}

// A loop's tasks, and every step of their connections, run on the loop's own
// thread; the thread ends once the loop and its tasks are gone.
TEST(AsyncLoop, TasksStayOnTheLoopsThreadWhichEndsWithThem) {
  async::io();  // the shared runtime's threads are not the ones counted
  const std::size_t before = thread_count();
  using Seen = std::promise<std::vector<long>>;
  // Declared outside the block: the tasks may still be running when `loop` goes out of scope, and
  // they write their ids here.
  Seen server_seen, client_seen;
  {
    auto loop = async::Loop::start();
    ASSERT_TRUE(loop.ok()) << loop.error();
    // Opened on the loop's own context, so the accepted connection needs no move.
    auto acc = async::listen(loop->context(), async::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(acc.ok()) << acc.error();
    auto server = [](async::tcp::acceptor acc, Seen& out) -> async::Task<void> {
      std::vector<long> ids{this_thread_id()};
      auto [ec, s] = co_await async::accept(acc);
      // -1 marks a failed step; no thread has that id, so the comparison at the end fails.
      ids.push_back(ec ? -1 : this_thread_id());
      char c = 0;
      auto [rec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), async::use_tuple);
      ids.push_back(rec ? -1 : this_thread_id());
      co_await asio::async_write(s, asio::buffer(&c, 1), async::use_tuple);
      out.set_value(ids);
    };
    auto client = [](async::tcp::endpoint at, Seen& out) -> async::Task<void> {
      std::vector<long> ids{this_thread_id()};
      auto [ec, s] = co_await async::connect(std::vector<async::tcp::endpoint>(1, at));
      ids.push_back(ec ? -1 : this_thread_id());
      char c = 'x';
      co_await asio::async_write(s, asio::buffer(&c, 1), async::use_tuple);
      auto [rec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), async::use_tuple);
      // Also expects that the loop's thread counts as a runtime thread.
      ids.push_back(rec || !async::on_runtime_thread() ? -1 : this_thread_id());
      out.set_value(ids);
    };
    // Read before the acceptor is moved into the server task.
    auto at = acc->local_endpoint();
    loop->spawn(server(std::move(*acc), server_seen));
    loop->spawn(client(at, client_seen));
  }
  auto ids = server_seen.get_future().get();
  for (long id : client_seen.get_future().get()) ids.push_back(id);
  // Three ids from each side: at the start, after accept or connect, and after the read.
  ASSERT_EQ(ids.size(), 6u);
  for (long id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_NE(ids[0], this_thread_id());
  // The values are set before the tasks have quite ended, so the thread may live a little longer
  // and the count is polled.
  EXPECT_TRUE(wait_until([&] { return thread_count() == before; })) << "the loop's thread stayed";
}

}  // namespace
