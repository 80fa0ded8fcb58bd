// Reading a call's named arguments. The framework's own commands, its plugins
// and the launcher's command table all read through this one reader; they
// differ only in how a failure reads:
//
//   plugin wording   "{cmd}: {key} must be {what}", `cmd` being the plugin's
//                    command ("get"), `what` the kind below ("a text").
//   command wording  "invalid args `{key}` for command `{command}`: {reason}",
//                    with the JSON decoder's reasons: "command {} missing
//                    required key {}", "invalid type: integer `7`, expected a
//                    string", "invalid value: integer `-1`, expected u32", and
//                    for a raw-bytes payload "command {} expected a value for
//                    key {} but the IPC call used a bytes payload".
//
// A key that is not in the argument object (or an argument value that is no
// object) is missing. Keys nobody asks for are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.hpp"
#include "platform/result.hpp"

namespace framework {

class Args {
 public:
  // Plugin wording over `args`, the call's argument value; `args` must outlive
  // the reader.
  Args(const Json& args, std::string_view cmd);
  // Command wording over `call`, which must outlive the reader.
  static Args for_command(const Call& call);

  // A required text ("a text" / "a string").
  Result<std::string> text(std::string_view key) const;
  // A text that may be missing or null; any other type fails.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // The text under `key`, or nothing when it is missing or no text: for
  // arguments whose wrong type means "use the default".
  std::optional<std::string> given_text(std::string_view key) const;
  // A required list of texts ("a list of texts" / "a sequence").
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // The required resource id `rid`, 0 to 2^32 - 1 ("a resource number" / "u32").
  Result<std::uint32_t> rid() const;
  // A required unsigned number up to 2^64 - 1 ("an unsigned number" / "u64").
  Result<std::uint64_t> u64(std::string_view key) const;
  // A required signed 64-bit integer ("an integer" / "i64").
  Result<std::int64_t> integer(std::string_view key) const;
  // An integer that may be missing or null; any other type fails.
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
  // Whether the key is present, whatever its value.
  bool has(std::string_view key) const;

 private:
  enum class Wording { plugin, command };
  Args(const Json& args, std::string cmd, Wording wording, bool raw_payload);

  // What a reading expects, in both wordings.
  struct Kind {
    std::string_view plugin;   // "a text"
    std::string_view decoder;  // "a string"
  };
  // The value under `key`, nothing when missing; fails for a raw-bytes payload
  // in command wording.
  Result<std::optional<Json>> lookup(std::string_view key, const Kind& kind) const;
  Err missing(std::string_view key, const Kind& kind) const;
  Err wrong_type(std::string_view key, const Kind& kind, const Json& found) const;
  Err out_of_range(std::string_view key, const Kind& kind, const Json& found) const;
  Err fail(std::string_view key, const Kind& kind, std::string reason) const;
  Result<std::int64_t> as_integer(std::string_view key, const Json& v) const;
  Result<std::uint64_t> unsigned_in(std::string_view key, const Kind& kind, std::uint64_t max) const;

  const Json& args_;
  std::string cmd_;
  Wording wording_;
  bool raw_payload_;
};

}  // namespace framework
