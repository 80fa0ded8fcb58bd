/*
 * Writes and reads back the gate's command line: gate_args builds the entries that follow the
 * executable, and gate_target takes the whole argv and recovers program, arguments and descriptor,
 * or nothing.
 */
#include "netguard_linux.hpp"

namespace netguard_linux {
namespace {

// A descriptor number as the gate's command line writes it: decimal digits, 3 or above.
std::optional<int> descriptor(const std::string& text) {
  // At most nine digits, so n peaks at 999999999 and cannot overflow a 32-bit int.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 3) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> gate_args(const std::string& program, const std::vector<std::string>& args,
                                   std::optional<int> exec_fd) {
  std::vector<std::string> out{"--netguard-exec"};
  if (exec_fd) {
    out.push_back("--exec-fd");
    out.push_back(std::to_string(*exec_fd));
  }
  // Ends the options, so a program itself named "--exec-fd" is still read as the program.
  out.push_back("--");
  out.push_back(program);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<GateTarget> gate_target(const std::vector<std::string>& argv) {
  if (argv.size() < 4 || argv[1] != "--netguard-exec") return std::nullopt;
  GateTarget target;
  std::size_t at = 2;
  if (argv[2] == "--exec-fd") {
    if (argv.size() < 6) return std::nullopt;
    target.exec_fd = descriptor(argv[3]);
    if (!target.exec_fd) return std::nullopt;
    at = 4;
  }
  // argv[at] exists here: at is 2 with four or more entries, or 4 with six or more.
  if (argv[at] != "--" || argv.size() < at + 2) return std::nullopt;
  target.program = argv[at + 1];
  target.args.assign(argv.begin() + static_cast<std::ptrdiff_t>(at + 2), argv.end());
  return target;
}

}  // namespace netguard_linux
