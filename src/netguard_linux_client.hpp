// The launcher's client of the network guard service, and the gate.
//
// Every exchange is one connection to the service's socket: the client goes on
// only when the peer is root, writes one JSON line and reads the answer until
// the service closes (at most 64 KiB). All operations block the calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netguard.hpp"
#include "package_update.hpp"
#include "platform/result.hpp"
#include "trusted.hpp"

namespace netguard_linux_client {

// The service's socket (created by its systemd socket unit).
inline constexpr std::string_view socket_path = "/run/tanvo-netguard.sock";
// Its presence means cgroup v2 is mounted where the service expects it.
inline constexpr std::string_view cgroup_controllers_path = "/sys/fs/cgroup/cgroup.controllers";
// The folder the service makes every tool's confinement cgroup in.
inline constexpr std::string_view confinement_root_path = "/sys/fs/cgroup/tanvo-netguard";
// Where the copy form installs the helper as root.
inline constexpr std::string_view installed_helper_path = "/usr/local/lib/tanvo/tanvo-netguard";

// Time limits of the exchanges, in seconds.
inline constexpr std::uint64_t ping_timeout = 3;
inline constexpr std::uint64_t apply_timeout = 60;
inline constexpr std::uint64_t remove_timeout = 30;
inline constexpr std::uint64_t install_update_timeout = package_update::install_update_wait.count();

// Most answer bytes read; reading stops there as if the stream had ended.
inline constexpr std::size_t max_answer_bytes = 65536;

// Set by the first `protect` of the run that finds the service not ready, so
// that the automatic set-up (and its password prompt) happens at most once per
// run. Nothing resets it.
extern std::atomic<bool> ASKED;

// --- the exchange -------------------------------------------------------------------

// One request on "/run/tanvo-netguard.sock" with connect, read and write time
// limits of `timeout_secs` each. Errors: "network guard: {system error}" for connect, write and
// read failures (a time limit running out included), "network guard: the socket
// is not served by root" before any byte is sent, the bare system error when a
// time limit cannot be set, and "network guard: {reader's text}" for an answer
// that is not valid UTF-8 or not exactly one message of the answer type.
Result<netguard::GuardResponse> request(const netguard::GuardRequest& message, std::uint64_t timeout_secs);
Result<package_update::UpdateResponse> request(const package_update::UpdateRequest& message,
                                               std::uint64_t timeout_secs);

// The same exchange on another socket (tests use a socket of their own).
Result<netguard::GuardResponse> request_at(const std::string& socket, const netguard::GuardRequest& message,
                                           std::uint64_t timeout_secs);
Result<package_update::UpdateResponse> request_at(const std::string& socket,
                                                  const package_update::UpdateRequest& message,
                                                  std::uint64_t timeout_secs);

// True only when "ping" is answered with "pong" and version `netguard::service_version` within 3 s.
// Logs nothing.
bool ready();
bool ready_at(const std::string& socket);

// --- set-up ----------------------------------------------------------------------

// The text between single quotes, each ' inside written as '\''. "" gives ''.
std::string sh_quote(std::string_view text);

// What set-up touches; `set_up` fills it with the real values.
struct SetUpPaths {
  std::filesystem::path helper;          // tanvo-netguard beside the launcher's executable
  std::filesystem::path installed_copy;  // the copy form's root-owned target
  std::filesystem::path temp_dir;        // parent of the private staging folder
  std::string socket;                    // where the readiness wait pings
};

// Installs and starts the guard service through "pkexec /bin/sh -c {script}",
// then waits until it answers (20 pings, 250 ms apart). The staging folder of
// the copy form is removed once the privileged run has ended. Errors: "the network
// guard helper is missing", "helper: {system error}", "helper: no private temp
// folder", "pkexec: {system error}", "declined" (pkexec or the shell ended with
// 126 or 127), "network guard setup failed ({exit status})", "network guard did
// not start".
Result<void> set_up();
Result<void> set_up_with(const SetUpPaths& paths);

// The root script for a helper, and the private staging folder it reads from.
struct SetUpScript {
  std::string text;
  std::filesystem::path staging;  // empty in the direct form; the caller removes it
};

// The root script for a helper: "{helper} --install-units" when the helper and
// every folder above it are root-owned and writable only by their owner (and the
// helper is executable). Otherwise stages a private copy; the script copies it
// without following links into a folder only root may enter beside the
// installed copy, checks its SHA-256 against the bytes read here, and only then
// moves it into place and runs it. Errors as for set_up.
Result<SetUpScript> set_up_script(const SetUpPaths& paths);

// --- client operations -------------------------------------------------------

// What `protect` touches; the defaults are the real ones.
struct ProtectEnv {
  std::string socket{socket_path};
  std::filesystem::path cgroup_controllers{cgroup_controllers_path};
  std::filesystem::path cgroup_root{confinement_root_path};
  std::function<Result<void>()> set_up = [] { return netguard_linux_client::set_up(); };
  std::atomic<bool>* asked = &ASKED;
};

// Asks the guard to confine the tool in `tool_dir` (the gate process `pid`, or
// only its rules when none); `proxy_port` is the tool's own local proxy, the
// one loopback port it may reach. Never fails: the outcome says why there is
// no confinement. Runs the set-up at most once per run when the service is not ready.
netguard::Protection protect(const std::filesystem::path& tool_dir, const trusted::SignedRecord& record,
                             const trusted::NetworkPolicy& policy, std::optional<std::uint32_t> pid,
                             std::optional<std::uint16_t> proxy_port = std::nullopt);
netguard::Protection protect_with(const ProtectEnv& env, const std::filesystem::path& tool_dir,
                                  const trusted::SignedRecord& record, const trusted::NetworkPolicy& policy,
                                  std::optional<std::uint32_t> pid,
                                  std::optional<std::uint16_t> proxy_port = std::nullopt);

// The id of the cgroup the guard confines the tool in `tool_dir` in: the inode
// number of its folder below `cgroup_root`, named as the service names it (the
// first 16 hex digits of the SHA-256 of the canonical folder path). None when
// the folder cannot be looked up.
std::optional<std::uint64_t> confinement_cgroup_id(const std::filesystem::path& tool_dir,
                                                   const std::filesystem::path& cgroup_root);

// Asks the guard to release the tool; the answer is only logged.
void unprotect(const std::filesystem::path& tool_dir);
void unprotect_at(const std::string& socket, const std::filesystem::path& tool_dir);

// What the service made of a launcher package handed to it. Only `unreachable`
// (no service, or one too old to answer the ping) leaves the caller free to
// install another way; a refusal or a broken exchange is the answer.
struct UpdateHandOff {
  enum class Outcome { unreachable, failed, refused, started };
  Outcome outcome = Outcome::unreachable;
  // started: the version it started installing; unreachable: "network guard
  // service is not available"; refused: the service's message unchanged;
  // failed: the exchange's text.
  std::string text;
};
UpdateHandOff install_update_at(const std::string& socket, const std::filesystem::path& path,
                                const std::string& signature, package_update::PackageKind kind);

// --- gate ------------------------------------------------------------------------

// Gate mode. Returns nothing when `argv` is no gate command line (the caller
// starts the application as usual). Otherwise waits for one byte on standard
// input: with it, replaces the process with the program (the file open at the
// descriptor that the command line names, when it names one) and does not return
// (127 after "tanvo-launcher: could not start {}: {}" on standard error when
// that fails); without it (end of input or a read error), returns 1.
std::optional<int> run_gate(const std::vector<std::string>& argv);

}  // namespace netguard_linux_client
