// Packaging tool: marks an installed copy of tanvo-launcher with the kind of
// package it ships in, which the launcher reads back as its bundle type.
//   mark_bundle <executable> deb|rpm|appimage
#include <cstdio>
#include <string_view>

#include "framework/bundle_type.hpp"

int main(int argc, char** argv) {
  using framework::bundle_type::BundleType;
  if (argc != 3) {
    std::fprintf(stderr, "usage: mark_bundle <executable> deb|rpm|appimage\n");
    return 2;
  }
  auto type = framework::bundle_type::from_name(argv[2]);
  if (type == BundleType::unknown) {
    std::fprintf(stderr, "mark_bundle: unknown bundle type %s\n", argv[2]);
    return 2;
  }
  if (auto r = framework::bundle_type::mark_file(argv[1], type); !r) {
    std::fprintf(stderr, "mark_bundle: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
