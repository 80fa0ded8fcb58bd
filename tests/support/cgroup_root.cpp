#include "support/cgroup_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace test_support {

namespace {

// `dir` and every cgroup below it, parents before their children.
std::vector<fs::path> tree(const fs::path& dir) {
  std::vector<fs::path> all = {dir};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) all.push_back(it->path());
  return all;
}

// Removes the cgroups of `dir` bottom-up; the kernel keeps any that holds a process.
void remove_tree(const fs::path& dir) {
  auto all = tree(dir);
  for (auto it = all.rbegin(); it != all.rend(); ++it) ::rmdir(it->c_str());
}

// No process lives in the cgroup or below it.
bool unpopulated(const fs::path& dir) {
  return read_file(dir / "cgroup.events").find("populated 0\n") != std::string::npos;
}

// The process id a run's root is named after; none for any other name.
std::optional<pid_t> run_pid(const std::string& name) {
  if (!name.starts_with(kCgroupRunPrefix) || name.size() == kCgroupRunPrefix.size() || name.size() > 20)
    return std::nullopt;
  long pid = 0;
  for (char c : name.substr(kCgroupRunPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

pid_t parent_of(pid_t pid) {
  std::string status = read_file(fmt::format("/proc/{}/status", pid));
  auto at = status.find("\nPPid:\t");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(status.c_str() + at + 7));
}

}  // namespace

std::optional<fs::path> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent dev root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    for (std::size_t i = 5; i + 1 < f.size(); ++i)
      if (f[i] == "-" && f[i + 1] == "cgroup2") return fs::path(f[4]);
  }
  return std::nullopt;
}

CgroupRunRoot::CgroupRunRoot(fs::path hierarchy)
    : hierarchy_(std::move(hierarchy)),
      path_(hierarchy_ / fmt::format("{}{}", kCgroupRunPrefix, ::getpid())) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hierarchy_, ec)) {
    auto pid = run_pid(e.path().filename().string());
    // A root named after this process is a dead run's too: this process took its number.
    if (pid && (*pid == ::getpid() || !alive(*pid)) && unpopulated(e.path())) remove_tree(e.path());
  }
  if (::mkdir(path_.c_str(), 0755) != 0)
    error_ = fmt::format("cgroup root {}: {}", path_.string(), std::strerror(errno));
}

CgroupRunRoot::~CgroupRunRoot() {
  if (!ok()) return;
  const std::string procs = (hierarchy_ / "cgroup.procs").string();
  // A process that forks while it is moved leaves its child behind; the next pass takes that one.
  for (int pass = 0; pass < 5 && fs::exists(path_); ++pass) {
    auto all = tree(path_);
    for (const auto& dir : all) {
      std::istringstream in(read_file(dir / "cgroup.procs"));
      for (pid_t pid; in >> pid;) {
        if (parent_of(pid) == ::getpid()) ::kill(pid, SIGKILL);
        int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text = std::to_string(pid);
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
      }
    }
    remove_tree(path_);
  }
}

}  // namespace test_support
