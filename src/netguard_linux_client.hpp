// The launcher's client of the network guard service, and the gate.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace netguard_linux_client {

// Gate mode. Returns nothing when `argv` is no gate command line (the caller
// starts the application as usual). Otherwise waits for one byte on standard
// input: with it, replaces the process with the program and does not return
// (127 after "tanvo-launcher: could not start {}: {}" on standard error when
// that fails); without it (end of input or a read error), returns 1.
std::optional<int> run_gate(const std::vector<std::string>& argv);

}  // namespace netguard_linux_client
