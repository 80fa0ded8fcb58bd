/*
 * Keeps a virtual X server running while the object lives and runs commands against it, each under
 * a D-Bus session of its own. The constructor reads the display number from the server's standard
 * output; if none arrives, the display stays empty and run returns an error. The destructor
 * terminates the server and waits for it.
 */
#include "support/gui_session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace test_support {

GuiSession::GuiSession() {
  spawn::Options o;
  o.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
  o.search_path = true;
  o.in = spawn::Stdio::null;
  o.out = spawn::Stdio::pipe;
  o.err = spawn::Stdio::null;
  auto c = spawn::start(o);
  if (!c) return;
  xvfb_ = std::move(*c);
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{xvfb_.stdout_fd(), POLLIN, 0};
    // Waking every 200 ms lets the loop recheck its 30-second deadline while the server is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char ch;
    if (::read(xvfb_.stdout_fd(), &ch, 1) != 1) break;
    if (ch == '\n') {
      display_ = ":" + number;
      break;
    }
    number += ch;
  }
}

GuiSession::~GuiSession() {
  if (xvfb_.pid() > 0) {
    ::kill(xvfb_.pid(), SIGTERM);
    (void)xvfb_.wait();
  }
}

Result<spawn::Output> GuiSession::run(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& extra_env,
                                      std::chrono::milliseconds timeout) const {
  if (display_.empty()) return err("Xvfb did not start");
  spawn::Options o;
  o.argv = {"dbus-run-session", "--"};
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.search_path = true;
  auto env = spawn::current_environment();
  // With these gone, the command does not inherit the display or session bus of the desktop the
  // tests were started from.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("DISPLAY=", 0) == 0 || e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
           e.rfind("WAYLAND_DISPLAY=", 0) == 0;
  });
  env.push_back("DISPLAY=" + display_);
  // An extra entry replaces the inherited one of the same name.
  for (const auto& e : extra_env) {
    // The name keeps its equals sign, so PATH=/x replaces PATH= but leaves PATH_EXTRA= alone.
    // DISPLAY is already in the list, so an extra entry can replace that too.
    auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  o.env = env;
  return spawn::run_capture(o, {.input = std::nullopt, .timeout = timeout});
}

}  // namespace test_support
