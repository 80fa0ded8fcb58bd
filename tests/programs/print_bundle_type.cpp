// Prints the bundle type marked in this executable, for the bundle-type tests.
#include <cstdio>

#include "framework/bundle_type.hpp"

int main() {
  auto n = framework::bundle_type::name(framework::bundle_type::current());
  std::printf("%.*s\n", static_cast<int>(n.size()), n.data());
  return 0;
}
