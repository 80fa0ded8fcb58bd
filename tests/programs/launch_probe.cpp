// A tool for the launch tests: started by launch_tool (no arguments of its
// own), it is steered by the environment it inherits and reports what it was
// started with.
//   PROBE_STAMP=path    first thing: the CLOCK_MONOTONIC time in ns, written to path
//   PROBE_REPORT=path   a JSON report (argv, cwd, pid, environment, open
//                       descriptors, blocked and ignored signals, whether
//                       standard input is at its end), written through a rename
//   PROBE_SLEEP_MS=n    sleeps n ms before exiting
//   PROBE_EXIT=n        exits with status n (default 0)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

extern char** environ;

namespace {

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void write_whole(const char* path, const std::string& text) {
  std::string part = std::string(path) + ".part";
  FILE* f = fopen(part.c_str(), "wb");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  rename(part.c_str(), path);
}

nlohmann::json open_fds() {
  nlohmann::json out = nlohmann::json::array();
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == self) continue;
    char target[4096] = {0};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    out.push_back({{"fd", fd}, {"target", n > 0 ? std::string(target, n) : ""}});
  }
  closedir(d);
  return out;
}

// True when standard input reads end of file at once.
bool stdin_at_end() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return read(0, &c, 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long long started = now_ns();
  if (const char* stamp = getenv("PROBE_STAMP")) write_whole(stamp, std::to_string(started));

  if (const char* report = getenv("PROBE_REPORT")) {
    nlohmann::json j;
    j["argv"] = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
    char cwd[4096];
    j["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
    j["pid"] = getpid();
    j["env"] = nlohmann::json::object();
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) j["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    j["fds"] = open_fds();
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    j["blocked"] = nlohmann::json::array();
    j["ignored"] = nlohmann::json::array();
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&cur, s) == 1) j["blocked"].push_back(s);
      struct sigaction sa;
      if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) j["ignored"].push_back(s);
    }
    j["stdin_at_end"] = stdin_at_end();
    j["started_ns"] = started;
    write_whole(report, j.dump());
  }

  if (const char* ms = getenv("PROBE_SLEEP_MS")) usleep(static_cast<useconds_t>(atoll(ms) * 1000));
  const char* code = getenv("PROBE_EXIT");
  return code ? atoi(code) : 0;
}
