#include "service/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errno_text.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "service/cgroup_nft.hpp"
#include "service/server.hpp"
#include "service/units.hpp"

namespace fs = std::filesystem;

namespace cli {

// Root runs this file from a unit: it and every folder above it must be
// root's alone, or another user could swap what root executes.
Result<void> check_owned_by_root(const fs::path& exe) {
  struct stat st {};
  if (stat(exe.c_str(), &st) != 0) return err("helper: {}", errno_text(errno));
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return err("{} must be owned by root and not writable by others", exe.string());
  }
  for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
    if (stat(dir.c_str(), &st) != 0) return err("helper: {}: {}", dir.string(), errno_text(errno));
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
      return err("{} must be owned by root and not writable by others", dir.string());
    }
    if (dir == dir.parent_path()) break;
  }
  return ok_result();
}

namespace {

// Creates or truncates a unit file and writes it whole. The mode is set on the
// descriptor, so neither the caller's umask nor an older file's mode decides
// who may change what systemd runs as root. A link in its place (a masked unit
// points at /dev/null) is refused rather than written and chmod-ed through.
Result<void> write_unit(const fs::path& path, const std::string& text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!fd.valid() && errno == ELOOP) return err("unit: {} is a symbolic link", path.string());
  if (!fd.valid()) return err("unit: {}", errno_text(errno));
  auto fail = [](int e) { return err("unit: {}", errno_text(e)); };
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return err("unit: {} is not a regular file", path.string());
  if (fchmod(fd.get(), 0644) != 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fd.close() != 0) return err("unit: {}", errno_text(errno));
  return ok_result();
}

}  // namespace

Result<Mode> parse_mode(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--service") return Mode::service;
  if (args[0] == "--install-units") return Mode::install_units;
  if (args[0] == "--uninstall") return Mode::uninstall;
  return err("unknown argument {}", args[0]);
}

std::optional<std::string> check_environment(const service_config::Config& config) {
  struct stat st {};
  if (stat(config.cgroup_controllers.c_str(), &st) != 0) return "cgroup v2 is not available on this system";
  return cgroup_nft::nftables_unavailable();
}

std::optional<std::string> check_cgroup_levels(const service_config::Config& config) {
  // nft counts cgroup levels from the hierarchy's real root, and resolves the
  // tools' cgroups under this mount: the mount must show that root (cgroup
  // id 1), or the rules would match nothing (inside a cgroup namespace).
  fs::path mount = config.cgroup_root.parent_path();
  struct stat st {};
  if (stat(mount.c_str(), &st) != 0 || st.st_ino != 1)
    return fmt::format(
        "the cgroup hierarchy at {} is not the system's root (is the service inside a cgroup namespace?); "
        "apps cannot be confined here",
        mount.string());
  return std::nullopt;
}

Result<void> run_systemctl(const std::vector<std::string>& args) {
  spawn::Options o;
  o.argv = {"systemctl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  auto child = spawn::start(o);
  if (!child) return err("systemctl: {}", child.error());
  auto status = child->wait();
  if (!status) return err("systemctl: {}", status.error());
  if (!status->success()) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return err("systemctl {} failed", joined);
  }
  return ok_result();
}

bool command_exists(std::string_view name, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    struct stat st {};
    if (stat((dir / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

Result<void> install_units(const service_config::Config& config, const fs::path& exe) {
  // No environment check: installing updates needs neither cgroup v2 nor nft,
  // and without them the service answers confinement requests with the
  // check's message.
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return err("helper path: {}", ec.message());
  TRY(check_owned_by_root(resolved));
  std::string exec_path = resolved.string();
  if (!utf8::is_valid(exec_path)) return err("helper path is not UTF-8");
  TRY(units::check_exec_path(exec_path));

  TRY(write_unit(config.unit_dir / units::socket_unit_name, units::socket_unit(config.socket_path.string())));
  TRY(write_unit(config.unit_dir / units::service_unit_name, units::service_unit(exec_path)));
  TRY(run_systemctl({"daemon-reload"}));
  (void)run_systemctl({"stop", std::string(units::service_unit_name)});
  return run_systemctl({"enable", "--now", std::string(units::socket_unit_name)});
}

void uninstall(const service_config::Config& config) {
  (void)run_systemctl({"disable", "--now", std::string(units::socket_unit_name)});
  (void)run_systemctl({"stop", std::string(units::service_unit_name)});
  unlink((config.unit_dir / units::socket_unit_name).c_str());
  unlink((config.unit_dir / units::service_unit_name).c_str());
  (void)run_systemctl({"daemon-reload"});
  // Through the service's own runner rather than the nft program: the
  // package's rules helper works without nft installed.
  (void)cgroup_nft::linux_system().run_nft_script(fmt::format("delete table {}\n", cgroup_nft::kTable));
  std::error_code ec;
  for (fs::directory_iterator it(config.cgroup_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A cgroup folder goes only when empty of processes; rmdir is how cgroups are removed.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) rmdir(it->path().c_str());
  }
  rmdir(config.cgroup_root.c_str());
  unlink(config.socket_path.c_str());
}

int run(const std::vector<std::string>& args, const service_config::Config& config) {
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "tanvo-netguard: %s\n", message.c_str());
    return 1;
  };
  auto mode = parse_mode(args);
  if (!mode) return fail(mode.error());
  switch (*mode) {
    case Mode::service: {
      auto r = server::start(config);
      if (!r) return fail(r.error());
      return 0;
    }
    case Mode::install_units: {
      auto r = install_units(config, "/proc/self/exe");
      if (!r) return fail(r.error());
      return 0;
    }
    case Mode::uninstall:
      uninstall(config);
      return 0;
  }
  return 1;
}

}  // namespace cli
