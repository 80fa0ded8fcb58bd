// The soft limit of open descriptors set for the length of a scope, as a
// desktop session gives it (1024, or just below the hard limit when that is lower).
#pragma once

#include <sys/resource.h>

#include <algorithm>

namespace test_support {

class SessionFdLimit {
 public:
  SessionFdLimit() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0 && old_.rlim_max >= 2;
    if (!ok_) return;
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(1024, old_.rlim_max - 1);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~SessionFdLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  SessionFdLimit(const SessionFdLimit&) = delete;
  SessionFdLimit& operator=(const SessionFdLimit&) = delete;
  bool ok() const { return ok_; }
  // The limits in force before.
  const rlimit& before() const { return old_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

}  // namespace test_support
