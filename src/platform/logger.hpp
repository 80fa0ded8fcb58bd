// One logger for the process. A record has a level, a target (the module path
// of its origin, "launcher_lib::tray") and a message. Records of level info
// and above go to every sink; standard output is the sink until others are
// added. Never log command arguments, tokens or other secrets.
// These few lines stand in for a logging library on purpose: the record format
// ("WARN", UTC, the target in brackets) and the date-and-time names of rotated
// files are fixed, and a library's own sinks would give neither.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace logger {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "[2026-01-31][09:05:03][INFO][launcher_lib] message" (UTC, no line feed).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);

// A sink receives every record that passes the level, with its formatted line.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message,
                                std::string_view line)>;

// Adds a sink; safe from any thread. Standard output stays a sink unless
// `replace_stdout` was called.
void add_sink(Sink sink);
// Removes every sink, standard output included (tests, and the service, which keeps no log).
void clear_sinks();
// Adds standard output back after clear_sinks.
void add_stdout_sink();

// Writes one record; debug and trace are dropped.
void write(Level level, std::string_view target, std::string message);

template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::error, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::info, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace logger
