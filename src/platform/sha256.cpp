#include "platform/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/codec.hpp"

namespace sha256 {

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
Hasher::~Hasher() {
  EVP_MD_CTX_free(ctx_);
}

void Hasher::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(ctx_, data, size);
}
void Hasher::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

std::string Hasher::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> hash_reader(int fd) {
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  Hasher h;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("read: {}", std::strerror(errno));
    }
    if (n == 0) break;
    h.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return h.finish();
}

Result<std::string> hash_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in its place cannot stall the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err("open {}: {}", path.string(), std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("open {}: not a regular file", path.string());
  }
  auto r = hash_reader(fd);
  ::close(fd);
  return r;
}

std::string hash_bytes(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

}  // namespace sha256
