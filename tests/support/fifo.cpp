#include "support/fifo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace test_support {

Fifo::Fifo(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  std::filesystem::remove(path_, ec);
  EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_ << ": " << std::strerror(errno);
}

Fifo::~Fifo() {
  release();
}

void Fifo::release() const {
  // Opening both ends never waits, and lets a reader waiting in open() go on;
  // once the path is gone and this last writer closes, every reader sees the end.
  int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ::unlink(path_.c_str());
  if (fd >= 0) ::close(fd);
}

bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& fn,
                 const std::function<void()>& release) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, limit, [&] { return done; });
  }
  if (!in_time) release();
  worker.join();
  return in_time;
}

}  // namespace test_support
