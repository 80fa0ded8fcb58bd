// Linux pieces shared by the launcher and the guard service: the command-line
// form of the gate, the launcher's own executable started in front of a tool so
// that the guard can confine the process before the tool runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace netguard_linux {

// What a gate runs once it is let go.
struct GateTarget {
  // A path, or a bare name looked up in PATH; with `exec_fd` only the name the program sees.
  std::string program;
  std::vector<std::string> args;
  // The program's file, already open at this descriptor (3 or above) of the gate.
  std::optional<int> exec_fd;
  bool operator==(const GateTarget&) const = default;
};

// The gate's arguments (without the executable itself): "--netguard-exec",
// then for a program open at a descriptor "--exec-fd" and its number, then
// "--", the program and its arguments unchanged.
std::vector<std::string> gate_args(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<int> exec_fd = std::nullopt);

// What `argv` (position 0 included) asks a gate to run: entry 1
// "--netguard-exec", optionally "--exec-fd" and a decimal number of 3 or above,
// then "--" and a program. Nothing for any other command line.
std::optional<GateTarget> gate_target(const std::vector<std::string>& argv);

}  // namespace netguard_linux
