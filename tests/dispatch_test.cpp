// One request line to one answer: decoding both protocols, the exact texts,
// and what an environment problem refuses.
#include "service/dispatch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/service_config.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;

TEST(NetguardDispatch, DecodingAndAnswers) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  server::Peer peer{1000, 4242};
  int guard_calls = 0;
  dispatch::GuardFn guard = [&](const netguard::GuardRequest& r, const server::Peer& p) {
    ++guard_calls;
    EXPECT_EQ(p.uid, 1000u);
    EXPECT_EQ(p.pid, 4242);
    if (std::holds_alternative<netguard::Remove>(r)) {
      return netguard::GuardResponse{netguard::Error{"remove " + std::get<netguard::Remove>(r).tool_dir}};
    }
    if (auto* a = std::get_if<netguard::Apply>(&r)) {
      return netguard::GuardResponse{netguard::Applied{a->pid ? 1u : 0u}};
    }
    return netguard::GuardResponse{netguard::Pong{"linux-4", {}}};
  };
  struct Case {
    std::string line;
    std::string answer;
  };
  const std::string bad = "{\"status\":\"error\",\"message\":\"bad request: ";
  const Case cases[] = {
      {"{\"op\":\"ping\"}", "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}"},
      {"{\"op\":\"ping\",\"extra\":[1,{\"a\":2}]}",
       "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}"},
      {"{\"tool_dir\":\"/t\",\"x\":1,\"op\":\"remove\"}", "{\"status\":\"error\",\"message\":\"remove /t\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":7}",
       "{\"status\":\"applied\",\"programs\":1}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":null}",
       "{\"status\":\"applied\",\"programs\":0}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":4294967295}",
       "{\"status\":\"applied\",\"programs\":1}"},
      {"{}", bad + "missing field `op` at line 1 column 2\"}"},
      {"{\"op\":\"ping\",\"op\":\"ping\"}", bad + "duplicate field `op` at line 1 column 17\"}"},
      {"{\"op\":\"pong\"}",
       bad + "unknown variant `pong`, expected one of `ping`, `apply`, `remove` at line 1 column 12\"}"},
      {"{\"op\":\"ping\"} x", bad + "trailing characters at line 1 column 15\"}"},
      {"\"ping\"", bad + "invalid type: string \\\"ping\\\", expected internally tagged enum GuardRequest at "
                         "line 1 column 6\"}"},
      {"5",
       bad + "invalid type: integer `5`, expected internally tagged enum GuardRequest at line 1 column 1\"}"},
      // An empty line (the server trims the line feed).
      {"", bad + "EOF while parsing a value at line 1 column 0\"}"},
      // Errors in the variant's fields carry no position.
      {"{\"op\":\"remove\"}", bad + "missing field `tool_dir`\"}"},
      {"{\"op\":\"remove\",\"tool_dir\":\"/a\",\"tool_dir\":\"/b\"}", bad + "duplicate field `tool_dir`\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"sig\":\"s\"}", bad + "missing field `manifest`\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\"}", bad + "missing field `sig`\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":-1}",
       bad + "invalid value: integer `-1`, expected u32\"}"},
      {"{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\",\"pid\":4294967296}",
       bad + "invalid value: integer `4294967296`, expected u32\"}"},
      // Trailing characters are found before the fields are looked at.
      {"{\"op\":\"remove\"} x", bad + "trailing characters at line 1 column 17\"}"},
      // The array form: the tag, then the fields in order; apply has none.
      {"[\"remove\",\"/t\"]", "{\"status\":\"error\",\"message\":\"remove /t\"}"},
      {"[\"ping\"]", "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}"},
      {"[\"remove\"]",
       bad + "invalid length 0, expected struct variant GuardRequest::Remove with 1 element\"}"},
      {"[\"apply\",\"/t\",\"m\",\"s\",7]",
       bad + "invalid type: sequence, expected struct variant GuardRequest::Apply\"}"},
      // An update request with a bad field is tried as a guard request, whose error is the one reported.
      {"{\"op\":\"install_update\",\"path\":\"/p\",\"signature\":\"s\",\"kind\":\"zip\"}",
       bad + "unknown variant `install_update`, expected one of `ping`, `apply`, `remove` at line 1 column "
             "22\"}"},
      {"{\"op\":\"install_update\",\"path\":\"/p\",\"signature\":\"s\",\"kind\":\"DEB\"}",
       bad + "unknown variant `install_update`, expected one of `ping`, `apply`, `remove` at line 1 column "
             "22\"}"},
      {"{\"op\":\"install_update\"}", bad + "unknown variant `install_update`, expected one of `ping`, "
                                            "`apply`, `remove` at line 1 column 22\"}"},
      {"[\"install_update\",\"/p\"]", bad + "unknown variant `install_update`, expected one of `ping`, "
                                            "`apply`, `remove` at line 1 column 17\"}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    std::string got = dispatch::answer_line(k.line, peer, c, std::nullopt, guard);
    EXPECT_TRUE(got.starts_with(k.answer)) << got;
  }
  // Only the eight decodable requests reached the guard.
  EXPECT_EQ(guard_calls, 8);
}

TEST(NetguardDispatch, EnvironmentProblemRefusesOnlyConfinement) {
  test_support::TempDir dir;
  auto c = test_support::service_config_in(dir.path());
  int calls = 0;
  dispatch::GuardFn guard = [&](const netguard::GuardRequest&, const server::Peer&) {
    ++calls;
    return netguard::GuardResponse{netguard::Pong{"linux-4", {}}};
  };
  std::optional<std::string> problem = "cgroup v2 is not available on this system";
  server::Peer peer{1000, 1};
  EXPECT_EQ(dispatch::answer_line("{\"op\":\"ping\"}", peer, c, problem, guard),
            "{\"status\":\"pong\",\"version\":\"linux-4\",\"roots\":[]}");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dispatch::answer_line("{\"op\":\"apply\",\"tool_dir\":\"/t\",\"manifest\":\"m\",\"sig\":\"s\"}",
                                  peer, c, problem, guard),
            "{\"status\":\"error\",\"message\":\"cgroup v2 is not available on this system\"}");
  EXPECT_EQ(dispatch::answer_line("{\"op\":\"remove\",\"tool_dir\":\"/t\"}", peer, c, problem, guard),
            "{\"status\":\"error\",\"message\":\"cgroup v2 is not available on this system\"}");
  EXPECT_EQ(calls, 1);
  // An update request is tried first and handled whatever the environment.
  // systemctl cannot run here: a stand-in says no update unit is active.
  fs::create_directories(dir.path() / "bin");
  test_support::write_file(dir.path() / "bin" / "systemctl", "#!/bin/sh\nexit 3\n");
  fs::permissions(dir.path() / "bin" / "systemctl", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (dir.path() / "bin").c_str(), 1);
  std::string update =
      dispatch::answer_line("{\"op\":\"install_update\",\"path\":\"" + (dir.path() / "none.deb").string() +
                                "\",\"signature\":\"\",\"kind\":\"deb\"}",
                            peer, c, problem, guard);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(update,
            "{\"status\":\"error\",\"message\":\"update is not a regular file owned by the caller\"}");
}
