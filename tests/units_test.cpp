// The service's two systemd unit texts and the executable paths a unit file
// can hold as they are.
#include "service/units.hpp"

#include <gtest/gtest.h>

#include <string>

// Both texts are compared byte for byte, so a changed key order or a lost final newline fails. The
// socket path goes into ListenStream as given, and ExecStart is the executable path followed by
// --service.
TEST(NetguardUnits, ExactText) {
  EXPECT_EQ(units::socket_unit("/run/tanvo-netguard.sock"),
            "[Unit]\n"
            "Description=Tanvo Network Guard socket\n"
            "\n"
            "[Socket]\n"
            "ListenStream=/run/tanvo-netguard.sock\n"
            "SocketMode=0666\n"
            "\n"
            "[Install]\n"
            "WantedBy=sockets.target\n");
  EXPECT_EQ(units::service_unit("/usr/local/lib/tanvo/tanvo-netguard"),
            "[Unit]\n"
            "Description=Tanvo Network Guard\n"
            "Requires=tanvo-netguard.socket\n"
            "After=tanvo-netguard.socket\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/usr/local/lib/tanvo/tanvo-netguard --service\n"
            "Restart=on-failure\n");
}

TEST(NetguardUnits, ExecPathsSystemdWouldReadDifferently) {
  struct Case {
    std::string path;
    bool ok;
  };
  // In ExecStart a blank or tab ends a word, % starts a specifier, $ a variable, and backslashes
  // and quotes are interpreted. A line break is worse: the row with ExecStartPre would add a
  // directive of its own.
  const Case cases[] = {
      {"/usr/local/lib/tanvo/tanvo-netguard", true},
      {"/opt/tanvo-1.2_x+y/tanvo-netguard", true},
      {"/opt/my tools/tanvo-netguard", false},
      {"/opt/tools\t/tanvo-netguard", false},
      {"/opt/100%/tanvo-netguard", false},
      {"/opt/$HOME/tanvo-netguard", false},
      {"/opt/a\\x20b/tanvo-netguard", false},
      {"/opt/\"q\"/tanvo-netguard", false},
      {"/opt/it's/tanvo-netguard", false},
      {"/opt/line\nExecStartPre=/bin/x", false},
      {"/opt/del\x7f/tanvo-netguard", false},
      {"relative/tanvo-netguard", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = units::check_exec_path(c.path);
    EXPECT_EQ(r.ok(), c.ok);
    // The error exists only for a refused path. The loop checks just its beginning, as the rest
    // repeats the path; the whole wording is compared once below.
    if (!r.ok()) {
      EXPECT_TRUE(r.error().starts_with("helper path \"")) << r.error();
    }
  }
  EXPECT_EQ(units::check_exec_path("/opt/a b/x").error(),
            "helper path \"/opt/a b/x\" cannot be written into a unit file as it is");
}
