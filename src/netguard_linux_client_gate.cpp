// The gate part of netguard_linux_client, in a file of its own: the launcher's
// small executable carries only this, so a gate loads no library beyond the C
// and C++ runtimes before its exec.
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "netguard_linux.hpp"
#include "netguard_linux_client.hpp"
#include "platform/errno_text.hpp"
#include "platform/exec_fd.hpp"

namespace netguard_linux_client {

std::optional<int> run_gate(const std::vector<std::string>& argv) {
  auto target = netguard_linux::gate_target(argv);
  if (!target) return std::nullopt;
  const auto& [program, args, exec_fd] = *target;

  // No time limit: the launcher decides, after the guard has confined us.
  char byte;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return 1;

  std::vector<char*> exec_argv;
  exec_argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) exec_argv.push_back(const_cast<char*>(a.c_str()));
  exec_argv.push_back(nullptr);
  if (exec_fd)
    exec_fd::exec(*exec_fd, exec_argv.data(), environ);
  else
    execvp(program.c_str(), exec_argv.data());

  std::string message = "tanvo-launcher: could not start " + program + ": " + errno_text(errno) + "\n";
  ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  return 127;
}

}  // namespace netguard_linux_client
