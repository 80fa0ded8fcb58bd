// Installing a build from a loopback server against the shell pipeline that
// does the same work: `curl --parallel --parallel-max 6`, `sha256sum -c` and a
// copy into the install folder. Prints wall and CPU times, the ratio, the peak
// resident memory and the progress events per second.
//
//   install_bench [total MiB = 1024] [blobs = 200]
//
// The devstack (node devstack/server.js) serves the blobs from memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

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

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total_mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const std::size_t blobs = argc > 2 ? std::stoul(argv[2]) : 200;
  const std::size_t blob_size = total_mib * 1048576 / blobs;

  test_support::Devstack ds;
  test_support::TempDir dir;

  // Random content, made by the devstack, so nothing compresses.
  nlohmann::json spec = {
      {"toolId", "bench"}, {"version", "1.0.0"}, {"entrypoint", "f0"}, {"files", nlohmann::json::array()}};
  for (std::size_t i = 0; i < blobs; ++i)
    spec["files"].push_back({{"path", "f" + std::to_string(i)}, {"randomBytes", blob_size}});
  auto added = nlohmann::json::parse(ds.control("build", spec.dump()));

  // The launcher's installation.
  build_install::InstallEnv env;
  env.local_data = dir.path() / "local";
  env.web_origin = ds.api_origin();
  env.trust_keys = trusted::trusted_keys();
  std::atomic<std::size_t> events{0};
  env.emit = [&](std::string, build_install::Json) { ++events; };
  build_install::InstallArgs args{
      "bench", ds.api_origin() + "/api/tools/bench/build/1.0.0/manifest", {}, {}, {}};
  double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto r = async::block_on(build_install::install_build(env, args));
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  if (!r) {
    std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
    return 1;
  }

  // The shell pipeline on the same blobs.
  fs::path peer = dir.path() / "peer";
  fs::create_directories(peer / "dl");
  fs::create_directories(peer / "install");
  std::ofstream urls(peer / "urls.txt"), sums(peer / "sums.txt");
  for (auto& f : added["files"]) {
    std::string sha = f["sha256"];
    urls << "url = \"" << ds.api_origin() << "/blobs/" << sha << "\"\noutput = \""
         << (peer / "dl" / sha).string() << "\"\n";
    sums << sha << "  " << (peer / "dl" / sha).string() << "\n";
  }
  urls.close();
  sums.close();
  std::string cmd = "curl -s --no-progress-meter --noproxy '*' --parallel --parallel-max 6 -K '" +
                    (peer / "urls.txt").string() + "' && sha256sum -c --quiet '" +
                    (peer / "sums.txt").string() + "' && cp '" + (peer / "dl").string() + "'/* '" +
                    (peer / "install").string() + "'/";
  double child0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t1 = Clock::now();
  int status = std::system(cmd.c_str());
  double theirs = std::chrono::duration<double>(Clock::now() - t1).count();
  double theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - child0;
  if (status != 0) {
    std::fprintf(stderr, "peer pipeline failed\n");
    return 1;
  }

  std::printf("install %zu MiB in %zu blobs\n", total_mib, blobs);
  std::printf("  launcher: %.2f s wall, %.2f s cpu, %.1f events/s\n", ours, ours_cpu, events.load() / ours);
  std::printf("  curl --parallel + sha256sum -c + cp: %.2f s wall, %.2f s cpu\n", theirs, theirs_cpu);
  std::printf("  wall ratio launcher/pipeline: %.2f\n", ours / theirs);
  std::printf("  peak resident memory of this process: %ld MiB\n", peak_rss_kib() / 1024);
  return 0;
}
