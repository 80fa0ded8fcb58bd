#include "commands/launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "commands/install.hpp"
#include "commands/launch_plan.hpp"
#include "netguard_linux.hpp"
#include "platform/logger.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "proxy.hpp"

namespace launch {

Running RUNNING;

namespace {

namespace fs = std::filesystem;
using netguard::Protection;

constexpr std::string_view kTarget = "launcher_lib::commands::launch";

constexpr std::string_view kJavaMissing =
    "Java nicht gefunden. Bitte Java installieren (z.B. Adoptium Temurin: https://adoptium.net/) und den "
    "Launcher neu starten.";

// Why the system refused to start a tool: a fixed name for the log line
// ("kind=NotFound") and a short text, which the error of a failed direct JAR
// start shows. Names and texts stay as they are: people reading the logs
// search for them.
struct ErrorKind {
  std::string_view name;
  std::string_view text;
};

ErrorKind error_kind(int os_error) {
  switch (os_error) {
    case ENOENT:
      return {"NotFound", "entity not found"};
    case EACCES:
    case EPERM:
      return {"PermissionDenied", "permission denied"};
    case ENOTDIR:
      return {"NotADirectory", "not a directory"};
    case EISDIR:
      return {"IsADirectory", "is a directory"};
    case ETXTBSY:
      return {"ExecutableFileBusy", "executable file busy"};
    case ELOOP:
      return {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"};
    case E2BIG:
      return {"ArgumentListTooLong", "argument list too long"};
    case ENOMEM:
      return {"OutOfMemory", "out of memory"};
    case ENAMETOOLONG:
      return {"InvalidFilename", "invalid filename"};
    default:
      return {"Uncategorized", "uncategorized error"};
  }
}

// Sets NAME=value in an environment list, replacing an earlier entry of that name.
void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string prefix = std::string(name) + "=";
  std::string entry = prefix + std::string(value);
  for (auto& e : env) {
    if (e.rfind(prefix, 0) == 0) {
      e = entry;
      return;
    }
  }
  env.push_back(std::move(entry));
}

// The tool's command before it is started: the program and its arguments
// (never the gate's), its environment and folder. The entry file itself is
// started from the descriptor it was hashed through, never looked up again by
// its path, into which anything may have been renamed since.
struct ToolCommand {
  std::string program;  // "java", or the entry's path as the tool sees it
  std::vector<std::string> args;
  // Started through "java", which is looked up on PATH and reads the entry at passed_fd_path.
  bool jar = false;
  std::vector<std::string> env;
  std::optional<fs::path> cwd;
};

void hand_off_env(ToolCommand& cmd, const std::string& age) {
  set_var(cmd.env, "TANVO_AGE_SIGNAL", age);
}

void route_through_proxy(ToolCommand& cmd, std::uint16_t port, const std::string& entry_text) {
  for (const auto& [name, value] : proxy::proxy_env(port)) set_var(cmd.env, name, value);
  if (proxy::is_electron_app(fs::path(entry_text)))
    cmd.args.push_back(fmt::format("--proxy-server=http://127.0.0.1:{}", port));
}

// Writes the gate's go byte; a gate that has gone away must not end us with SIGPIPE.
void release_gate(UniqueFd fd) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n;
  do {
    n = write(fd.get(), "1", 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);  // drop the SIGPIPE this write raised
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// An exit code as the log lines write it: "Some(3)", or "None" when there is none.
std::string some_or_none(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : "None";
}

void refresh_protection(const netguard_linux_client::ProtectEnv& guard, const std::string& slug,
                        const fs::path& dir, const trusted::SignedRecord& record,
                        const trusted::NetworkPolicy& policy, std::optional<std::uint16_t> proxy_port) {
  auto outcome = netguard_linux_client::protect_with(guard, dir, record, policy, std::nullopt, proxy_port);
  logger::info(kTarget, "launch_tool netguard refresh slug={} result={}", slug, netguard::debug(outcome));
}

void watch_tool_exit(Emit emit, std::string tool_id, spawn::Child child,
                     std::shared_ptr<std::atomic<bool>> running,
                     std::optional<proxy::ProxyHandle> proxy_handle, std::uint32_t pid) {
  auto started = std::chrono::steady_clock::now();
  auto status = child.wait();
  std::optional<int> exit_code;
  if (status && status->code) exit_code = *status->code;
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto playtime_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  running->store(false);
  {
    std::lock_guard lock(RUNNING.mutex);
    RUNNING.tools.erase(tool_id);
  }
  if (proxy_handle) {
    auto attempts = proxy_handle->attempts->snapshot();
    std::size_t blocked = 0;
    for (const auto& a : attempts) blocked += a.blocked ? 1 : 0;
    logger::info(kTarget, "launch_tool network tool_id={} connections={} blocked={}", tool_id,
                 attempts.size(), blocked);
    proxy_handle.reset();  // stops the proxy
  }
  if (playtime_ms >= 2000 || exit_code == 0) {
    logger::info(kTarget, "launch_tool exit tool_id={} pid={} exit_code={} playtime_ms={}", tool_id, pid,
                 some_or_none(exit_code), playtime_ms);
  } else {
    logger::warn(kTarget, "launch_tool early_crash tool_id={} pid={} exit_code={} playtime_ms={}", tool_id,
                 pid, some_or_none(exit_code), playtime_ms);
  }
  if (emit) emit("launch://exit", exit_event(tool_id, pid, exit_code, playtime_ms));
}

}  // namespace

Json start_event(const std::string& tool_id, std::uint32_t pid) {
  Json j = Json::object();
  j["tool_id"] = tool_id;
  j["pid"] = pid;
  return j;
}

Json exit_event(const std::string& tool_id, std::uint32_t pid, std::optional<int> exit_code,
                std::uint64_t playtime_ms) {
  Json j = Json::object();
  j["tool_id"] = tool_id;
  j["pid"] = pid;
  j["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
  j["playtime_ms"] = playtime_ms;
  return j;
}

std::optional<std::string> protection_text(const Protection& protection, std::string_view slug) {
  using namespace netguard::protection;
  if (auto* u = std::get_if<Unavailable>(&protection)) {
    if (u->reason == "declined") {
      return fmt::format(
          "Network protection for {} is not set up because {}. The app does not start without it.", slug,
          "the administrator password prompt was cancelled");
    }
    return fmt::format(
        "Tanvo could not turn on network protection for {} ({}). The app does not start without it.", slug,
        u->reason);
  }
  if (auto* f = std::get_if<Failed>(&protection)) {
    return fmt::format(
        "Tanvo could not turn on network protection for {} ({}). The app does not start without it.", slug,
        f->reason);
  }
  return std::nullopt;
}

Result<bool> check_protection(std::string_view slug, const Protection& protection) {
  if (auto text = protection_text(protection, slug)) {
    logger::warn(kTarget, "launch_tool netguard blocked slug={} protection={}", slug,
                 netguard::debug(protection));
    return err("{}{}", protection_prefix, *text);
  }
  logger::info(kTarget, "launch_tool netguard slug={} protection={}", slug, netguard::debug(protection));
  return std::holds_alternative<netguard::protection::Active>(protection);
}

void refresh_while_running(std::chrono::milliseconds interval, std::chrono::milliseconds step,
                           const std::atomic<bool>& running, const std::function<void()>& action) {
  for (;;) {
    std::chrono::milliseconds waited{0};
    while (waited < interval) {
      if (!running.load()) return;
      std::this_thread::sleep_for(step);
      waited += step;
    }
    if (!running.load()) return;
    action();
  }
}

std::vector<std::string> list_running() {
  std::lock_guard lock(RUNNING.mutex);
  std::vector<std::string> out;
  for (const auto& [id, pid] : RUNNING.tools) out.push_back(id);
  return out;
}

namespace {

// The request itself: a valid slug, a tool not running yet, a known record folder.
Result<void> check_request(const LaunchEnv& env, const std::string& tool_id, const std::string& slug) {
  if (!trusted::valid_tool_slug(slug)) return err("invalid app slug");
  {
    std::lock_guard lock(RUNNING.mutex);
    if (RUNNING.tools.count(tool_id)) return err("already running");
  }
  if (env.manifests.empty()) return err("no app data dir: local data folder unknown");
  return ok_result();
}

// The entry file the tool is started from, held open from its checks to the start.
struct VerifiedEntry {
  fs::path path;  // absolute
  std::string text;
  launch_plan::EntryFile file;
};

// The entry file checked before anything starts: no installer's, opened, and
// unchanged since the installation.
Result<VerifiedEntry> verify_entry(const launch_plan::LaunchPlan& plan, const std::string& tool_id) {
  VerifiedEntry entry;
  // A relative install folder would otherwise be resolved against the tool's own working folder.
  entry.path = plan.entrypoint.is_absolute() ? plan.entrypoint : fs::absolute(plan.entrypoint);
  entry.text = utf8::lossy(entry.path.string());
  TRY(launch_plan::installer_guard(entry.text));
  entry.file = TRY(launch_plan::open_entry(entry.path));
  TRY(launch_plan::integrity_gate(plan, tool_id, entry.file));
  return entry;
}

// What holds a confined tool until the guard has confined it: the policy it is
// confined by and the launcher's own executable in gate mode.
struct Gate {
  trusted::NetworkPolicy policy;
  fs::path program;
};

// The gate for a tool the guard confines; none for any other tool.
Result<std::optional<Gate>> gate_for(const LaunchEnv& env,
                                     const std::optional<trusted::NetworkPolicy>& policy) {
  if (!policy || !policy->confines()) return std::optional<Gate>();
  auto own = env.gate_program ? env.gate_program() : Result<fs::path>(err("no executable"));
  if (!own) return err("launch failed: {}", own.error());
  return std::optional<Gate>(Gate{policy->clone(), std::move(own).value()});
}

// The tool's command: a JAR through "java", anything else directly; in the
// entry's folder, with the launcher's environment and the age signal.
ToolCommand tool_command(const VerifiedEntry& entry, const std::string& age) {
  ToolCommand cmd;
  cmd.jar = launch_plan::path_is_jar(entry.text);
  if (cmd.jar) {
    cmd.program = "java";
    cmd.args = {"-jar", spawn::passed_fd_path};
  } else {
    cmd.program = entry.text;
  }
  if (entry.path.has_parent_path()) cmd.cwd = entry.path.parent_path();
  cmd.env = spawn::current_environment();
  hand_off_env(cmd, age);
  return cmd;
}

// The tool's own proxy, for a tool with a network policy, and the command
// routed through it. A tool whose policy is enforced does not start without
// it; any other starts without and the failure is logged.
Result<std::optional<proxy::ProxyHandle>> start_tool_proxy(
    const LaunchEnv& env, const std::optional<trusted::NetworkPolicy>& policy, const std::string& tool_id,
    const std::string& slug, const std::string& entry_text, ToolCommand& cmd) {
  std::optional<proxy::ProxyHandle> proxy_handle;
  if (!policy) return proxy_handle;
  auto started =
      env.start_proxy ? env.start_proxy(policy->clone(), slug) : Result<proxy::ProxyHandle>(err("no proxy"));
  if (started) {
    route_through_proxy(cmd, started->port, entry_text);
    proxy_handle.emplace(std::move(started).value());
  } else if (policy->enforce) {
    logger::error(kTarget, "launch_tool proxy_failed tool_id={} err={}", tool_id, started.error());
    return err("The network filter could not be started.");
  } else {
    logger::warn(kTarget, "launch_tool proxy_failed tool_id={} err={} (log only, starting without)", tool_id,
                 started.error());
  }
  return proxy_handle;
}

// Starts the tool from its open entry file, or the gate holding it when it is
// confined (the gate gets the entry file as its descriptor 3 and waits for its
// go byte on standard input). A failure's text names what went wrong.
Result<spawn::Child> spawn_tool(ToolCommand cmd, const std::optional<Gate>& gate, const std::string& tool_id,
                                const std::string& slug, const VerifiedEntry& entry) {
  spawn::Options opts;
  if (gate) {
    opts.argv.push_back(gate->program.string());
    std::optional<int> exec_fd;
    if (!cmd.jar) exec_fd = spawn::passed_fd;
    for (auto& a : netguard_linux::gate_args(cmd.program, cmd.args, exec_fd))
      opts.argv.push_back(std::move(a));
    opts.in = spawn::Stdio::pipe;
    opts.pass_fd = entry.file.fd();
  } else {
    opts.argv.push_back(cmd.program);
    for (auto& a : cmd.args) opts.argv.push_back(a);
    opts.search_path = cmd.jar;
    if (cmd.jar)
      opts.pass_fd = entry.file.fd();
    else
      opts.exec_fd = entry.file.fd();
  }
  opts.env = std::move(cmd.env);
  opts.cwd = cmd.cwd;

  const std::string& entry_text = entry.text;
  logger::info(kTarget, "launch_tool spawn tool_id={} slug={} path={}", tool_id, slug, entry_text);
  int os_error = 0;
  auto spawned = spawn::start(opts, &os_error);
  if (spawned) return spawned;
  ErrorKind kind = error_kind(os_error);
  std::string text;
  // Only a direct JAR start runs "java" itself; a gate that cannot start it says so on its own.
  if (cmd.jar && !gate && os_error == ENOENT) {
    text = std::string(kJavaMissing);
  } else if (cmd.jar && !gate) {
    text = fmt::format("launch failed: {}", kind.text);
  } else {
    text = fmt::format("launch failed: {}", spawned.error());
  }
  logger::error(kTarget, "launch_tool spawn_failed tool_id={} path={} kind={} err={}", tool_id, entry_text,
                kind.name, text);
  return err(std::move(text));
}

// Has the guard confine the gate's process, then lets the gate start the tool.
// Returns whether the confinement is active; a refused protection ends the gate
// (it exits with status 1 and the tool never runs).
Result<bool> confine_and_release(const LaunchEnv& env, const launch_plan::LaunchPlan& plan,
                                 const trusted::NetworkPolicy& policy, const std::string& slug,
                                 const std::string& tool_id, spawn::Child& child,
                                 std::optional<proxy::ProxyHandle>& proxy_handle,
                                 std::optional<std::uint16_t> proxy_port) {
  auto pid = static_cast<std::uint32_t>(child.pid());
  auto outcome =
      netguard_linux_client::protect_with(env.guard, plan.install_dir, plan.record, policy, pid, proxy_port);
  auto checked = check_protection(slug, outcome);
  UniqueFd in(child.take_stdin());
  if (!checked) {
    in.reset();  // the gate exits with status 1 and the tool never runs
    (void)child.wait();
    return err(std::move(checked).error());
  }
  bool active = *checked;
  if (active && proxy_handle) {
    // Confined: the proxy serves only sockets of the tool's own cgroup, so
    // no other local process can use it as a way to the tool's hosts.
    if (auto id = netguard_linux_client::confinement_cgroup_id(plan.install_dir, env.guard.cgroup_root))
      proxy_handle->serve_only_cgroup(*id);
    else
      logger::warn(kTarget, "launch_tool proxy_open tool_id={} (the confinement's cgroup was not found)",
                   tool_id);
  }
  release_gate(std::move(in));
  return active;
}

// Puts the started tool into RUNNING; the flag stays true until its exit watcher sees it end.
std::shared_ptr<std::atomic<bool>> register_running(const std::string& tool_id, std::uint32_t pid) {
  {
    std::lock_guard lock(RUNNING.mutex);
    RUNNING.tools[tool_id] = pid;
  }
  return std::make_shared<std::atomic<bool>>(true);
}

// Renews the confinement's rules while the tool runs, so the addresses of its
// declared hosts follow their names.
void keep_rules_fresh(const LaunchEnv& env, const launch_plan::LaunchPlan& plan,
                      const trusted::NetworkPolicy& policy, const std::string& slug,
                      const std::string& tool_id, std::optional<std::uint16_t> proxy_port,
                      std::shared_ptr<std::atomic<bool>> running) {
  auto refresh = [guard = env.guard, slug, dir = plan.install_dir, record = plan.record, policy, running,
                  interval = env.refresh_interval, step = env.refresh_step, proxy_port] {
    refresh_while_running(interval, step, *running,
                          [&] { refresh_protection(guard, slug, dir, record, policy, proxy_port); });
  };
  try {
    std::thread(std::move(refresh)).detach();
  } catch (const std::exception& e) {
    // The tool is confined already; only the later rule refreshes are lost.
    logger::error(kTarget, "launch_tool refresh_thread_failed tool_id={} err={}", tool_id, e.what());
  }
}

// Hands the tool to its exit watcher, which stops the proxy and tells the page when it ends.
void watch_until_exit(const Emit& emit, const std::string& tool_id, spawn::Child child,
                      std::shared_ptr<std::atomic<bool>> running,
                      std::optional<proxy::ProxyHandle> proxy_handle, std::uint32_t pid) {
  try {
    std::thread(watch_tool_exit, emit, tool_id, std::move(child), running, std::move(proxy_handle), pid)
        .detach();
  } catch (const std::exception& e) {
    // Without a watcher nobody would ever take the tool out of the registry.
    logger::error(kTarget, "launch_tool watcher_failed tool_id={} err={}", tool_id, e.what());
    running->store(false);
    std::lock_guard lock(RUNNING.mutex);
    RUNNING.tools.erase(tool_id);
  }
}

// The lock that orders the starts of one tool; it lives while a start holds or waits for it.
std::shared_ptr<async::FairMutex> start_turn(const std::string& tool_id) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<async::FairMutex>> turns;
  std::lock_guard lock(mu);
  std::erase_if(turns, [](const auto& t) { return t.second.expired(); });
  auto& slot = turns[tool_id];
  auto turn = slot.lock();
  if (!turn) slot = turn = std::make_shared<async::FairMutex>();
  return turn;
}

}  // namespace

Result<std::uint32_t> launch_tool(const LaunchEnv& env, const std::string& tool_id, const std::string& slug) {
  TRY(check_request(env, tool_id, slug));
  auto plan = TRY(launch_plan::plan_launch(env.manifests, tool_id, env.trust_keys));
  VerifiedEntry entry = TRY(verify_entry(plan, tool_id));
  auto policy = plan.network();
  std::optional<Gate> gate = TRY(gate_for(env, policy));
  ToolCommand cmd = tool_command(entry, env.age_signal);
  std::optional<proxy::ProxyHandle> proxy_handle =
      TRY(start_tool_proxy(env, policy, tool_id, slug, entry.text, cmd));
  std::optional<std::uint16_t> proxy_port;  // the one loopback port a confined tool may reach
  if (proxy_handle) proxy_port = proxy_handle->port;

  auto spawned = spawn_tool(std::move(cmd), gate, tool_id, slug, entry);
  entry.file.close();
  spawn::Child child = TRY(std::move(spawned));
  auto pid = static_cast<std::uint32_t>(child.pid());

  bool active = false;
  if (gate)
    active =
        TRY(confine_and_release(env, plan, gate->policy, slug, tool_id, child, proxy_handle, proxy_port));

  auto running = register_running(tool_id, pid);
  if (active && gate->policy.declared())
    keep_rules_fresh(env, plan, gate->policy, slug, tool_id, proxy_port, running);
  if (env.emit) env.emit("launch://start", start_event(tool_id, pid));
  logger::info(kTarget, "launch_tool started tool_id={} pid={}", tool_id, pid);
  watch_until_exit(env.emit, tool_id, std::move(child), running, std::move(proxy_handle), pid);
  return pid;
}

async::Task<Result<std::uint32_t>> start_tool(LaunchEnv env, std::string tool_id, std::string slug) {
  // One start of a tool at a time: "already running" is decided and the tool
  // registered by the same start, so two starts of one tool never both pass
  // the check. Starts of other tools go on meanwhile, and a start waiting for
  // its turn holds no thread.
  std::shared_ptr<async::FairMutex> turn = start_turn(tool_id);
  auto held = co_await turn->lock();
  auto job = [env = std::move(env), tool_id = std::move(tool_id), slug = std::move(slug)] {
    return launch_tool(env, tool_id, slug);
  };
  co_return co_await async::run_blocking(std::move(job));
}

async::Task<Result<void>> setup_network_protection(SetupEnv env, std::string tool_id, std::string slug) {
  if (!install::read_install_manifest_in(env.manifests, tool_id)) co_return err("Tool is not installed");
  // The outer Result is the runtime's (a failed task); the inner text the set-up's.
  auto job = [ready = env.ready, set_up = env.set_up]() -> std::optional<std::string> {
    if (ready()) return std::nullopt;
    auto r = set_up();
    if (r) return std::nullopt;
    return std::move(r).error();
  };
  auto outcome = co_await async::run_blocking(std::move(job));
  if (!outcome) co_return err(std::move(outcome).error());
  if (!*outcome) co_return ok_result();
  logger::warn(kTarget, "setup_network_protection tool_id={} err={}", tool_id, **outcome);
  co_return err(*protection_text(netguard::protection::Unavailable{**outcome}, slug));
}

}  // namespace launch
