// Which window listens for which event. The page's bridge keeps the handlers;
// the native side only needs to know where to send an event. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/ipc.hpp"
#include "platform/result.hpp"

namespace framework::events {

// Event names: 1 to 256 characters of letters, digits, '-', '/', ':', '_'
// ("download://progress"). Fails with "invalid event name".
Result<void> check_name(std::string_view name);

class Registry {
 public:
  // Records handler `id` of window `label` for `event`.
  void listen(const std::string& label, const std::string& event, std::uint64_t id);
  // Drops it; unknown ones are ignored.
  void unlisten(const std::string& label, const std::string& event, std::uint64_t id);
  // Drops every handler of a window (its page was reloaded or it closed).
  void forget_window(const std::string& label);
  // Labels of the windows with at least one handler for `event`.
  std::vector<std::string> listeners(const std::string& event) const;
  // Whether window `label` has a handler for `event`.
  bool listens(const std::string& label, const std::string& event) const;

 private:
  mutable std::mutex mu_;
  std::set<std::tuple<std::string, std::string, std::uint64_t>> entries_;  // label, event, id
};

}  // namespace framework::events
