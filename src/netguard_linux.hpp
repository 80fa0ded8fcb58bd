// Linux pieces shared by the launcher and the guard service: the command-line
// form of the gate, the launcher's own executable started in front of a tool so
// that the guard can confine the process before the tool runs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace netguard_linux {

// The gate's arguments (without the executable itself): "--netguard-exec", "--",
// the program, then its arguments unchanged.
std::vector<std::string> gate_args(const std::string& program, const std::vector<std::string>& args);

// The program and its arguments when `argv` (position 0 included) is a gate
// command line: at least 4 entries, entry 1 "--netguard-exec", entry 2 "--".
// Nothing otherwise.
std::optional<std::pair<std::string, std::vector<std::string>>> gate_target(
    const std::vector<std::string>& argv);

}  // namespace netguard_linux
