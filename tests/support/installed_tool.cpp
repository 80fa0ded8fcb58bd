/*
 * Builds an installed tool on disk for tests. install_tool writes the files of a spec, has
 * signed_payload hash what landed on disk, signs the resulting JSON with openssl and passes the
 * results to the install module's writers. The tree must be complete, padding and modes included,
 * before the hashing starts. The snapshot entries are parsed back from the signed text, so both
 * records carry the same digests and sizes.
 */
#include "support/installed_tool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commands/install.hpp"
#include "commands/integrity.hpp"
#include "platform/codec.hpp"
#include "platform/sha256.hpp"
#include "platform/spawn.hpp"
#include "support/temp_home.hpp"

namespace test_support {

namespace fs = std::filesystem;

// openssl works on files here, so payload and signature pass through a temporary folder that is
// gone on return. Ed25519 signs the message itself and not a digest, hence -rawin. A good
// signature is 64 bytes, so 128 hex digits.
std::string sign_with_key(const std::string& payload, const fs::path& key_pem) {
  TempDir dir;
  auto in = dir.path() / "payload";
  auto out = dir.path() / "sig";
  write_file(in, payload);
  spawn::Options o;
  o.argv = {"openssl",        "pkeyutl", "-sign",     "-rawin", "-inkey",
            key_pem.string(), "-in",     in.string(), "-out",   out.string()};
  o.search_path = true;
  auto r = spawn::run_capture(o);
  if (!r || !r->status.success()) return "";
  return codec::hex_encode(read_file(out));
}

bool make_ed25519_key(const fs::path& path) {
  spawn::Options o;
  o.argv = {"openssl", "genpkey", "-algorithm", "ed25519", "-out", path.string()};
  o.search_path = true;
  auto r = spawn::run_capture(o);
  return r && r->status.success();
}

std::string signed_payload(const ToolSpec& spec, const fs::path& install_dir) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : spec.files) {
    fs::path p = install_dir / f.path;
    // A file that cannot be hashed gets 64 zeros as its digest, and a missing one gets size 0, so
    // a manifest can also be made for an incomplete tree.
    auto digest = sha256::hash_file(p);
    files.push_back({{"path", f.path},
                     {"sha256", digest ? *digest : std::string(64, '0')},
                     {"sizeBytes", fs::exists(p) ? fs::file_size(p) : 0},
                     {"executable", f.executable}});
  }
  nlohmann::ordered_json j = {
      {"toolId", spec.tool_id}, {"version", spec.version}, {"os", "linux"}, {"arch", "x86_64"}};
  // ordered_json keeps insertion order, so the order of these statements is the key order of the
  // signed text.
  if (spec.entrypoint) j["entrypoint"] = *spec.entrypoint;
  j["files"] = files;
  if (spec.network)
    j["network"] = {
        {"mode", spec.network->mode}, {"hosts", spec.network->hosts}, {"enforce", spec.network->enforce}};
  return j.dump();
}

InstalledTool install_tool(const fs::path& local_data, const ToolSpec& spec) {
  InstalledTool out;
  out.install_dir = make_install_folder(local_data / "tools", spec.tool_id, spec.version);
  out.manifests = install::manifests_dir(local_data);
  std::vector<integrity::SnapshotEntry> entries;
  for (const auto& f : spec.files) {
    fs::path p = out.install_dir / f.path;
    fs::create_directories(p.parent_path());
    if (f.copy_from) {
      fs::copy_file(*f.copy_from, p, fs::copy_options::overwrite_existing);
    } else {
      write_file(p, f.content);
    }
    // This has to precede signed_payload, which reads digest and size from the disk: 3 bytes of
    // content with pad_to 10 are signed as 10 bytes.
    if (f.pad_to) {
      if (truncate(p.c_str(), static_cast<off_t>(*f.pad_to)) != 0) {
      }
    }
    // Set explicitly because copy_file brings the source's mode along and the umask shapes newly
    // written files.
    chmod(p.c_str(), f.executable ? 0755 : 0644);
  }
  out.payload = signed_payload(spec, out.install_dir);
  // `auto` copies the array out of the temporary document; a reference would dangle after this
  // statement.
  auto files = nlohmann::json::parse(out.payload)["files"];
  for (const auto& f : files)
    entries.push_back(
        {f["path"].get<std::string>(), f["sha256"].get<std::string>(), f["sizeBytes"].get<std::uint64_t>()});

  fs::path key = spec.key.empty() ? source_dir() / "tests/keys/trust-ed25519.pem" : spec.key;
  auto record = trusted::SignedRecord::make(out.payload, sign_with_key(out.payload, key));
  (void)install::write_signed_record(out.manifests, spec.tool_id, record);

  install::InstallManifest m;
  m.tool_id = spec.tool_id;
  m.version = spec.version;
  m.install_dir = out.install_dir.string();
  m.installed_at = 1767000000;
  for (const auto& e : entries) m.size_bytes += e.size_bytes;
  m.files = integrity::snapshot_installed(out.install_dir, entries);
  (void)install::write_install_manifest(out.manifests, m);
  return out;
}

}  // namespace test_support
