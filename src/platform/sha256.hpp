// SHA-256 through OpenSSL's EVP interface (it uses the CPU's SHA instructions).
// Files are streamed through one 1 MiB buffer; nothing is read whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The number of threads hash_files uses when given 0: the machine's cores.
unsigned default_threads();

// hash_file of every path, on `threads` threads side by side (never more than
// there are files). 0: up to one per core, and about one per MiB of `sizes`
// (the expected sizes; they also order the work largest first). One 1 MiB
// buffer per thread. The outcomes come in the order of `paths`.
std::vector<Result<std::string>> hash_files(const std::vector<std::filesystem::path>& paths,
                                            const std::vector<std::uint64_t>& sizes = {},
                                            unsigned threads = 0);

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

// Hashes one file after another through one buffer and one digest state:
// what a thread that hashes many files keeps.
class FileHasher {
 public:
  FileHasher();
  // As sha256::hash_file.
  Result<std::string> hash_file(const std::filesystem::path& path);

 private:
  std::unique_ptr<char[]> buffer_;
  Hasher hasher_;
};

}  // namespace sha256
