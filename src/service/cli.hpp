// Command line of tanvo-netguard: service mode, installing and removing the
// systemd units, and the small system helpers other service modules use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "service/config.hpp"

namespace cli {

enum class Mode { service, install_units, uninstall };

// The mode named by the first argument after the program (none: service);
// later arguments are ignored. Fails with "unknown argument {}".
Result<Mode> parse_mode(const std::vector<std::string>& args);

// Runs the whole command line; returns the exit status. Failures are written
// to standard error as "tanvo-netguard: {message}".
int run(const std::vector<std::string>& args, const service_config::Config& config);

// Nothing when cgroup v2 is mounted and nftables rules can be changed
// (cgroup_nft::nftables_unavailable); otherwise "cgroup v2 is not available
// on this system" or the text of nftables_unavailable.
std::optional<std::string> check_environment(const service_config::Config& config);

// Nothing when the cgroup mount above the service's cgroup folder is the
// hierarchy's real root, which nft's cgroup levels count from; otherwise the
// text that apply and remove are answered with.
std::optional<std::string> check_cgroup_levels(const service_config::Config& config);

// Runs systemctl (from PATH) with inherited standard streams. Fails with
// "systemctl: {}" when it cannot run, "systemctl {args} failed" on a non-zero exit.
Result<void> run_systemctl(const std::vector<std::string>& args);

// Nothing when `exe` and every folder above it are owned by root and writable
// by no one else; otherwise "{} must be owned by root and not writable by
// others" with the first path that is not, or "helper: {}" when one cannot be examined.
Result<void> check_owned_by_root(const std::filesystem::path& exe);

// True when a regular file (links followed) named `name` lies in one of `dirs`.
bool command_exists(std::string_view name, const std::vector<std::filesystem::path>& dirs);

// "--install-units" for the executable at `exe` (the running one in production),
// whether or not this machine can confine apps.
Result<void> install_units(const service_config::Config& config, const std::filesystem::path& exe);

// "--uninstall": every step runs and every failure is ignored.
void uninstall(const service_config::Config& config);

}  // namespace cli
