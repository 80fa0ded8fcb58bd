// What the packaging test asks of the launcher's own code, as one JSON line:
//   packaging_probe mark <executable>          the bundle type marked in a file
//   packaging_probe installed-version deb|rpm  installed_version_command run as
//                                              the self-update runs it, and its reading
//   packaging_probe metadata deb|rpm <file> <installed>
//                                              what the guard service reads from a package
//                                              file, and whether it takes it as an update
//                                              of that installed version
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/bundle_type.hpp"
#include "package_update.hpp"
#include "service/update_installer.hpp"

namespace {

int print(const nlohmann::ordered_json& j) {
  std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

std::optional<package_update::PackageKind> kind_of(std::string_view k) {
  if (k == "deb") return package_update::PackageKind::deb;
  if (k == "rpm") return package_update::PackageKind::rpm;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "mark") {
    auto t = framework::bundle_type::read_file_mark(argv[2]);
    if (!t.ok()) return print({{"error", t.error()}});
    return print({{"mark", std::string(framework::bundle_type::name(*t))}});
  }
  if (argc == 3 && std::string_view(argv[1]) == "installed-version") {
    auto kind = kind_of(argv[2]);
    if (!kind) return 2;
    auto command = package_update::installed_version_command(*kind);
    auto out = package_update::run(command);
    if (!out.ok()) return print({{"command", command}, {"error", out.error()}});
    nlohmann::ordered_json j{{"command", command}, {"output", *out}, {"version", nullptr}};
    if (auto v = package_update::parse_version(*out)) {
      j["version"] =
          std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
    }
    return print(j);
  }
  if (argc == 5 && std::string_view(argv[1]) == "metadata") {
    auto kind = kind_of(argv[2]);
    if (!kind) return 2;
    auto out = package_update::run(update_installer::package_metadata_command(*kind, argv[3]));
    if (!out.ok()) return print({{"error", out.error()}});
    auto meta = update_installer::parse_package_metadata(*out);
    if (!meta) return print({{"error", "unreadable package metadata"}});
    auto identity = update_installer::check_package_identity(meta->first, meta->second, std::string(argv[4]));
    return print({{"name", meta->first},
                  {"version", meta->second},
                  {"update", identity.ok() ? std::string("accepted") : identity.error()}});
  }
  std::fprintf(stderr,
               "usage: packaging_probe mark <executable> | installed-version deb|rpm"
               " | metadata deb|rpm <file> <installed>\n");
  return 2;
}
