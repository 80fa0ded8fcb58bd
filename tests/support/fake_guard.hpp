// A stand-in guard service on a Unix socket of the test's own: it accepts
// connections one at a time, reads the request line and lets a handler answer.
// It runs as the test process (root in CI), so the client's peer check passes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FakeGuard {
 public:
  // Called with the connection and the request line (line feed included when
  // one came). The connection is closed after it returns.
  using Handler = std::function<void(int fd, const std::string& line)>;

  FakeGuard(const std::filesystem::path& socket, Handler handler);
  ~FakeGuard();
  FakeGuard(const FakeGuard&) = delete;
  FakeGuard& operator=(const FakeGuard&) = delete;

  const std::string& socket() const { return socket_; }
  // Every request line received so far, in order.
  std::vector<std::string> requests();
  // True once the destructor started: handlers that hold a connection open poll it.
  bool stopping() const { return stop_; }

  // A handler that writes `text` and closes.
  static Handler answer(std::string text);
  // A handler that answers "ping" with pong linux-4 and everything else with `text`.
  static Handler service(std::string text);

 private:
  void loop();
  std::string socket_;
  int listen_fd_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Writes all bytes to a socket; ignores failures (the client may have gone).
void write_all(int fd, const std::string& bytes);

}  // namespace test_support
