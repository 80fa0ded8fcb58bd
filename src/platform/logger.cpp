#include "platform/logger.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace logger {
namespace {

struct State {
  std::mutex mu;
  std::vector<Sink> sinks;
  bool with_stdout = true;
};

State& state() {
  static State s;
  return s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level), target, message);
}

void add_sink(Sink sink) {
  std::lock_guard lock(state().mu);
  state().sinks.push_back(std::move(sink));
}

void clear_sinks() {
  std::lock_guard lock(state().mu);
  state().sinks.clear();
  state().with_stdout = false;
}

void add_stdout_sink() {
  std::lock_guard lock(state().mu);
  state().with_stdout = true;
}

void write(Level level, std::string_view target, std::string message) {
  if (level > Level::info) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message);
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(state().mu);
    if (state().with_stdout) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
    sinks = state().sinks;
  }
  // Sinks run outside the lock so one may log (or emit) without deadlocking.
  for (auto& s : sinks) s(level, target, message, line);
}

}  // namespace logger
