// The session-bus name of the single-instance hand-over.
#include <gtest/gtest.h>

#include "framework/single_instance.hpp"

namespace {

// Dots stay as separators, while a hyphen, space or slash becomes an underscore. D-Bus allows no
// element of such a name to begin with a digit, so "123games" becomes "_123games".
TEST(SingleInstance, BusNameFromTheIdentifier) {
  const std::pair<const char*, const char*> cases[] = {
      {"dev.tanvo.launcher", "dev.tanvo.launcher.SingleInstance"},
      {"com.tanvo-games.launcher", "com.tanvo_games.launcher.SingleInstance"},
      {"a b/c", "a_b_c.SingleInstance"},
      {"com.123games.launcher", "com._123games.launcher.SingleInstance"},
  };
  for (auto& [id, name] : cases) EXPECT_EQ(framework::single_instance::bus_name(id), name) << id;
}

}  // namespace
