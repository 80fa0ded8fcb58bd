// Marks a staged launcher executable with the package type it ships in:
//   tanvo_bundle_mark deb|rpm|appimage <executable>
// The packaging step runs it on the copy inside the package, never on the
// build's own executable, which stays unknown.
#include <cstdio>
#include <string_view>

#include "framework/bundle_type.hpp"

int main(int argc, char** argv) {
  using framework::bundle_type::BundleType;
  if (argc != 3) {
    std::fprintf(stderr, "usage: tanvo_bundle_mark deb|rpm|appimage <executable>\n");
    return 2;
  }
  auto type = framework::bundle_type::from_name(argv[1]);
  if (type == BundleType::unknown) {
    std::fprintf(stderr, "tanvo_bundle_mark: unknown bundle type %s\n", argv[1]);
    return 2;
  }
  auto r = framework::bundle_type::mark_file(argv[2], type);
  if (!r.ok()) {
    std::fprintf(stderr, "tanvo_bundle_mark: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}
