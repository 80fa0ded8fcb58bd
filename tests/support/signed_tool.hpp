// A tool as the guard sees it: an install folder <root>/<tool>/<version>/install
// and a signed record of its manifest, signed with the test trust key
// (tests/keys/trust-ed25519.pem, the key of the default build).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The signature (hex) of `payload` by the test trust key; empty when openssl fails.
std::string sign_with_test_key(const std::string& payload);

struct TestPolicy {
  std::string mode;
  std::vector<std::string> hosts;
  bool enforce = false;
};

// Manifest JSON for `tool`/`version` with an optional network policy.
std::string manifest_json(const std::string& tool, const std::string& version,
                          const std::optional<TestPolicy>& policy);

struct SignedRecordText {
  std::string manifest;  // base64 of the payload
  std::string sig;       // hex
};
SignedRecordText signed_record(const std::string& payload);

// Creates root/tool/version/install and returns it.
std::filesystem::path make_install_folder(const std::filesystem::path& root, const std::string& tool,
                                          const std::string& version);

}  // namespace test_support
