// A guard socket served by a process that is not root: binds as root, drops to
// uid/gid 65534 before listen (the peer credentials are taken then), accepts one
// connection and reports how many bytes the client sent before it closed.
//   guard_nonroot_server SOCKET   prints "listening", then "received N"
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return perror("bind"), 3;
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    return perror("drop"), 4;
  if (listen(s, 4) != 0) return perror("listen"), 5;
  printf("listening\n");
  fflush(stdout);
  int c = accept(s, nullptr, nullptr);
  if (c < 0) return perror("accept"), 6;
  long total = 0;
  char buf[4096];
  for (;;) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;  // the client must close; never wait for ever
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  printf("received %ld\n", total);
  return 0;
}
