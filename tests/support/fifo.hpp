// A FIFO put where a file belongs, as another program of the same user could
// put one, and a time limit for a call that might wait on it forever.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace test_support {

class Fifo {
 public:
  // Makes the FIFO (its folders first); the test fails when it cannot.
  explicit Fifo(std::filesystem::path path);
  // Releases anyone still waiting on it and removes it.
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Frees every reader waiting on the FIFO, in open() or in read(): the path
  // goes, so nobody opens it again, and the readers see its end.
  void release() const;

 private:
  std::filesystem::path path_;
};

// Runs `fn` on a thread of its own and waits at most `limit` for it. When it
// is still running then, `release` is called to free what it waits on, and
// the thread is joined. True when `fn` ended in time.
bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& fn,
                 const std::function<void()>& release);

}  // namespace test_support
