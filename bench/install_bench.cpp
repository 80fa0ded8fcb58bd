// Installing a build from a loopback server against the shell pipeline that
// does the same work: `curl --parallel --parallel-max 6`, `sha256sum -c` and a
// copy into the install folder. Rounds alternate the launcher, the pipeline
// and the network floor (the same GETs written to /dev/null), so a load that
// comes and goes on the machine falls on all three alike. Prints each round,
// the medians, the ratios of the medians and the peak resident memory of each.
//
//   install_bench [total MiB = 1024] [blobs = 200] [--runs N = 3]
//
// The devstack (node devstack/server.js) serves the blobs from memory. Every
// round starts from an empty cache and empty folders, with the page cache's
// dirty pages written out first (sync), so no round pays for another's writes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands/build_install.hpp"
#include "support/devstack.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(key) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return 0;
}

// Starts a new peak of this process's resident memory from what it holds now.
void reset_peak_rss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

// The largest resident set of any finished child process, in KiB.
long children_peak_kib() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_maxrss;
}

struct Figure {
  double wall = 0, cpu = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Series {
  std::vector<double> wall, cpu;
  void add(Figure f) {
    wall.push_back(f.wall);
    cpu.push_back(f.cpu);
  }
};

// Empties `folder` and writes the page cache out, so the next round starts alike.
void fresh(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::sync();
}

// How a peer command is timed: the bench runs itself with --peak-of, which
// runs the command through sh and writes the peak resident memory of its
// largest process. A child forked straight from the bench would count the
// bench's own memory, as a fork and an exec keep the old peak.
struct PeerFigure {
  Figure time;
  long peak_kib = 0;
};

PeerFigure run_peer(const std::string& cmd, const fs::path& peak_file) {
  double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    ::execl("/proc/self/exe", "install_bench", "--peak-of", peak_file.c_str(), cmd.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  PeerFigure f;
  f.time = {std::chrono::duration<double>(Clock::now() - t).count(), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  std::ifstream(peak_file) >> f.peak_kib;
  return f;
}

// --peak-of FILE CMD: runs CMD through sh, writes its largest process's peak (KiB) to FILE.
int peak_of(const char* file, const char* cmd) {
  pid_t pid = fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd, nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ofstream(file) << children_peak_kib() << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peak-of") return peak_of(argv[2], argv[3]);
  std::vector<std::size_t> sizes;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && sizes.size() < 2) {
      sizes.push_back(std::stoul(a));
    } else {
      std::fprintf(stderr, "usage: install_bench [total MiB = 1024] [blobs = 200] [--runs N = 3]\n");
      return 2;
    }
  }
  const std::size_t total_mib = sizes.size() > 0 ? sizes[0] : 1024;
  const std::size_t blobs = sizes.size() > 1 ? sizes[1] : 200;
  const std::size_t blob_size = total_mib * 1048576 / blobs;

  test_support::Devstack ds;
  test_support::TempDir dir;

  // Random content, made by the devstack, so nothing compresses.
  nlohmann::json spec = {
      {"toolId", "bench"}, {"version", "1.0.0"}, {"entrypoint", "f0"}, {"files", nlohmann::json::array()}};
  for (std::size_t i = 0; i < blobs; ++i)
    spec["files"].push_back({{"path", "f" + std::to_string(i)}, {"randomBytes", blob_size}});
  auto added = nlohmann::json::parse(ds.control("build", spec.dump()));

  // The shell pipeline and the floor on the same blobs.
  const fs::path peer = dir.path() / "peer";
  fs::create_directories(peer);
  {
    std::ofstream urls(peer / "urls.txt"), floor(peer / "floor.txt"), sums(peer / "sums.txt");
    for (auto& f : added["files"]) {
      std::string sha = f["sha256"];
      std::string url = "url = \"" + ds.api_origin() + "/blobs/" + sha + "\"\n";
      urls << url << "output = \"" << (peer / "run" / "dl" / sha).string() << "\"\n";
      floor << url << "output = \"/dev/null\"\n";
      sums << sha << "  " << (peer / "run" / "dl" / sha).string() << "\n";
    }
  }
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  const fs::path dl = peer / "run" / "dl", installed = peer / "run" / "install";
  const std::string curl = "curl -s --no-progress-meter --noproxy '*' --parallel --parallel-max 6 -K ";
  const std::string pipeline = "mkdir -p " + q(dl) + " " + q(installed) + " && " + curl +
                               q(peer / "urls.txt") + " && sha256sum -c --quiet " + q(peer / "sums.txt") +
                               " && cp " + q(dl) + "/* " + q(installed) + "/";
  const std::string to_null = curl + q(peer / "floor.txt");

  // The launcher's installation, into a fresh local data folder each round.
  const fs::path local = dir.path() / "local";
  build_install::InstallEnv env;
  env.local_data = local;
  env.web_origin = ds.api_origin();
  env.trust_keys = trusted::trusted_keys();
  std::atomic<std::size_t> events{0};
  env.emit = [&](std::string, build_install::Json) { ++events; };
  build_install::InstallArgs args{
      "bench", ds.api_origin() + "/api/tools/bench/build/1.0.0/manifest", {}, {}, {}};

  std::printf("install %zu MiB in %zu blobs, %d rounds (launcher, pipeline, floor)\n", total_mib, blobs,
              runs);
  Series ours, theirs, floor;
  // The first round's peak is that of one installation in a fresh process;
  // later rounds start from what the allocator kept of the earlier ones.
  long first_peak_kib = 0, ours_peak_kib = 0, theirs_peak_kib = 0;
  double event_rate = 0;
  for (int round = 0; round < runs; ++round) {
    fresh(local);
    events = 0;
    reset_peak_rss();
    double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto r = async::block_on(build_install::install_build(env, args));
    Figure f{std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds(RUSAGE_SELF) - cpu0};
    if (round == 0) first_peak_kib = status_kib("VmHWM");
    ours_peak_kib = std::max(ours_peak_kib, status_kib("VmHWM"));
    if (!r) {
      std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
      return 1;
    }
    ours.add(f);
    event_rate = std::max(event_rate, events.load() / f.wall);
    fs::remove_all(local);

    fresh(peer / "run");
    PeerFigure pf = run_peer(pipeline, peer / "peak");
    Figure p = pf.time;
    theirs.add(p);
    theirs_peak_kib = std::max(theirs_peak_kib, pf.peak_kib);
    fs::remove_all(peer / "run");

    ::sync();
    Figure n = run_peer(to_null, peer / "peak").time;
    floor.add(n);
    std::printf("  round %d: launcher %.2f s (%.2f s cpu), pipeline %.2f s (%.2f s cpu), floor %.2f s\n",
                round + 1, f.wall, f.cpu, p.wall, p.cpu, n.wall);
  }

  const double o = median(ours.wall), t = median(theirs.wall), n = median(floor.wall);
  std::printf("  launcher: %.2f s wall, %.2f s cpu (median), at most %.1f events/s\n", o, median(ours.cpu),
              event_rate);
  std::printf("  curl --parallel + sha256sum -c + cp: %.2f s wall, %.2f s cpu (median)\n", t,
              median(theirs.cpu));
  std::printf("  floor, the same GETs to /dev/null: %.2f s wall (median)\n", n);
  std::printf("  wall ratio launcher/pipeline: %.2f\n", t > 0 ? o / t : 0.0);
  std::printf("  wall ratio launcher/floor: %.2f\n", n > 0 ? o / n : 0.0);
  std::printf(
      "  peak resident memory: launcher (this process) %ld MiB in the first round, %ld MiB in any; "
      "pipeline's largest process %ld MiB\n",
      first_peak_kib / 1024, ours_peak_kib / 1024, theirs_peak_kib / 1024);
  return 0;
}
