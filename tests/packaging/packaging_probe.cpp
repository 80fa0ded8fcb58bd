// What the packaging test asks of the launcher's own code, as one JSON line:
//   packaging_probe mark <executable>          the bundle type marked in a file
//   packaging_probe installed-version deb|rpm  installed_version_command run as
//                                              the self-update runs it, and its reading
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "framework/bundle_type.hpp"
#include "package_update.hpp"

namespace {

int print(const nlohmann::ordered_json& j) {
  std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "mark") {
    auto t = framework::bundle_type::read_file_mark(argv[2]);
    if (!t.ok()) return print({{"error", t.error()}});
    return print({{"mark", std::string(framework::bundle_type::name(*t))}});
  }
  if (argc == 3 && std::string_view(argv[1]) == "installed-version") {
    std::string_view k = argv[2];
    if (k != "deb" && k != "rpm") return 2;
    auto kind = k == "deb" ? package_update::PackageKind::deb : package_update::PackageKind::rpm;
    auto command = package_update::installed_version_command(kind);
    auto out = package_update::run(command);
    if (!out.ok()) return print({{"command", command}, {"error", out.error()}});
    nlohmann::ordered_json j{{"command", command}, {"output", *out}, {"version", nullptr}};
    if (auto v = package_update::parse_version(*out)) {
      j["version"] = std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
    }
    return print(j);
  }
  std::fprintf(stderr, "usage: packaging_probe mark <executable> | installed-version deb|rpm\n");
  return 2;
}
