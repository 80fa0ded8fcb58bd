/*
 * Serves a Unix stream socket from one background thread, which records each request line and then
 * passes it to the handler. The constructor starts that thread after the socket listens, so a
 * client can connect as soon as it returns. The mutex guards the recorded lines, which the test's
 * thread copies out through requests().
 */
#include "support/fake_guard.hpp"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

FakeGuard::FakeGuard(const std::filesystem::path& socket, Handler handler)
    : socket_(socket.string()), handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero from addr{} must fit too: with Linux's 108-byte sun_path, a path of 107
  // bytes passes and one of 108 throws.
  if (socket_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0)
    throw std::runtime_error(std::string("fake guard: ") + strerror(errno));
  thread_ = std::thread([this] { loop(); });
}

FakeGuard::~FakeGuard() {
  // The join waits for a running handler, so one that holds its connection must return once
  // stopping() is true.
  stop_ = true;
  thread_.join();
  close(listen_fd_);
  unlink(socket_.c_str());
}

std::vector<std::string> FakeGuard::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeGuard::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Like the service: read up to the first line feed, with a time limit.
    std::string line;
    char ch;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) <= 0) break;
      if (read(c, &ch, 1) != 1) break;
      line += ch;
      if (ch == '\n') break;
    }
    {
      // Recorded before the handler answers, so a client that has its answer finds its line in
      // requests().
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    handler_(c, line);
    close(c);
  }
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which by default ends
    // the process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

FakeGuard::Handler FakeGuard::answer(std::string text) {
  return [text](int fd, const std::string&) { write_all(fd, text); };
}

FakeGuard::Handler FakeGuard::service(std::string text) {
  return [text](int fd, const std::string& line) {
    if (line.find("\"op\":\"ping\"") != std::string::npos)
      write_all(fd, "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}\n");
    else
      write_all(fd, text);
  };
}

}  // namespace test_support
