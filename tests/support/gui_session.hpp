// A private X display (Xvfb picks a free number itself) for tests that need a
// real window or tray, and a way to run a program on it inside its own
// session bus (dbus-run-session). The display ends with the object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/spawn.hpp"

namespace test_support {

class GuiSession {
 public:
  GuiSession();
  ~GuiSession();
  GuiSession(const GuiSession&) = delete;
  GuiSession& operator=(const GuiSession&) = delete;

  // ":N", empty when Xvfb could not start.
  const std::string& display() const { return display_; }

  // Runs `argv` under dbus-run-session on this display, with this process's
  // environment plus DISPLAY and `extra_env` ("NAME=value", replacing an inherited value); captures its
  // output.
  Result<spawn::Output> run(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

 private:
  spawn::Child xvfb_;
  std::string display_;
};

}  // namespace test_support
