#include "service/units.hpp"

#include <fmt/format.h>

namespace units {

std::string socket_unit(std::string_view socket_path) {
  return fmt::format(
      "[Unit]\n"
      "Description=Tanvo Network Guard socket\n"
      "\n"
      "[Socket]\n"
      "ListenStream={}\n"
      "SocketMode=0666\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      socket_path);
}

std::string service_unit(std::string_view exec_path) {
  // A service that dies (killed, crashed) while tools are confined comes back
  // at once and repairs their rules from its state; waiting for the next
  // connection would leave them open meanwhile. The idle exit is a clean one
  // (status 0), so an idle service is not restarted.
  return fmt::format(
      "[Unit]\n"
      "Description=Tanvo Network Guard\n"
      "Requires=tanvo-netguard.socket\n"
      "After=tanvo-netguard.socket\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} --service\n"
      "Restart=on-failure\n",
      exec_path);
}

Result<void> check_exec_path(std::string_view exec_path) {
  bool bad = exec_path.empty() || exec_path.front() != '/';
  for (unsigned char c : exec_path) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '%' || c == '$' || c == '\\' || c == '"' || c == '\'')
      bad = true;
  }
  if (bad) return err("helper path {:?} cannot be written into a unit file as it is", exec_path);
  return ok_result();
}

}  // namespace units
