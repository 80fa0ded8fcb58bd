// How the service's nftables scripts reach the kernel. Each script is one
// transaction: all of it takes effect or none.
//
// The service keeps one rules helper (tanvo-netguard-nft, beside its own
// executable) running for its life: the helper holds one nftables context, so
// a rule change costs a pipe round trip instead of a process and a netlink
// socket. The nftables library is GPL-2.0-only, which the service's licence
// is not: the service does not link it, the helper is a program of its own
// under that licence, and the two speak only through pipes. Where there is no
// usable helper (a copy of the service installed alone), every script is one
// `nft -f -` run, as the helper's library and the nft program read scripts the
// same way.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/spawn.hpp"

namespace nft_runner {

// File name of the rules helper, which lies beside the service's executable.
inline constexpr const char* kHelperName = "tanvo-netguard-nft";

// One `nft -f -` run (nft from the search path) with the script on standard
// input. "nft: {stderr}" on failure.
Result<void> run_command(const std::string& script);

// Runs scripts through the helper program at `helper`, kept running between
// scripts and started again when it has ended; through `run_command` when
// `helper` is empty, or is not a regular file that root alone can change in a
// folder chain that root alone can change (the service runs it as root), or
// cannot be run at all (it is no program here, or ends without answering). Safe to use from several threads;
// one script runs at a time. The helper runs in the network namespace it was started in.
class Runner {
 public:
  explicit Runner(std::filesystem::path helper);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs one script as one transaction. "nft: {error output}" when it fails,
  // "nft: {reason}" when the helper ended or could not make its nftables
  // context (the kernel refused it).
  Result<void> run(const std::string& script);
  // Nothing when scripts can run: the helper made its context, or without a
  // helper `nft --version` runs. Otherwise "nftables is not available on this
  // system ({reason})" or "nftables (nft) is not installed".
  std::optional<std::string> unavailable();
  // True while scripts go to the helper rather than to nft runs.
  bool uses_helper();

 private:
  // The helper, started when none runs. False when there is no usable
  // helper (scripts go to nft runs); the helper's reason when it could not
  // make its context.
  Result<bool> helper_locked();
  void stop_locked();
  Result<void> exchange_locked(const std::string& script);

  std::mutex mutex_;
  std::filesystem::path helper_;
  bool usable_ = false;
  spawn::Child child_;
};

}  // namespace nft_runner
