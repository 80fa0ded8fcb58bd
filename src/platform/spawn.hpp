// The one way this codebase starts child processes. No shell is involved: the
// program gets exactly the argument vector it is given.
//
// Every child starts clean: file descriptors 3 and above are closed, the signal
// mask is empty and every signal has its default action, whatever the parent
// had ignored or blocked. Its environment is the one given (or a copy of this
// process's environment), its standard streams each inherit, point at
// /dev/null or are a pipe to the parent. Pipe ends kept by the parent are
// close-on-exec, so they never leak into later children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace spawn {

// What a child's standard stream is connected to.
enum class Stdio { inherit, null, pipe };

struct Options {
  // argv[0] is the program: a path, or a bare name when `search_path` is set.
  std::vector<std::string> argv;
  // Look a bare program name up in this process's PATH (posix_spawnp).
  bool search_path = false;
  // "NAME=value" entries; nullopt gives the child a copy of this process's environment.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; nullopt keeps the parent's.
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::inherit;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // Runs the program open at this descriptor instead of the one argv[0] names
  // (argv[0] is then only the name the program sees; `search_path` does not
  // apply): what starts is the very file that was opened, whatever has been
  // renamed over its path since. A script keeps it open as its descriptor 3,
  // where its interpreter reads it; any other program keeps no copy.
  std::optional<int> exec_fd;
  // Hands this descriptor to the child as its descriptor 3, open across the
  // exec, where the program reaches the file as `passed_fd_path`. Not together with `exec_fd`.
  std::optional<int> pass_fd;
};

// The descriptor number and the name under which a child finds `Options::pass_fd`.
inline constexpr int passed_fd = 3;
inline constexpr const char* passed_fd_path = "/proc/self/fd/3";

// How a child ended: an exit code or the signal that killed it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  // True when the child exited with status 0.
  bool success() const { return code && *code == 0; }
  // "exit status 3" or "signal 9", for error texts.
  std::string describe() const;
};

// A started child. Owns the parent's pipe ends; moving it moves them. Dropping
// a Child that was never waited for closes its pipes and leaves the process
// running (it is reaped by whoever waits for its pid, or stays a zombie).
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int in_fd, int out_fd, int err_fd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  // Process id of the child (0 for an empty Child).
  pid_t pid() const { return pid_; }
  // Parent ends of the pipes; -1 where the stream is not a pipe or was closed/taken.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  // Closes the parent's end of the child's standard input (the child then reads end of file).
  void close_stdin();
  // Hands a pipe end over to the caller, who must close it; the Child forgets it.
  int take_stdin();
  int take_stdout();
  int take_stderr();

  // Blocks until the child ends; fails only when waitpid fails ("wait: {reason}").
  Result<ExitStatus> wait();
  // The exit status when the child has ended, nullopt while it still runs.
  Result<std::optional<ExitStatus>> try_wait();

 private:
  pid_t pid_ = 0;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
  bool reaped_ = false;
};

// Starts a child. Fails with the system error's text alone ("No such file or
// directory", "Permission denied") when the program cannot be started (missing,
// not executable, no such working folder): a missing program is an error here,
// not an exit status 127. Callers put the program's name or their context word
// in front, as their own messages ask.
Result<Child> start(const Options& options);
// The same; `*os_error` gets the system error number of a failed start of the
// program itself (0 otherwise), for callers whose messages depend on its kind.
Result<Child> start(const Options& options, int* os_error);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

struct CaptureOptions {
  // Written to the child's standard input, which is then closed; nullopt
  // connects standard input to /dev/null.
  std::optional<std::string> input;
  // Kills the child (SIGKILL) and fails with "timed out after {n} ms" when it
  // has not ended by then.
  std::optional<std::chrono::milliseconds> timeout;
};

// Runs a child to its end with standard output and standard error captured
// (the `in`/`out`/`err` fields of `options` are overridden). A non-zero exit is
// not an error here: the caller reads `status`. Fails, like `start`, with a text
// that does not name the program: the start error, "timed out after {n} ms",
// or "read: {reason}" / "poll: {reason}" when its pipes fail.
Result<Output> run_capture(const Options& options, const CaptureOptions& capture = {});

// A copy of this process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace spawn
