// The integrity check against `openssl dgst -sha256` and `sha256sum` over the
// same files, as ratios in one run, and its scaling with the file count.
//
//   integrity_bench [total MiB, default 1024] [folder for the tree, default a temp folder]
//
// Every expected entry has mtime 0, so every file is hashed (the worst case: a
// record without times). All three read from the page cache: the tree is read
// once before timing. Each peer gets its files in batches on its command line.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "commands/integrity.hpp"
#include "platform/sha256.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs argv with standard output discarded; exits the bench when it fails.
void run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
}

// Runs the peer over all files in batches of at most 512 names.
double time_peer(std::vector<std::string> prefix, const std::vector<std::string>& files) {
  auto t = Clock::now();
  for (std::size_t i = 0; i < files.size(); i += 512) {
    auto argv = prefix;
    for (std::size_t j = i; j < files.size() && j < i + 512; ++j) argv.push_back(files[j]);
    run(argv);
  }
  return seconds_since(t);
}

struct Tree {
  std::vector<integrity::InstalledFile> expected;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
};

// A tree of `total` bytes: a quarter in large files (64 MiB), a quarter in 4 MiB
// files, a quarter in 256 KiB files, the rest in 16 KiB files, or the total split
// evenly in `count` files when count is given.
Tree make_tree(const fs::path& root, std::uint64_t total, std::size_t count) {
  Tree tree;
  std::vector<std::uint64_t> sizes;
  if (count) {
    for (std::size_t i = 0; i < count; ++i) sizes.push_back(total / count);
  } else {
    for (std::uint64_t size : {64ull << 20, 4ull << 20, 256ull << 10, 16ull << 10})
      for (std::uint64_t sum = 0; sum + size <= total / 4; sum += size) sizes.push_back(size);
  }
  std::mt19937_64 rng(42);
  std::string chunk(1 << 20, '\0');
  for (auto& c : chunk) c = static_cast<char>(rng());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string rel = "d" + std::to_string(i % 32) + "/f" + std::to_string(i) + ".dat";
    fs::create_directories((root / rel).parent_path());
    FILE* f = std::fopen((root / rel).c_str(), "wb");
    for (std::uint64_t left = sizes[i]; left;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      chunk[0] = static_cast<char>(i);  // distinct content per file
      std::fwrite(chunk.data(), 1, n, f);
      left -= n;
    }
    std::fclose(f);
    auto digest = sha256::hash_file(root / rel);  // also warms the page cache
    tree.expected.push_back({rel, *digest, sizes[i], 0});
    tree.paths.push_back((root / rel).string());
    tree.bytes += sizes[i];
  }
  return tree;
}

void compare(const char* label, const fs::path& root, const Tree& tree) {
  // Best of three for each, to keep noise out of the ratios.
  double ours = 1e9, openssl = 1e9, sha256sum = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t = Clock::now();
    auto report = integrity::verify_install(root, tree.expected);
    ours = std::min(ours, seconds_since(t));
    if (!report.intact()) {
      std::fprintf(stderr, "unexpected report: %s\n", integrity::debug_text(report).c_str());
      std::exit(1);
    }
    openssl = std::min(openssl, time_peer({"openssl", "dgst", "-sha256"}, tree.paths));
    sha256sum = std::min(sha256sum, time_peer({"sha256sum"}, tree.paths));
  }
  double mib = static_cast<double>(tree.bytes) / (1 << 20);
  std::printf(
      "%-28s %7zu files %8.0f MiB | check %7.3f s (%6.0f MiB/s) | openssl %7.3f s | sha256sum %7.3f s | "
      "check/openssl %.2f | check/sha256sum %.2f\n",
      label, tree.expected.size(), mib, ours, mib / ours, openssl, sha256sum, ours / openssl,
      ours / sha256sum);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path root = base / ("tanvo-integrity-bench-" + std::to_string(getpid()));
  fs::remove_all(root);

  Tree mixed = make_tree(root / "mixed", total, 0);
  compare("mixed sizes", root / "mixed", mixed);
  fs::remove_all(root / "mixed");

  // Scaling with the file count at a fixed total (an eighth of the mixed tree).
  for (std::size_t count : {16, 256, 4096}) {
    fs::path dir = root / ("n" + std::to_string(count));
    Tree t = make_tree(dir, total / 8, count);
    compare(("even, " + std::to_string(count) + " files").c_str(), dir, t);
    fs::remove_all(dir);
  }
  fs::remove_all(root);
  return 0;
}
