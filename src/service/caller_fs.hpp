// File-system lookups made with a local caller's rights instead of root's.
// The service runs as root, so a path a request names would otherwise be
// looked up past every permission the caller lacks, and its answers would tell
// the caller what lies where they cannot look.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/result.hpp"

namespace caller_fs {

// The caller's file-system identity: the primary group and the groups of the
// user database, or only the overflow group for a user without an entry.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 65534;
  std::vector<gid_t> groups;
};

// The identity of `uid` from the user database.
Identity identity_of(std::uint32_t uid);

// Runs `work` on a thread of its own that has taken `uid`'s file-system uid,
// gid and groups and holds no capability at all (raw system calls, so only
// that thread changes). Every lookup and permission check `work` makes is then
// the caller's, magic links of /proc included. Fails, without running `work`, with
// "cannot take the caller's identity" (or the setgroups error text).
Result<void> run_as(std::uint32_t uid, const std::function<void()>& work);

}  // namespace caller_fs
