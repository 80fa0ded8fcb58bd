// The launcher's gate form for the launch tests: the same gate code, and when
// the gate ends without starting the program, its exit status is also written
// to $PROBE_GATE_STATUS, so a test can tell "exited 1" from "never started".
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "netguard_linux_client.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto status = netguard_linux_client::run_gate(args);
  if (!status) return 42;  // not a gate command line
  if (const char* path = getenv("PROBE_GATE_STATUS")) {
    if (FILE* f = fopen(path, "w")) {
      fprintf(f, "%d", *status);
      fclose(f);
    }
  }
  return *status;
}
