// SPDX-License-Identifier: GPL-2.0-only
//
// tanvo-netguard-nft: the guard service's rules helper. It keeps one nftables
// context for as long as the service keeps it running, and runs every script
// the service sends as one transaction, so a rule change costs neither a
// process nor a new netlink socket (whose release waits for the kernel's
// clean-up of the last transaction).
//
// This program is free software; you can redistribute it and/or modify it
// under the terms of the GNU General Public License version 2 as published by
// the Free Software Foundation. It is a program of its own because the
// nftables library is licensed that way and the service is not: the two speak
// only through the pipes below, as the service spoke to nft before.
//
// On standard input, each request: the script's length (4 bytes, host order)
// and the script. On standard output, once at start and then for each
// request: a status (4 bytes, 0 for success), a text's length (4 bytes) and
// the text (empty on success; the library's error output otherwise). It ends
// at the end of its input. Standard error is not used.
//
// Each script is read by the library as the file /dev/stdin, which is then a
// memory file holding it: the error output is then what `nft -f -` prints for
// the same script (the place "/dev/stdin:3:12-15" and the line it names).
//
// It includes nothing of the service's own code, only the C library and the
// nftables library's header.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <nftables/libnftables.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// A script larger than this is refused; the service's largest (every tool
// put back at once) stays far below it.
constexpr uint32_t kMaxScript = 64u << 20;

bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Where the answers go: standard output at first, then a copy of it, so that
// nothing the library might print itself can come between them.
int answers = 1;

bool answer(uint32_t status, const std::string& text) {
  uint32_t head[2] = {status, static_cast<uint32_t>(text.size())};
  return write_all(answers, head, sizeof head) && write_all(answers, text.data(), text.size());
}

// Puts the script on standard input as a memory file read from its start.
bool script_on_stdin(const std::string& script) {
  int fd = ::memfd_create("nft-script", MFD_CLOEXEC);
  if (fd < 0) return false;
  bool ok =
      write_all(fd, script.data(), script.size()) && ::lseek(fd, 0, SEEK_SET) == 0 && ::dup2(fd, 0) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  // The library ends the whole process when it cannot open its netlink
  // socket; trying first lets the service hear why instead.
  int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (probe < 0) {
    answer(1, std::string("netlink: ") + strerror(errno));
    return 1;
  }
  ::close(probe);
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (ctx == nullptr) {
    answer(1, "no nftables context");
    return 1;
  }
  // The scripts include no file: no include path may lead anywhere.
  nft_ctx_clear_include_paths(ctx);
  if (nft_ctx_buffer_output(ctx) != 0 || nft_ctx_buffer_error(ctx) != 0) {
    answer(1, "no nftables output buffer");
    return 1;
  }
  // Requests and answers go through copies of the two pipes; standard input
  // holds each script in turn, standard output leads nowhere.
  const int requests = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (requests < 0 || out < 0 || null < 0 || ::dup2(null, 1) != 1) {
    answer(1, std::string("descriptors: ") + strerror(errno));
    return 1;
  }
  ::close(null);
  answers = out;
  if (!answer(0, "")) return 1;
  for (;;) {
    uint32_t size = 0;
    if (!read_all(requests, &size, sizeof size)) break;
    if (size > kMaxScript) {
      answer(1, "the script is too long");
      break;
    }
    std::string script(size, '\0');
    if (!read_all(requests, script.data(), size)) break;
    if (!script_on_stdin(script)) {
      if (!answer(1, std::string("memfd: ") + strerror(errno))) break;
      continue;
    }
    int failed = nft_run_cmd_from_filename(ctx, "/dev/stdin");
    // Reading both buffers empties them for the next script; what a script
    // prints on success (nothing, for the service's scripts) is dropped.
    std::string errors = nft_ctx_get_error_buffer(ctx);
    (void)nft_ctx_get_output_buffer(ctx);
    if (!answer(failed ? 1 : 0, failed ? errors : std::string())) break;
  }
  nft_ctx_free(ctx);
  return 0;
}
