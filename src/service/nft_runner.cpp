#include "service/nft_runner.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "service/cli.hpp"

namespace nft_runner {
namespace {

namespace fs = std::filesystem;

// The helper's longest answer that is read; its error output for one script
// is a few lines.
constexpr std::uint32_t kMaxAnswer = 1u << 20;

// Writes all of `data` to a pipe; 0 or the error number. A reader that has
// ended must not kill the service with SIGPIPE, so the signal is held back
// during the write and a SIGPIPE the write raised is dropped.
int write_to_pipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (error == EPIPE) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

// Reads exactly `size` bytes; false at the end of input or on an error.
bool read_exact(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One answer of the helper: its status and text; none when the helper ended.
struct Answer {
  std::uint32_t status = 0;
  std::string text;
};
std::optional<Answer> read_answer(int fd) {
  std::uint32_t head[2];
  if (!read_exact(fd, head, sizeof head) || head[1] > kMaxAnswer) return std::nullopt;
  Answer a{head[0], std::string(head[1], '\0')};
  if (!read_exact(fd, a.text.data(), a.text.size())) return std::nullopt;
  return a;
}

// An idle helper writes nothing: readable output means it has ended.
bool ended_while_idle(int out_fd) {
  pollfd p{out_fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

bool root_alone_changes(const fs::path& helper) {
  struct stat st {};
  return ::stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode) && cli::check_owned_by_root(helper).ok();
}

}  // namespace

Result<void> run_command(const std::string& script) {
  spawn::Options o;
  o.argv = {"nft", "-f", "-"};
  o.search_path = true;
  o.in = spawn::Stdio::pipe;
  o.out = spawn::Stdio::null;
  o.err = spawn::Stdio::pipe;
  auto started = spawn::start(o);
  if (!started) return err("nft: {}", started.error());
  spawn::Child child = std::move(started).value();
  UniqueFd in(child.take_stdin());
  if (!in.valid()) return err("nft: no stdin");
  UniqueFd errfd(child.take_stderr());
  // Writing all of the script before reading stderr is safe: nft reads the
  // whole script before it reports anything.
  int write_error = write_to_pipe(in.get(), script);
  in.reset();  // nft reads the end of its script
  std::string errtext;
  if (errfd.valid()) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(errfd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      errtext.append(buf, static_cast<std::size_t>(n));
    }
    errfd.reset();
  }
  auto status = child.wait();
  if (!status) return err("nft: {}", status.error());
  if (write_error && !status->success()) return err("nft: {}", errno_text(write_error));
  if (!status->success()) return err("nft: {}", utf8::trim_ascii(utf8::lossy(errtext)));
  if (write_error) return err("nft: {}", errno_text(write_error));
  return ok_result();
}

Runner::Runner(fs::path helper) : helper_(std::move(helper)) {
  usable_ = !helper_.empty() && root_alone_changes(helper_);
}

Runner::~Runner() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

void Runner::stop_locked() {
  if (child_.pid() <= 0) return;
  // Its input closed, an idle helper ends by itself; one that is stuck is killed.
  child_.close_stdin();
  ::kill(child_.pid(), SIGKILL);
  (void)child_.wait();
  child_ = spawn::Child();
}

Result<bool> Runner::helper_locked() {
  if (!usable_) return false;
  if (child_.pid() > 0 && !ended_while_idle(child_.stdout_fd())) return true;
  stop_locked();
  // Looked at again before each start: root runs what is there now.
  if (!root_alone_changes(helper_)) {
    usable_ = false;
    return false;
  }
  spawn::Options o;
  o.argv = {helper_.string()};
  o.env = std::vector<std::string>{};
  o.cwd = fs::path("/");
  o.in = spawn::Stdio::pipe;
  o.out = spawn::Stdio::pipe;
  o.err = spawn::Stdio::null;
  int os_error = 0;
  auto started = spawn::start(o, &os_error);
  if (!started && os_error != 0 && os_error != EAGAIN && os_error != ENOMEM) {
    usable_ = false;  // not a program that can run here: nft runs from now on
    return false;
  }
  if (!started) return err(std::move(started).error());
  child_ = std::move(started).value();
  auto ready = read_answer(child_.stdout_fd());
  if (!ready) {
    // It could not even answer (its libraries are missing, say): nft runs from now on.
    stop_locked();
    usable_ = false;
    return false;
  }
  if (ready->status != 0) {
    stop_locked();
    return err(std::string(utf8::trim_ascii(utf8::lossy(ready->text))));
  }
  return true;
}

Result<void> Runner::exchange_locked(const std::string& script) {
  std::uint32_t size = static_cast<std::uint32_t>(script.size());
  std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
  frame += script;
  int write_error = write_to_pipe(child_.stdin_fd(), frame);
  auto answer = write_error ? std::nullopt : read_answer(child_.stdout_fd());
  if (!answer) {
    // Whether the kernel took the script is not known; the caller treats it
    // as failed, and the next script starts a new helper.
    std::string why = write_error ? errno_text(write_error) : "no answer";
    stop_locked();
    return err("nft: the rules helper ended ({})", why);
  }
  if (answer->status != 0) return err("nft: {}", utf8::trim_ascii(utf8::lossy(answer->text)));
  return ok_result();
}

Result<void> Runner::run(const std::string& script) {
  std::lock_guard lock(mutex_);
  if (!TRY(helper_locked().context("nft"))) return run_command(script);
  return exchange_locked(script);
}

std::optional<std::string> Runner::unavailable() {
  std::lock_guard lock(mutex_);
  auto helper = helper_locked();
  if (!helper) return fmt::format("nftables is not available on this system ({})", helper.error());
  if (*helper) return std::nullopt;
  spawn::Options o;
  o.argv = {"nft", "--version"};
  o.search_path = true;
  o.in = spawn::Stdio::null;
  o.out = spawn::Stdio::null;
  o.err = spawn::Stdio::null;
  auto child = spawn::start(o);
  auto status = child ? child->wait() : Result<spawn::ExitStatus>(err("{}", child.error()));
  if (!status || !status->success()) return "nftables (nft) is not installed";
  return std::nullopt;
}

bool Runner::uses_helper() {
  std::lock_guard lock(mutex_);
  return usable_;
}

}  // namespace nft_runner
