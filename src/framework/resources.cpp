/*
 * Keeps shared objects in a map under numbers drawn from a counter, with one mutex guarding both.
 */
#include "framework/app.hpp"

namespace framework {

std::uint32_t Resources::add(std::shared_ptr<Resource> r) {
  std::lock_guard lock(mu_);
  auto rid = next_++;
  items_.emplace(rid, std::move(r));
  return rid;
}

// The returned pointer shares ownership, so a close of the same rid afterwards leaves the object
// alive for its holder.
std::shared_ptr<Resources::Resource> Resources::get_any(std::uint32_t rid) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(rid);
  return it == items_.end() ? nullptr : it->second;
}

bool Resources::close(std::uint32_t rid) {
  std::shared_ptr<Resource> dropped;  // destroyed outside the lock: a resource may close others
  std::lock_guard lock(mu_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  dropped = std::move(it->second);
  items_.erase(it);
  return true;
}

}  // namespace framework
