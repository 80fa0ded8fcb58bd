// A cgroup root of one test run's own, for the tests and benchmarks that make
// real cgroups: <hierarchy>/tnv-test-<pid>, directly inside the root of a
// cgroup2 hierarchy (where the guard's level-2 match needs its root), so
// nothing a test makes lands beside the machine's own cgroups or takes the
// name of a real service's "tanvo-netguard". It goes with everything below it
// at the end; what a run killed outright leaves, a later run removes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// Every run's root is named this and the run's process id.
inline constexpr std::string_view kCgroupRunPrefix = "tnv-test-";

// The mount point of a cgroup2 hierarchy in this mount namespace (the first
// in /proc/self/mountinfo); none when none is mounted.
std::optional<std::filesystem::path> cgroup2_mount();

class CgroupRunRoot {
 public:
  // Removes the roots that runs no longer alive left in `hierarchy` while
  // they hold no process, then makes this run's root there.
  explicit CgroupRunRoot(std::filesystem::path hierarchy);
  // Moves every process still inside back to the hierarchy's root (this
  // process's own children are killed), then removes the root and all below it.
  ~CgroupRunRoot();
  CgroupRunRoot(const CgroupRunRoot&) = delete;
  CgroupRunRoot& operator=(const CgroupRunRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // True when the root was made; otherwise `error` says why.
  bool ok() const { return error_.empty(); }
  // "cgroup root {path}: {reason}" when it could not be made.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path hierarchy_, path_;
  std::string error_;
};

}  // namespace test_support
