// The integrity check against `openssl dgst -sha256` and `sha256sum` over the
// same files, as ratios in one run, for two shapes of tree and its scaling with
// the file count.
//
//   integrity_bench [total MiB, default 1024] [folder for the trees, default a temp folder]
//                   [--rounds N, default 5]
//
// Shapes: mixed sizes (at 1 GiB 17,476 files, from 64 MiB down to 16 KiB), the
// same total in 16 KiB files (65,536 at 1 GiB), then an eighth of the total in
// 16, 256 and 4096 even files. Every expected entry has mtime 0, so every file
// is hashed (the worst case: a record without times). All read from a warm page
// cache: each tree is read once before timing. Each round times the check and
// then each peer, one after the other, so that the machine's drift meets them
// alike; the figures are medians over the rounds, each ratio the median of the
// rounds' ratios. The peers get their files on their command lines in batches
// of at most 128 KiB of names, as xargs makes them: `openssl` and `sha256sum`
// one process after the other, and `openssl ×N` on as many processes at once as
// the check uses threads (one per core), the files dealt out by size.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/integrity.hpp"
#include "platform/sha256.hpp"
#include "platform/spawn.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBatchBytes = 128 << 10;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs argv with standard output discarded; exits the bench when it fails.
void run(const std::vector<std::string>& argv) {
  spawn::Options o;
  o.argv = argv;
  o.search_path = true;
  o.out = spawn::Stdio::null;
  auto child = spawn::start(o);
  auto status = child ? child->wait() : Result<spawn::ExitStatus>(Err{child.error()});
  if (!status || !status->success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 status ? status->describe().c_str() : status.error().c_str());
    std::exit(1);
  }
}

// Runs the peer over the files, one process after the other, each given at most
// kBatchBytes of names.
void run_batches(const std::vector<std::string>& prefix, const std::vector<const std::string*>& files) {
  for (std::size_t i = 0; i < files.size();) {
    auto argv = prefix;
    for (std::size_t bytes = 0; i < files.size() && (bytes == 0 || bytes + files[i]->size() < kBatchBytes);
         ++i) {
      bytes += files[i]->size() + 1;
      argv.push_back(*files[i]);
    }
    run(argv);
  }
}

struct Tree {
  std::vector<integrity::InstalledFile> expected;
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  // paths dealt out over `slots` lists of about equal bytes, largest files first.
  std::vector<std::vector<const std::string*>> dealt(std::size_t slots) const {
    std::vector<std::size_t> order(paths.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return expected[a].size_bytes > expected[b].size_bytes;
    });
    std::vector<std::vector<const std::string*>> out(slots);
    std::vector<std::uint64_t> load(slots, 0);
    for (std::size_t i : order) {
      std::size_t s = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
      out[s].push_back(&paths[i]);
      load[s] += expected[i].size_bytes;
    }
    return out;
  }
};

double time_serial(const std::vector<std::string>& prefix, const Tree& tree) {
  auto lists = tree.dealt(1);
  auto t = Clock::now();
  run_batches(prefix, lists[0]);
  return seconds_since(t);
}

double time_side_by_side(const std::vector<std::string>& prefix, const Tree& tree, std::size_t processes) {
  auto lists = tree.dealt(processes);
  auto t = Clock::now();
  std::vector<std::thread> slots;
  for (const auto& list : lists) slots.emplace_back([&] { run_batches(prefix, list); });
  for (auto& s : slots) s.join();
  return seconds_since(t);
}

// Files of the given sizes under root, spread over 32 folders.
Tree make_tree(const fs::path& root, const std::vector<std::uint64_t>& sizes) {
  Tree tree;
  std::mt19937_64 rng(42);
  std::string chunk(1 << 20, '\0');
  for (auto& c : chunk) c = static_cast<char>(rng());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string rel = "d" + std::to_string(i % 32) + "/f" + std::to_string(i) + ".dat";
    fs::create_directories((root / rel).parent_path());
    FILE* f = std::fopen((root / rel).c_str(), "wb");
    for (std::uint64_t left = sizes[i]; left;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      std::memcpy(chunk.data(), &i, sizeof i);  // distinct content per file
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

// A quarter of the total in 64 MiB files, a quarter in 4 MiB, a quarter in 256 KiB, the rest in 16 KiB.
std::vector<std::uint64_t> mixed_sizes(std::uint64_t total) {
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t size : {64ull << 20, 4ull << 20, 256ull << 10, 16ull << 10})
    for (std::uint64_t sum = 0; sum + size <= total / 4; sum += size) sizes.push_back(size);
  return sizes;
}

std::vector<std::uint64_t> even_sizes(std::uint64_t total, std::size_t count) {
  return std::vector<std::uint64_t>(count, total / count);
}

void compare(const std::string& label, const fs::path& root, const Tree& tree, int rounds) {
  std::size_t cores = sha256::default_threads();
  const std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  std::vector<double> ours, ssl, ssl_n, sum, r_ssl, r_ssl_n, r_sum;
  for (int round = 0; round < rounds; ++round) {
    auto t = Clock::now();
    auto report = integrity::verify_install(root, tree.expected);
    double check = seconds_since(t);
    if (!report.intact()) {
      std::fprintf(stderr, "unexpected report: %s\n", integrity::debug_text(report).c_str());
      std::exit(1);
    }
    ours.push_back(check);
    ssl.push_back(time_serial(openssl, tree));
    ssl_n.push_back(time_side_by_side(openssl, tree, cores));
    sum.push_back(time_serial({"sha256sum"}, tree));
    r_ssl.push_back(check / ssl.back());
    r_ssl_n.push_back(check / ssl_n.back());
    r_sum.push_back(check / sum.back());
  }
  double mib = static_cast<double>(tree.bytes) / (1 << 20);
  double check = median(ours);
  std::printf(
      "%-22s %6zu files %5.0f MiB | check %6.3f s (%5.0f MiB/s) | openssl %6.3f s | openssl x%zu %6.3f s | "
      "sha256sum %6.3f s | check/openssl %.2f | check/openssl x%zu %.2f | check/sha256sum %.2f\n",
      label.c_str(), tree.expected.size(), mib, check, mib / check, median(ssl), cores, median(ssl_n),
      median(sum), median(r_ssl), cores, median(r_ssl_n), median(r_sum));
  std::fflush(stdout);
}

void shape(const std::string& label, const fs::path& dir, const std::vector<std::uint64_t>& sizes,
           int rounds) {
  Tree t = make_tree(dir, sizes);
  compare(label, dir, t, rounds);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  std::uint64_t total = (positional.size() > 0 ? std::strtoull(positional[0].c_str(), nullptr, 10) : 1024)
                        << 20;
  fs::path base = positional.size() > 1 ? fs::path(positional[1]) : fs::temp_directory_path();
  fs::path root = base / ("tanvo-integrity-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  std::printf("median of %d rounds; the check on %u threads\n", rounds, sha256::default_threads());

  shape("mixed sizes", root / "mixed", mixed_sizes(total), rounds);
  shape("16 KiB files", root / "small", even_sizes(total, static_cast<std::size_t>(total >> 14)), rounds);
  // Scaling with the file count at a fixed total (an eighth of the mixed tree).
  for (std::size_t count : {16, 256, 4096})
    shape("even, " + std::to_string(count) + " files", root / ("n" + std::to_string(count)),
          even_sizes(total / 8, count), rounds);
  fs::remove_all(root);
  return 0;
}
