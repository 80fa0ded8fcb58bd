// Ending and restarting the process for the page.
#pragma once

#include <filesystem>
#include <memory>

#include "framework/plugin.hpp"

namespace framework::process {

// The executable this process was started from, read from /proc/self/exe the
// first time (the plugins ask at init, before anything could replace the file).
const std::filesystem::path& recorded_executable();

// What a restart executes: the AppImage file on an AppImage install (the
// recorded path lies inside the old image's mount, which goes away with it),
// otherwise the recorded executable.
std::filesystem::path restart_target(bool appimage, const char* appimage_env);

// The plugin "process": `exit` {code} ends the application with that status
// through the orderly exit; `restart` closes the application down in order,
// which releases the single-instance name, and then replaces the process with
// a fresh start of the same command line.
std::unique_ptr<framework::Plugin> make();

// Replaces the process with the fresh start a `restart` asked for; returns when
// none was asked. A program that ends with _Exit calls this first (exit() runs
// it on its own).
void run_pending_restart();

}  // namespace framework::process
