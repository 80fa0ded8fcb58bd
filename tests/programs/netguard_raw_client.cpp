// A raw client of the guard socket for the service's end-to-end tests: sends
// bytes the way a test asks (all at once, trickled, or a huge line) and
// prints whatever comes back until the service closes the connection.
//
//   netguard_raw_client SOCKET text TEXT        TEXT with "\n" turned into a line feed
//   netguard_raw_client SOCKET trickle MS TEXT  one byte every MS milliseconds
//   netguard_raw_client SOCKET huge BYTES       '{"op":"ping","x":"' and BYTES of 'a', no line feed
//
// Standard output: the answer bytes. Standard error: "elapsed_ms=N".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string unescape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    if (s[0] == '\\' && s[1] == 'n') {
      out += '\n';
      ++s;
    } else {
      out += *s;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: netguard_raw_client SOCKET text|trickle|huge ...\n");
    return 2;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    return 3;
  }
  auto start = std::chrono::steady_clock::now();
  std::string mode = argv[2];
  std::atomic<bool> closed{false};
  // Waits in small steps so the program can leave as soon as the service closes.
  auto pause = [&](int ms) {
    for (int waited = 0; waited < ms && !closed; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !closed;
  };
  std::thread sender([&] {
    if (mode == "text") {
      std::string t = unescape(argv[3]);
      send(fd, t.data(), t.size(), MSG_NOSIGNAL);
    } else if (mode == "trickle" && argc >= 5) {
      std::string t = unescape(argv[4]);
      for (char c : t) {
        if (!pause(std::atoi(argv[3])) || send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      }
    } else if (mode == "huge") {
      std::string head = "{\"op\":\"ping\",\"x\":\"";
      if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      long long left = std::atoll(argv[3]);
      std::string chunk(65536, 'a');
      while (left > 0) {
        size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
        ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        left -= w;
      }
    }
  });
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The service has closed: stop sending and leave.
  closed = true;
  shutdown(fd, SHUT_RDWR);
  sender.join();
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fprintf(stderr, "elapsed_ms=%lld\n", static_cast<long long>(ms));
  return 0;
}
