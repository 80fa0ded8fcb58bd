#include "platform/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "platform/codec.hpp"
#include "platform/errno_text.hpp"
#include "platform/file_io.hpp"
#include "platform/parallel.hpp"
#include "platform/unique_fd.hpp"

namespace sha256 {
namespace {

// Fetched once: the implicit fetch behind EVP_sha256() takes a lock of the
// library's method store at every init, which threads hashing side by side
// would queue on.
const EVP_MD* digest_method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// Leaves `h` reset for the next file, also when the read fails.
Result<std::string> hash_with(int fd, std::span<char> buffer, Hasher& h) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      h.finish();
      return err("read: {}", errno_text(error));
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return h.finish();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, digest_method(), nullptr);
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
  EVP_DigestInit_ex(ctx_, digest_method(), nullptr);
  return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> hash_reader(int fd) {
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  Hasher h;
  return hash_with(fd, {buffer.get(), buffer_size}, h);
}

FileHasher::FileHasher() : buffer_(new char[buffer_size]) {}

Result<std::string> FileHasher::hash_file(const std::filesystem::path& path) {
  auto fd = file_io::open_regular(path);
  if (!fd) return err("open {}: {}", path.string(), fd.error());
  if (!fd->valid()) return err("open {}: not a regular file", path.string());
  return hash_with(fd->get(), {buffer_.get(), buffer_size}, hasher_);
}

Result<std::string> hash_file(const std::filesystem::path& path) {
  return FileHasher().hash_file(path);
}

unsigned default_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

std::vector<Result<std::string>> hash_files(const std::vector<std::filesystem::path>& paths,
                                            const std::vector<std::uint64_t>& sizes, unsigned threads) {
  std::size_t n = paths.size();
  std::vector<std::optional<Result<std::string>>> done(n);
  // Largest first, so that a big file picked up last does not keep one thread
  // running alone at the end.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  if (sizes.size() == n) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  }
  std::uint64_t total = 0;
  for (auto s : sizes) total += s;
  std::size_t workers = std::min<std::size_t>(threads ? threads : default_threads(), n);
  if (!threads && sizes.size() == n) {
    // A thread is worth starting for about a MiB of work: small sets stay on
    // the calling thread, as fast as before.
    workers = std::min<std::size_t>(workers, std::max<std::uint64_t>(1, total >> 20));
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    FileHasher hasher;  // one buffer per thread: one per file being hashed
    for (std::size_t k; (k = next.fetch_add(1)) < n;) {
      std::size_t i = order[k];
      done[i].emplace(hasher.hash_file(paths[i]));
    }
  };
  parallel::run(workers ? workers - 1 : 0, work, work);
  std::vector<Result<std::string>> out;
  out.reserve(n);
  for (auto& d : done) out.push_back(std::move(*d));
  return out;
}

std::string hash_bytes(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finish();
}

}  // namespace sha256
