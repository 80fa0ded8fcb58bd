// Connection probe for the confinement tests: stands in for a tool behind its
// gate and reports which destinations it can reach.
//
//   confine_probe [--wait] [--fork] [--grandchild] [--hold] PROBE...
//     --wait        read one byte from standard input first (the gate's go byte); end of input: exit 1
//     --fork        run the probes in a child process (what a tool starts later)
//     --grandchild  start a child that sleeps, print "child <pid>", run nothing else until --hold ends
//     --hold        after the probes, read standard input until its end
//     --orphan      start a child that runs the probes once it gets SIGUSR1, print "child <pid>",
//                   then read standard input until its end and exit without the child
//   PROBE: tcp:ADDR:PORT ([v6]:PORT for IPv6), dns:SERVER:NAME (one A question to SERVER port 53;
//          ok for an answer with an address), connect:PROXYPORT:HOST:PORT (a CONNECT request to the
//          proxy on 127.0.0.1:PROXYPORT; ok for a 200 answer)
//
// One line per probe on standard output: "<probe> ok" or "<probe> fail <reason>".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool sockaddr_of(const std::string& host, int port, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof sa);
  std::string h = host;
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

std::string tcp_probe(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return "fail bad target";
  sockaddr_storage sa;
  socklen_t len;
  if (!sockaddr_of(target.substr(0, colon), std::stoi(target.substr(colon + 1)), sa, len))
    return "fail bad address";
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("fail ") + std::strerror(errno);
  std::string result = "ok";
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS) {
      result = std::string("fail ") + std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 3000) != 1) {
        result = "fail timeout";
      } else {
        int e = 0;
        socklen_t el = sizeof e;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &el);
        if (e) result = std::string("fail ") + std::strerror(e);
      }
    }
  }
  close(fd);
  return result;
}

std::string dns_probe(const std::string& spec) {
  auto colon = spec.rfind(':');
  if (colon == std::string::npos) return "fail bad target";
  std::string server = spec.substr(0, colon), name = spec.substr(colon + 1);
  sockaddr_storage sa;
  socklen_t len;
  if (!sockaddr_of(server, 53, sa, len)) return "fail bad address";
  std::vector<unsigned char> q = {0x4a, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    q.push_back(static_cast<unsigned char>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  int fd = socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("fail ") + std::strerror(errno);
  std::string result = "fail timeout";
  if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    result = std::string("fail ") + std::strerror(errno);
  } else {
    pollfd p{fd, POLLIN, 0};
    unsigned char buf[512];
    if (poll(&p, 1, 3000) == 1) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 12 && buf[0] == 0x4a && buf[1] == 0x17 && (buf[3] & 0x0F) != 0)
        result = "fail rcode " + std::to_string(buf[3] & 0x0F);
      else if (n >= 12 && buf[0] == 0x4a && buf[1] == 0x17 && (buf[6] || buf[7]))
        result = "ok";
      else if (n >= 12 && buf[0] == 0x4a && buf[1] == 0x17)
        result = "fail no address";
      else if (n < 0)
        result = std::string("fail ") + std::strerror(errno);
      else
        result = "fail bad answer";
    }
  }
  close(fd);
  return result;
}

std::string connect_probe(const std::string& spec) {
  auto colon = spec.find(':');
  if (colon == std::string::npos) return "fail bad target";
  sockaddr_storage sa;
  socklen_t len;
  if (!sockaddr_of("127.0.0.1", std::stoi(spec.substr(0, colon)), sa, len)) return "fail bad address";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    std::string r = std::string("fail proxy ") + std::strerror(errno);
    if (fd >= 0) close(fd);
    return r;
  }
  std::string req = "CONNECT " + spec.substr(colon + 1) + " HTTP/1.1\r\n\r\n";
  std::string got;
  if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    while (got.find("\r\n") == std::string::npos && poll(&p, 1, 20000) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  std::string line = got.substr(0, got.find("\r\n"));
  if (line.rfind("HTTP/1.1 200", 0) == 0) return "ok";
  return "fail " + (line.empty() ? std::string("no answer") : line);
}

void run_probes(const std::vector<std::string>& probes) {
  for (const auto& p : probes) {
    std::string r;
    if (p.rfind("tcp:", 0) == 0)
      r = tcp_probe(p.substr(4));
    else if (p.rfind("dns:", 0) == 0)
      r = dns_probe(p.substr(4));
    else if (p.rfind("connect:", 0) == 0)
      r = connect_probe(p.substr(8));
    else
      r = "fail unknown probe";
    std::printf("%s %s\n", p.c_str(), r.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool wait = false, fork_first = false, grandchild = false, hold = false, orphan = false;
  std::vector<std::string> probes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--wait")
      wait = true;
    else if (a == "--fork")
      fork_first = true;
    else if (a == "--grandchild")
      grandchild = true;
    else if (a == "--hold")
      hold = true;
    else if (a == "--orphan")
      orphan = true;
    else
      probes.push_back(a);
  }
  if (wait) {
    char b;
    if (read(0, &b, 1) != 1) return 1;
  }
  if (orphan) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    pid_t c = fork();
    if (c == 0) {
      int sig;
      sigwait(&usr1, &sig);
      run_probes(probes);
      _exit(0);
    }
    std::printf("child %d\n", static_cast<int>(c));
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  pid_t sleeper = -1;
  if (grandchild) {
    sleeper = fork();
    if (sleeper == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    std::printf("child %d\n", static_cast<int>(sleeper));
    std::fflush(stdout);
  }
  if (fork_first) {
    pid_t c = fork();
    if (c == 0) {
      run_probes(probes);
      _exit(0);
    }
    int st;
    waitpid(c, &st, 0);
  } else {
    run_probes(probes);
  }
  if (hold) {
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
  }
  if (sleeper > 0) {
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
  }
  return 0;
}
