// Replacing a process with the program open at a descriptor (fexecve), so that
// what runs is the very file that was opened and checked, whatever has been
// renamed over its path since. Header-only: the gate, which links nothing but
// the C and C++ runtimes, and the spawner's child (where only async-signal-safe
// calls may run) both use it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace exec_fd {

// Whether the file open at `fd` starts with an interpreter line ("#!").
inline bool is_script(int fd) {
  char head[2];
  return ::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// Replaces the process with the file open at `fd`. The kernel hands a script
// to its interpreter as "/dev/fd/{fd}", which the interpreter opens after the
// exec, so for a script `fd` stays open across it; any other program keeps no
// descriptor of its own file. Returns only when the exec failed, with errno set.
inline void exec(int fd, char* const argv[], char* const envp[]) {
  if (::fcntl(fd, F_SETFD, is_script(fd) ? 0 : FD_CLOEXEC) != 0) return;
  ::fexecve(fd, argv, envp);
}

}  // namespace exec_fd
