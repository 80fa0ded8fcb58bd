// The two systemd unit files of the guard service.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace units {

inline constexpr std::string_view socket_unit_name = "tanvo-netguard.socket";
inline constexpr std::string_view service_unit_name = "tanvo-netguard.service";

// Text of the socket unit listening on `socket_path`.
std::string socket_unit(std::string_view socket_path);

// Text of the service unit that runs `exec_path` with "--service", restarted when it fails.
std::string service_unit(std::string_view exec_path);

// Fails when systemd would read `exec_path`, written unquoted after
// "ExecStart=", as anything but that one path: blanks, quotes, "%" and "$"
// (specifiers and variables), "\" (escapes), control characters, or a path
// that is not absolute.
Result<void> check_exec_path(std::string_view exec_path);

}  // namespace units
