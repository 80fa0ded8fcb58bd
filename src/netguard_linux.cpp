#include "netguard_linux.hpp"

namespace netguard_linux {

std::vector<std::string> gate_args(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> out{"--netguard-exec", "--", program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::optional<std::pair<std::string, std::vector<std::string>>> gate_target(
    const std::vector<std::string>& argv) {
  if (argv.size() < 4 || argv[1] != "--netguard-exec" || argv[2] != "--") return std::nullopt;
  return std::make_pair(argv[3], std::vector<std::string>(argv.begin() + 4, argv.end()));
}

}  // namespace netguard_linux
