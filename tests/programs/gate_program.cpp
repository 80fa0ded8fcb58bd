// The launcher's entry in miniature: the gate check comes before anything else.
#include <string>
#include <vector>

#include "netguard_linux_client.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = netguard_linux_client::run_gate(args)) return *status;
  return 42;  // "the application would start here"
}
