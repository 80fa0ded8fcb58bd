#include "service/caller_fs.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/errno_text.hpp"

namespace caller_fs {

Identity identity_of(std::uint32_t uid) {
  Identity id;
  id.uid = uid;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return id;
  id.gid = pw.pw_gid;
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  id.groups = std::move(groups);
  return id;
}

namespace {

// Clears every capability of the calling thread (raw capset: only this thread).
// A changed fsuid drops only the file-access ones; CAP_SYS_PTRACE and the rest
// would still let a lookup follow the /proc/<pid>/cwd and root links of other
// users' and root's processes.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return false;
  __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, now) != 0) return false;
  for (const auto& d : now)
    if (d.effective || d.permitted) return false;
  return true;
}

}  // namespace

Result<void> run_as(std::uint32_t uid, const std::function<void()>& work) {
  const Identity id = identity_of(uid);
  std::string failure;  // empty: `work` ran
  // The thread ends with the identity it took; no other thread ever has it.
  std::thread worker([&] {
    if (syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0) {
      failure = errno_text(errno);
      return;
    }
    syscall(SYS_setfsgid, id.gid);
    syscall(SYS_setfsuid, id.uid);
    // Both calls answer the value before them; an invalid id asks without changing.
    if (static_cast<gid_t>(syscall(SYS_setfsgid, -1)) != id.gid ||
        static_cast<uid_t>(syscall(SYS_setfsuid, -1)) != id.uid || !drop_capabilities()) {
      failure = "cannot take the caller's identity";
      return;
    }
    work();
  });
  worker.join();
  if (!failure.empty()) return err("{}", failure);
  return ok_result();
}

}  // namespace caller_fs
