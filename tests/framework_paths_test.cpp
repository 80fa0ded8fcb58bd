// Folder resolution from the XDG variables and the identifier.
#include <gtest/gtest.h>

#include <map>

#include "framework/paths.hpp"

namespace {

using framework::paths::resolve;

// Stands in for the process environment, so the tests neither read nor change the real one. The
// lambda keeps its own copy of the map and stays valid after the caller's temporary is gone. A
// missing name gives nullopt, while a name set to "" gives an empty string.
framework::paths::Env env_of(std::map<std::string, std::string> m) {
  return [m](std::string_view n) -> std::optional<std::string> {
    // This map looks up by std::string, so the view is copied into one first.
    auto it = m.find(std::string(n));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Paths, ResolvesFromXdgOrHome) {
  auto p = resolve("dev.tanvo.launcher", env_of({{"HOME", "/h"}}));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->data, "/h/.local/share/dev.tanvo.launcher");
  EXPECT_EQ(p->local_data, p->data);
  EXPECT_EQ(p->config, "/h/.config/dev.tanvo.launcher");
  EXPECT_EQ(p->cache, "/h/.cache/dev.tanvo.launcher");
  // Logs have no base folder of their own; they sit below the data folder.
  EXPECT_EQ(p->log, "/h/.local/share/dev.tanvo.launcher/logs");

  auto x = resolve("id", env_of({{"HOME", "/h"},
                                 {"XDG_DATA_HOME", "/d"},
                                 {"XDG_CONFIG_HOME", "/c"},
                                 {"XDG_CACHE_HOME", "relative/ignored"},
                                 {"XDG_STATE_HOME", "/s"}}));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->data, "/d/id");
  EXPECT_EQ(x->config, "/c/id");
  EXPECT_EQ(x->cache, "/h/.cache/id");  // a relative XDG value is ignored
  // XDG_STATE_HOME is set to /s above and must have no effect: the logs follow XDG_DATA_HOME to
  // /d/id/logs.
  EXPECT_EQ(x->log, "/d/id/logs");

  // A variable that is set but empty counts as not set, so the default below HOME applies.
  auto empty = resolve("id", env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->data, "/h/.local/share/id");
}

// The identifier becomes a single folder name, so an empty one, ".." and one with a slash are
// refused. A relative HOME gives the same error as a missing one.
TEST(Paths, Failures) {
  const struct {
    const char* id;
    std::map<std::string, std::string> env;
    const char* error;
  } cases[] = {
      {"id", {}, "home folder: HOME is not set"},
      {"id", {{"HOME", "relative"}}, "home folder: HOME is not set"},
      {"", {{"HOME", "/h"}}, "identifier: \"\" is not a folder name"},
      {"..", {{"HOME", "/h"}}, "identifier: \"..\" is not a folder name"},
      {"a/b", {{"HOME", "/h"}}, "identifier: \"a/b\" is not a folder name"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = resolve(c.id, env_of(c.env));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Every XDG folder given: HOME is not needed.
  auto all =
      resolve("id", env_of({{"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}}));
  EXPECT_TRUE(all.ok());
}

}  // namespace
