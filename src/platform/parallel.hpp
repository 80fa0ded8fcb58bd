// Work spread over threads started for it: the calling thread takes part, and
// the work takes its items from a shared counter, so fewer threads than asked
// (the system may refuse one) only make it slower.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace parallel {

// Starts up to `helpers` threads running `work`, runs `own` on the calling
// thread, and returns once every one has returned. A thread the system refuses
// is not started; `own` must then finish what is left (usually by running
// `work` itself at its end).
template <typename Work, typename Own>
void run(std::size_t helpers, const Work& work, const Own& own) {
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  own();
  for (auto& t : pool) t.join();
}

}  // namespace parallel
