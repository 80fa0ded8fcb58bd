/*
 * Makes the signed manifest of a tool and its install folder for tests. manifest_json produces the
 * text, and signed_record pairs its base64 form with a signature from openssl and the test trust
 * key.
 */
#include "support/signed_tool.hpp"

#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "platform/spawn.hpp"
#include "support/temp_home.hpp"

namespace test_support {

// The payload is signed byte for byte, so even a change of whitespace in the JSON needs a new
// signature. The temporary folder holding both files goes away on return.
std::string sign_with_test_key(const std::string& payload) {
  TempDir dir;
  auto in = dir.path() / "payload";
  auto out = dir.path() / "sig";
  write_file(in, payload);
  spawn::Options o;
  o.argv = {"openssl",   "pkeyutl",   "-sign",
            "-rawin",    "-inkey",    (source_dir() / "tests/keys/trust-ed25519.pem").string(),
            "-in",       in.string(), "-out",
            out.string()};
  o.search_path = true;
  auto r = spawn::run_capture(o);
  if (!r || !r->status.success()) return "";
  return codec::hex_encode(read_file(out));
}

std::string manifest_json(const std::string& tool, const std::string& version,
                          const std::optional<TestPolicy>& policy) {
  nlohmann::ordered_json j = {{"toolId", tool},   {"version", version},  {"os", "linux"},
                              {"arch", "x86_64"}, {"entrypoint", "run"}, {"files", nlohmann::json::array()}};
  // Without a policy the "network" key is absent, not null.
  if (policy) j["network"] = {{"mode", policy->mode}, {"hosts", policy->hosts}, {"enforce", policy->enforce}};
  return j.dump();
}

// The signature covers the raw payload, not its base64 form, so a verifier must decode first.
SignedRecordText signed_record(const std::string& payload) {
  return {codec::base64_encode(payload), sign_with_test_key(payload)};
}

std::filesystem::path make_install_folder(const std::filesystem::path& root, const std::string& tool,
                                          const std::string& version) {
  auto dir = root / tool / version / "install";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace test_support
