// SHA-256 through OpenSSL's EVP interface (it uses the CPU's SHA instructions).
// Files are streamed through one 1 MiB buffer; nothing is read whole.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

struct evp_md_ctx_st;

namespace sha256 {

// Size of the read buffer used for hashing files.
inline constexpr std::size_t buffer_size = 1 << 20;

// Lower-case hex SHA-256 (64 characters) of everything from the descriptor's
// current position to its end. Fails with "read: {system error}"; nothing is retried
// except reads interrupted by a signal.
Result<std::string> hash_reader(int fd);

// Lower-case hex SHA-256 of a whole regular file (never waits on a FIFO or device).
// Fails with "open {path}: {error}", "open {path}: not a regular file" or the read error.
Result<std::string> hash_file(const std::filesystem::path& path);

// Lower-case hex SHA-256 of the bytes. Cannot fail.
std::string hash_bytes(std::string_view bytes);

// An incremental hasher for data that arrives in pieces (downloads).
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  // Adds bytes.
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Lower-case hex digest of everything added; the hasher is then reset.
  std::string finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace sha256
