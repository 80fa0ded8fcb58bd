// A stranger's application library for the launcher's start-up test: it has
// the entry the launcher looks up, and says so when it runs.
#include <cstdio>

extern "C" int tanvo_launcher_main(int, char**) {
  std::fputs("a planted library ran\n", stderr);
  return 99;
}
