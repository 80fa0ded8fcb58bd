// launch_tool until the tool's first instruction, against starting the same
// program directly through the spawner. The probe writes CLOCK_MONOTONIC at
// the top of main; both paths are measured from just before the call.
//   launch_bench [--runs N] [--big]
// --big adds an entry file of 1 GiB (the probe with data appended), where the
// re-hash of the entry dominates; its share is reported from a separate timing
// of the pre-start checks (plan, open, integrity check with re-hash), and the
// time the GUI thread is held by the page's start through the command table.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_table.hpp"
#include "commands/launch.hpp"
#include "commands/launch_plan.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "support/fake_guard.hpp"
#include "support/installed_tool.hpp"
#include "support/temp_home.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The stamp the probe wrote, waiting for it; -1 when none came.
long long wait_stamp(const fs::path& p) {
  for (int i = 0; i < 20000; ++i) {
    std::ifstream in(p);
    long long v = 0;
    if (in >> v) return v;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return -1;
}

double median_ms(std::vector<long long> ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1e6;
}

struct Exits {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

struct Figures {
  double direct_ms, launch_ms, checks_ms;
};

// The probe tool installed under `local` with `entry_source` as its entry; `gated` gives it an enforced
// policy.
auto install_probe(const fs::path& local, const std::string& id, const fs::path& entry_source, bool gated) {
  test_support::ToolSpec spec;
  spec.tool_id = id;
  spec.entrypoint = "bin/probe";
  test_support::ToolFile f{"bin/probe", "", true};
  f.copy_from = entry_source;
  spec.files.push_back(f);
  if (gated) spec.network = test_support::TestPolicy{"", {}, true};
  return test_support::install_tool(local, spec);
}

// `gated`: an enforced policy, so the start goes through the proxy, the gate and a stand-in guard that
// answers at once (what remains is the launcher's own cost of the gated road).
Figures measure(const fs::path& work, const std::string& id, const fs::path& entry_source, int runs,
                bool gated = false) {
  fs::path local = work / ("local-" + id);
  auto tool = install_probe(local, id, entry_source, gated);
  fs::path entry = tool.install_dir / "bin/probe";
  fs::path stamp = work / "stamp";
  setenv("PROBE_STAMP", stamp.c_str(), 1);

  Exits exits;
  launch::LaunchEnv env;
  env.manifests = tool.manifests;
  env.trust_keys = trusted::trusted_keys();
  env.emit = [&exits](std::string name, launch::Json) {
    if (std::string_view(name) != "launch://exit") return;
    std::lock_guard lock(exits.mu);
    ++exits.count;
    exits.cv.notify_all();
  };
  std::unique_ptr<test_support::FakeGuard> guard;
  std::atomic<bool> asked{false};
  if (gated) {
    test_support::write_file(work / "cgroup.controllers", "cpu\n");
    guard = std::make_unique<test_support::FakeGuard>(
        work / "guard.sock", test_support::FakeGuard::service("{\"status\":\"applied\",\"programs\":1}\n"));
    env.gate_program = [] { return Result<fs::path>(test_support::binary_dir() / "launch_gate"); };
    env.guard.socket = (work / "guard.sock").string();
    env.guard.cgroup_controllers = work / "cgroup.controllers";
    env.guard.asked = &asked;
  }

  std::vector<long long> direct, launched, checks;
  for (int i = 0; i < runs; ++i) {
    fs::remove(stamp);
    spawn::Options o;
    o.argv = {entry.string()};
    o.cwd = entry.parent_path();
    long long t0 = now_ns();
    auto child = spawn::start(o);
    if (!child) {
      std::fprintf(stderr, "direct start: %s\n", child.error().c_str());
      std::exit(1);
    }
    long long t1 = wait_stamp(stamp);
    (void)child->wait();
    direct.push_back(t1 - t0);

    fs::remove(stamp);
    t0 = now_ns();
    auto pid = launch::launch_tool(env, id, "bench");
    if (!pid) {
      std::fprintf(stderr, "launch_tool: %s\n", pid.error().c_str());
      std::exit(1);
    }
    t1 = wait_stamp(stamp);
    launched.push_back(t1 - t0);
    std::unique_lock lock(exits.mu);
    exits.cv.wait_for(lock, 30s, [&] { return exits.count == i + 1; });
    lock.unlock();

    // The checks alone, as launch_tool runs them before the spawn.
    t0 = now_ns();
    auto plan = launch_plan::plan_launch(tool.manifests, id, env.trust_keys);
    auto opened = launch_plan::open_entry(plan->entrypoint);
    auto gate = launch_plan::integrity_gate(*plan, id, *opened);
    checks.push_back(now_ns() - t0);
    if (!gate) std::exit(1);
  }
  unsetenv("PROBE_STAMP");
  return {median_ms(direct), median_ms(launched), median_ms(checks)};
}

// The page's start as the command table answers it, from the GUI thread of an
// application without windows: how long that thread is held inside the call,
// against the whole start until its answer (median of `runs`).
struct GuiFigures {
  double blocked_ms, answer_ms;
};

GuiFigures measure_gui(const fs::path& work, const std::string& id, const fs::path& entry_source, int runs) {
  fs::path local = work / ("local-" + id);
  install_probe(local, id, entry_source, false);
  framework::paths::Paths paths;
  paths.local_data = local;
  test_support::TestApp app({}, paths);

  std::vector<long long> blocked, answered;
  for (int i = 0; i < runs; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    long long t0 = 0, t_back = 0, t_answer = 0;
    bool ok = false;
    app.post_to_main([&] {
      framework::Call call;
      call.command = "launch_tool";
      call.args = launch::Json{{"toolId", id}, {"toolSlug", "bench"}};
      framework::Responder r("launch_tool", [&](bool good, launch::Json) {
        std::lock_guard lock(mu);
        t_answer = now_ns();
        ok = good;
        cv.notify_all();
      });
      t0 = now_ns();
      command_table::invoke_handler(app, std::move(call), std::move(r));
      std::lock_guard lock(mu);
      t_back = now_ns();
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return t_answer != 0 && t_back != 0; });
    if (!ok) {
      std::fprintf(stderr, "launch_tool through the command table failed\n");
      std::exit(1);
    }
    blocked.push_back(t_back - t0);
    answered.push_back(t_answer - t0);
    lock.unlock();
    // The probe exits at once; wait until its watcher has taken it out of the registry.
    for (int k = 0; k < 3000 && !launch::list_running().empty(); ++k) std::this_thread::sleep_for(1ms);
  }
  return {median_ms(blocked), median_ms(answered)};
}

void print(const char* name, std::uint64_t bytes, const Figures& f) {
  std::printf(
      "%-6s entry %10llu bytes: direct %8.3f ms  launch_tool %8.3f ms  ratio %6.2f  checks %8.3f ms (%4.1f%% "
      "of launch)\n",
      name, static_cast<unsigned long long>(bytes), f.direct_ms, f.launch_ms,
      f.direct_ms > 0 ? f.launch_ms / f.direct_ms : 0.0, f.checks_ms,
      f.launch_ms > 0 ? 100.0 * f.checks_ms / f.launch_ms : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  bool big = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--big") {
      big = true;
    } else {
      std::fprintf(stderr, "usage: launch_bench [--runs N] [--big]\n");
      return 2;
    }
  }
  logger::clear_sinks();  // one line per launch would drown the figures
  test_support::TempDir work;
  fs::path probe = test_support::binary_dir() / "launch_probe";

  auto small = measure(work.path(), "bench-small", probe, runs);
  print("small", fs::file_size(probe), small);
  auto gated = measure(work.path(), "bench-gated", probe, runs, true);
  print("gated", fs::file_size(probe), gated);

  if (big) {
    // The probe followed by 1 GiB of data: still a valid program, and every byte is hashed.
    fs::path fat = work.path() / "fat-probe";
    fs::copy_file(probe, fat);
    {
      std::ofstream out(fat, std::ios::binary | std::ios::app);
      std::string chunk(1 << 20, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
      for (int i = 0; i < 1024; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    fs::permissions(fat, fs::perms::owner_all);
    auto large = measure(work.path(), "bench-big", fat, std::min(runs, 5));
    print("1GiB", fs::file_size(fat), large);
    auto gui = measure_gui(work.path(), "bench-big-gui", fat, std::min(runs, 5));
    std::printf("1GiB   GUI thread blocked %8.3f ms of a start answered after %8.3f ms (ratio %.4f)\n",
                gui.blocked_ms, gui.answer_ms, gui.answer_ms > 0 ? gui.blocked_ms / gui.answer_ms : 0.0);
  }
  return 0;
}
