// Child side of the spawner tests: reports what the child was started with.
//   spawn_probe fds        open descriptor numbers, one a line
//   spawn_probe signals    blocked signal numbers, then "ignored:" and ignored ones
//   spawn_probe cwd        working folder
//   spawn_probe env        environment entries, one a line
//   spawn_probe exit N     exits with status N
//   spawn_probe kill N     raises signal N
//   spawn_probe cat        copies stdin to stdout
//   spawn_probe both OUT ERR   writes OUT to stdout and ERR to stderr
//   spawn_probe big N      writes N bytes to stderr, then N to stdout
//   spawn_probe sleep MS
//   spawn_probe args A...  its arguments after "args", one a line
//   spawn_probe argv0      the name it was started under (argv[0])
//   spawn_probe fail N ERR writes ERR to stderr and exits with N
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string what = argv[1];
  if (what == "fds") {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 3;
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (atoi(e->d_name) == self) continue;
      printf("%s\n", e->d_name);
    }
    closedir(d);
    return 0;
  }
  if (what == "signals") {
    sigset_t cur;
    sigprocmask(SIG_BLOCK, nullptr, &cur);
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&cur, s) == 1) printf("%d\n", s);
    printf("ignored:\n");
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction sa;
      if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) printf("%d\n", s);
    }
    return 0;
  }
  if (what == "cwd") {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 3;
    printf("%s\n", buf);
    return 0;
  }
  if (what == "env") {
    for (char** e = environ; *e; ++e) printf("%s\n", *e);
    return 0;
  }
  if (what == "exit" && argc > 2) return atoi(argv[2]);
  if (what == "kill" && argc > 2) {
    signal(atoi(argv[2]), SIG_DFL);
    raise(atoi(argv[2]));
    return 0;
  }
  if (what == "cat") {
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) fwrite(buf, 1, static_cast<size_t>(n), stdout);
    return 0;
  }
  if (what == "both" && argc > 3) {
    fputs(argv[2], stdout);
    fputs(argv[3], stderr);
    return 0;
  }
  if (what == "big" && argc > 2) {
    long n = atol(argv[2]);
    // stderr first: a parent that reads stdout to its end before stderr would hang.
    std::string echunk(n, 'e');
    fwrite(echunk.data(), 1, echunk.size(), stderr);
    fflush(stderr);
    std::string chunk(n, 'o');
    fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  if (what == "fail" && argc > 3) {
    fputs(argv[3], stderr);
    return atoi(argv[2]);
  }
  if (what == "argv0") {
    printf("%s\n", argv[0]);
    return 0;
  }
  if (what == "args") {
    for (int i = 2; i < argc; ++i) printf("%s\n", argv[i]);
    return 0;
  }
  if (what == "sleep" && argc > 2) {
    usleep(static_cast<useconds_t>(atol(argv[2])) * 1000);
    return 0;
  }
  return 2;
}
