// Starting installed tools and watching them: directly, as a JAR through
// "java", or behind the gate (the launcher's own executable in gate mode) once
// the network guard has confined the gate's process. A tool with a network
// policy runs behind its own local proxy. Started tools are kept in RUNNING
// until their exit watcher sees them end; "launch://start" and "launch://exit"
// tell the page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.hpp"
#include "netguard.hpp"
#include "netguard_linux_client.hpp"
#include "platform/async.hpp"
#include "platform/result.hpp"
#include "proxy.hpp"
#include "trusted.hpp"

namespace launch {

using Json = framework::Json;

// Front of the texts the page answers with an offer to set the guard up.
inline constexpr std::string_view protection_prefix = "NETWORK_PROTECTION_REQUIRED:";

// Every tool started by this process and not yet ended: tool id → process id.
struct Running {
  std::mutex mutex;
  std::map<std::string, std::uint32_t> tools;
};
extern Running RUNNING;

// Sends an event to the page; any thread.
using Emit = std::function<void(std::string name, Json payload)>;

// What a launch needs of the running launcher; the command table fills it
// with the real values, tests with their own.
struct LaunchEnv {
  std::filesystem::path manifests;      // the record folder; empty: the local data folder is unknown
  std::vector<std::string> trust_keys;  // trusted Ed25519 keys (hex)
  std::string age_signal = "none";      // the TANVO_AGE_SIGNAL value
  Emit emit;
  // The executable started in gate mode (the launcher's own). Errors are the system's text.
  std::function<Result<std::filesystem::path>()> gate_program;
  netguard_linux_client::ProtectEnv guard;  // socket, cgroup file, set-up, the once-per-run flag
  // Starts the tool's proxy and waits until it listens (proxy::start on the shared runtime).
  std::function<Result<proxy::ProxyHandle>(trusted::NetworkPolicy, std::string)> start_proxy =
      [](trusted::NetworkPolicy policy, std::string slug) {
        return async::block_on(proxy::start(std::move(policy), std::move(slug)));
      };
  std::chrono::milliseconds refresh_interval{60000};
  std::chrono::milliseconds refresh_step{5000};
};

// Command launch_tool: checks, plans, verifies and starts the tool; returns its
// process id (the gate's for a gated start, which the tool keeps). Errors:
// "invalid app slug", "already running", the planning and pre-start texts,
// "launch failed: {}", "The network filter could not be started.", the Java
// text, "NETWORK_PROTECTION_REQUIRED:{sentence}". A failed launch leaves
// nothing running and nothing registered.
Result<std::uint32_t> launch_tool(const LaunchEnv& env, const std::string& tool_id, const std::string& slug);

// launch_tool as the command runs it: on the runtime's blocking pool, so the
// GUI thread never waits for the hashing, the proxy, the guard or its password
// prompt. Starts of one tool run one after the other; starts of different
// tools do not wait for each other. Same result and texts as launch_tool; a
// job the pool fails to run gives the runtime's text.
async::Task<Result<std::uint32_t>> start_tool(LaunchEnv env, std::string tool_id, std::string slug);

// Command list_running: the ids of the tools in RUNNING.
std::vector<std::string> list_running();

// What setup_network_protection needs; the command table fills in the real ones.
struct SetupEnv {
  std::filesystem::path manifests;
  std::function<bool()> ready = [] { return netguard_linux_client::ready(); };
  std::function<Result<void>()> set_up = [] { return netguard_linux_client::set_up(); };
};

// Command setup_network_protection: installs the guard service when it does
// not answer yet (a new password prompt each time). Errors: "Tool is not
// installed", or the protection sentence for the set-up's failure (no prefix).
async::Task<Result<void>> setup_network_protection(SetupEnv env, std::string tool_id, std::string slug);

// The sentence shown when a protection outcome keeps a tool from starting;
// nothing for Active and NotNeeded.
std::optional<std::string> protection_text(const netguard::Protection& protection, std::string_view slug);

// True for Active, false for NotNeeded, else "NETWORK_PROTECTION_REQUIRED:{sentence}". Logs the outcome.
Result<bool> check_protection(std::string_view slug, const netguard::Protection& protection);

// Runs `action` every `interval` while `running` holds, looking at the flag
// every `step`; returns at most one step after the flag went false.
void refresh_while_running(std::chrono::milliseconds interval, std::chrono::milliseconds step,
                           const std::atomic<bool>& running, const std::function<void()>& action);

// The payloads of "launch://start" and "launch://exit".
Json start_event(const std::string& tool_id, std::uint32_t pid);
Json exit_event(const std::string& tool_id, std::uint32_t pid, std::optional<int> exit_code,
                std::uint64_t playtime_ms);

}  // namespace launch
