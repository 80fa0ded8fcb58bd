#include "framework/events.hpp"

#include <algorithm>

namespace framework::events {

Result<void> check_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return err("invalid event name");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return err("invalid event name");
  }
  return ok_result();
}

void Registry::listen(const std::string& label, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.emplace(label, event, id);
}

void Registry::unlisten(const std::string& label, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mu_);
  entries_.erase({label, event, id});
}

void Registry::forget_window(const std::string& label) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = std::get<0>(*it) == label ? entries_.erase(it) : std::next(it);
  }
}

std::vector<std::string> Registry::listeners(const std::string& event) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& [label, ev, id] : entries_) {
    if (ev == event && (out.empty() || out.back() != label)) out.push_back(label);
  }
  // Entries are ordered by label first, so equal labels are adjacent only per event; dedupe fully.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Registry::listens(const std::string& label, const std::string& event) const {
  std::lock_guard lock(mu_);
  for (auto& [l, ev, id] : entries_) {
    if (l == label && ev == event) return true;
  }
  return false;
}

}  // namespace framework::events
