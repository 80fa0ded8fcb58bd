// Preloaded into the launcher by the quit test: the process's last step,
// _Exit, waits three seconds first, as a main thread descheduled on a busy
// machine may, so that workers still running meet a process whose application
// object is gone. The launcher's children do not inherit it.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void forget_preload(void) {
  unsetenv("LD_PRELOAD");
}

void _Exit(int status) {
  struct timespec pause = {3, 0};
  while (nanosleep(&pause, &pause) != 0) {
  }
  _exit(status);
}
