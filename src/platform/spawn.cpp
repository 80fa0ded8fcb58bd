#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.hpp"
#include "platform/exec_fd.hpp"

extern char** environ;

namespace spawn {
namespace {

// A pipe whose both ends are close-on-exec and numbered 3 or above, so that
// dup2 onto 0..2 in the child can never collide with another pipe end (a
// parent started with a closed stdin would otherwise get fd 0 from pipe2).
Result<void> make_pipe(UniqueFd fds[2]) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return err("pipe: {}", errno_text(errno));
  UniqueFd ends[2] = {UniqueFd(raw[0]), UniqueFd(raw[1])};
  for (int i = 0; i < 2; ++i) {
    if (ends[i].get() < 3) {
      UniqueFd moved(fcntl(ends[i].get(), F_DUPFD_CLOEXEC, 3));
      if (!moved.valid()) return err("pipe: {}", errno_text(errno));
      ends[i] = std::move(moved);
    }
  }
  fds[0] = std::move(ends[0]);
  fds[1] = std::move(ends[1]);
  return ok_result();
}

ExitStatus from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

// Writes to a pipe without letting a reader that has gone away raise SIGPIPE in
// this process: the signal is blocked for this thread and a pending one is
// consumed before the mask is restored.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// What the child of start_from_fd does between vfork and its exec, set up by
// the parent beforehand: the child may make only async-signal-safe calls.
struct FromFd {
  int stdio[3] = {-1, -1, -1};       // the descriptor to put on 0..2; -1 keeps ours
  int null_flags[3] = {-1, -1, -1};  // open flags of /dev/null for that stream; -1 for none
  const char* cwd = nullptr;
  int program = -1;  // the program's file, numbered 3 or above
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  volatile int error = 0;  // set by the child when the program could not be started
};

// The child's side: the same clean start as posix_spawn gives (default signal
// actions, an empty mask, descriptors from 3 up closed), then the exec of the
// program's descriptor as descriptor 3. Never returns.
[[noreturn]] void run_from_fd(FromFd* f) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // The C library refuses the few it reserves for itself; they keep their actions.
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  for (int target = 0; target < 3; ++target) {
    int src = f->stdio[target];
    if (f->null_flags[target] >= 0) {
      src = open("/dev/null", f->null_flags[target]);
      if (src < 0) goto failed;
      if (src != target && (dup2(src, target) < 0 || close(src) != 0)) goto failed;
    } else if (src >= 0 && dup2(src, target) < 0) {
      goto failed;
    }
  }
  if (f->cwd && chdir(f->cwd) != 0) goto failed;
  if (f->program != passed_fd && dup2(f->program, passed_fd) < 0) goto failed;
  closefrom(passed_fd + 1);
  {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  exec_fd::exec(passed_fd, f->argv, f->envp);
failed:
  f->error = errno;
  _exit(127);
}

// Starts the program open at `f.program`. posix_spawn can only start a path,
// which is looked up again when the child runs; vfork, with every signal
// blocked until the child has reset its handlers, is the same cheap start
// for a descriptor. Returns the child's pid, or 0 with the error number in `*os_error`.
pid_t start_from_fd(FromFd& f, int* os_error) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t pid = vfork();
  if (pid == 0) run_from_fd(&f);
  int e = pid < 0 ? errno : f.error;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (e == 0) return pid;
  if (pid > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  *os_error = e;
  return 0;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("signal {}", *signal);
  return "unknown status";
}

Child::Child(pid_t pid, int in_fd, int out_fd, int err_fd)
    : pid_(pid), in_(in_fd), out_(out_fd), err_(err_fd) {}

Child::~Child() = default;

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      reaped_(std::exchange(o.reaped_, false)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, 0);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    reaped_ = std::exchange(o.reaped_, false);
  }
  return *this;
}

void Child::close_stdin() {
  in_.reset();
}

int Child::take_stdin() {
  return in_.release();
}
int Child::take_stdout() {
  return out_.release();
}
int Child::take_stderr() {
  return err_.release();
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return err("wait: no child");
  if (reaped_) return err("wait: child {} was already reaped", pid_);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return err("wait: {}", errno_text(errno));
  }
  reaped_ = true;
  return from_wait_status(status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return err("wait: no child");
  if (reaped_) return err("wait: child {} was already reaped", pid_);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return err("wait: {}", errno_text(errno));
  }
  reaped_ = true;
  return std::optional<ExitStatus>(from_wait_status(status));
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<Child> start(const Options& o) {
  return start(o, nullptr);
}

Result<Child> start(const Options& o, int* os_error) {
  if (os_error) *os_error = 0;
  if (o.argv.empty() || o.argv[0].empty()) return err("no program given");
  if (o.exec_fd && o.pass_fd) return err("exec_fd and pass_fd together");
  const std::string& program = o.argv[0];
  // Pipes: [0] read end, [1] write end. The child's end is dup2'ed onto 0..2.
  UniqueFd in_pipe[2], out_pipe[2], err_pipe[2];
  if (o.in == Stdio::pipe) TRY(make_pipe(in_pipe));
  if (o.out == Stdio::pipe) TRY(make_pipe(out_pipe));
  if (o.err == Stdio::pipe) TRY(make_pipe(err_pipe));
  // The child's descriptor 3, numbered 3 or above here, so that putting the
  // standard streams in place never overwrites it.
  UniqueFd third;
  if (auto fd = o.exec_fd ? o.exec_fd : o.pass_fd) {
    third = UniqueFd(fcntl(*fd, F_DUPFD_CLOEXEC, passed_fd));
    if (!third.valid()) return err("{}", errno_text(errno));
  }

  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  const std::vector<std::string>& env_src = o.env ? *o.env : (env_copy = current_environment());
  std::vector<char*> envp;
  for (const auto& e : env_src) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  if (o.exec_fd) {
    FromFd f;
    auto stream = [&](Stdio how, int target, int child_end, int flags) {
      if (how == Stdio::null) f.null_flags[target] = flags;
      if (how == Stdio::pipe) f.stdio[target] = child_end;
    };
    stream(o.in, 0, in_pipe[0].get(), O_RDONLY);
    stream(o.out, 1, out_pipe[1].get(), O_WRONLY);
    stream(o.err, 2, err_pipe[1].get(), O_WRONLY);
    if (o.cwd) f.cwd = o.cwd->c_str();
    f.program = third.get();
    f.argv = argv.data();
    f.envp = envp.data();
    pid = start_from_fd(f, &rc);
  } else {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);

    auto stream = [&](Stdio how, int target, int child_end, int flags) {
      switch (how) {
        case Stdio::inherit:
          break;
        case Stdio::null:
          posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
          break;
        case Stdio::pipe:
          posix_spawn_file_actions_adddup2(&fa, child_end, target);
          break;
      }
    };
    stream(o.in, 0, in_pipe[0].get(), O_RDONLY);
    stream(o.out, 1, out_pipe[1].get(), O_WRONLY);
    stream(o.err, 2, err_pipe[1].get(), O_WRONLY);
    // After the streams, whose pipe ends may have had the number 3.
    if (third.valid()) posix_spawn_file_actions_adddup2(&fa, third.get(), passed_fd);
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&fa, third.valid() ? passed_fd + 1 : 3);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    rc = o.search_path ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                       : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  // The child's ends are the child's now.
  in_pipe[0].reset();
  out_pipe[1].reset();
  err_pipe[1].reset();
  if (rc != 0) {
    if (os_error) *os_error = rc;
    return err("{}", errno_text(rc));
  }
  return Child(pid, in_pipe[1].release(), out_pipe[0].release(), err_pipe[0].release());
}

Result<Output> run_capture(const Options& options, const CaptureOptions& capture) {
  Options o = options;
  o.in = capture.input ? Stdio::pipe : Stdio::null;
  o.out = Stdio::pipe;
  o.err = Stdio::pipe;
  Child child = TRY(start(o));

  for (int fd : {child.stdin_fd(), child.stdout_fd(), child.stderr_fd()}) {
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  UniqueFd in_fd(child.take_stdin());
  UniqueFd out_fd(child.take_stdout());
  UniqueFd err_fd(child.take_stderr());
  std::string_view pending = capture.input ? std::string_view(*capture.input) : std::string_view();
  if (pending.empty()) in_fd.reset();

  Output result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (capture.timeout) deadline = std::chrono::steady_clock::now() + *capture.timeout;
  std::string failure;
  bool timed_out = false;
  while (out_fd.valid() || err_fd.valid() || in_fd.valid()) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in_fd.valid()) idx_in = n, fds[n++] = {in_fd.get(), POLLOUT, 0};
    if (out_fd.valid()) idx_out = n, fds[n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.valid()) idx_err = n, fds[n++] = {err_fd.get(), POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int pr = poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("poll: {}", errno_text(errno));
      break;
    }
    if (pr == 0) continue;  // the deadline check above decides
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = write_no_sigpipe(in_fd.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that stops reading early is its own business; its status tells.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in_fd.reset();
    }
    auto drain = [&](UniqueFd& fd, std::string& into) {
      char buf[65536];
      ssize_t r = read(fd.get(), buf, sizeof buf);
      if (r > 0)
        into.append(buf, static_cast<size_t>(r));
      else if (r == 0)
        fd.reset();
      else if (errno != EAGAIN && errno != EINTR) {
        failure = fmt::format("read: {}", errno_text(errno));
        fd.reset();
      }
    };
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_fd, result.out);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_fd, result.err);
  }
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();

  if (timed_out) {
    kill(child.pid(), SIGKILL);
    (void)child.wait();
    return err("timed out after {} ms", capture.timeout->count());
  }
  if (!failure.empty()) {
    kill(child.pid(), SIGKILL);
    (void)child.wait();
    return Err{failure};
  }
  // Pipes closed; the child may still run for a moment (or have handed its
  // pipes on), so the deadline also bounds this wait.
  if (deadline) {
    for (;;) {
      auto st = TRY(child.try_wait());
      if (st) {
        result.status = *st;
        return result;
      }
      if (std::chrono::steady_clock::now() >= *deadline) {
        kill(child.pid(), SIGKILL);
        (void)child.wait();
        return err("timed out after {} ms", capture.timeout->count());
      }
      usleep(2000);
    }
  }
  result.status = TRY(child.wait());
  return result;
}

}  // namespace spawn
