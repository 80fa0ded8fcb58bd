// An installed tool as the install code leaves it: the files in
// <local>/tools/<id>/<version>/install, the signed record and the install
// record written by the install module's own writers, the manifest signed
// with a key of the test's choice (the test trust key by default).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/signed_tool.hpp"

namespace test_support {

struct ToolFile {
  std::string path;     // relative, as signed
  std::string content;  // bytes written
  bool executable = false;
  // When set, the file is extended with zero bytes to this size (sparse) after `content`.
  std::optional<std::uint64_t> pad_to{};
  // When set, the file's bytes are copied from here instead of `content`.
  std::optional<std::filesystem::path> copy_from{};
};

struct ToolSpec {
  std::string tool_id;
  std::string version = "1.0.0";
  std::optional<std::string> entrypoint;
  std::vector<ToolFile> files;
  std::optional<TestPolicy> network;
  // Signing key (PEM); empty: the test trust key.
  std::filesystem::path key;
};

struct InstalledTool {
  std::filesystem::path install_dir;
  std::filesystem::path manifests;
  std::string payload;  // the signed manifest bytes
};

// The signature (hex) of `payload` by the Ed25519 key in `key_pem`; empty when openssl fails.
std::string sign_with_key(const std::string& payload, const std::filesystem::path& key_pem);
// A fresh Ed25519 private key (PEM) at `path`; false when openssl fails.
bool make_ed25519_key(const std::filesystem::path& path);

// The signed manifest JSON of a spec (digests and sizes of the files as written).
std::string signed_payload(const ToolSpec& spec, const std::filesystem::path& install_dir);

// Writes the tree and both records below `local_data`.
InstalledTool install_tool(const std::filesystem::path& local_data, const ToolSpec& spec);

}  // namespace test_support
