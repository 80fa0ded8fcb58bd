// Fuzz target for everything that reads outside input in the trust core: the
// strict record reader, SignedRecord::open, the codecs and the path rules.
// Besides crashes it checks properties that must hold for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/integrity.hpp"
#include "platform/codec.hpp"
#include "trusted.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A tagged union shaped like the guard's requests.
struct Ping {
  static constexpr std::string_view json_tag = "ping";
  static constexpr std::string_view json_name = "Ping";
  static constexpr auto json_fields() { return std::tuple<>(); }
};
struct Apply {
  std::string tool_dir;
  trusted::SignedRecord record;
  std::optional<std::uint32_t> pid;
  static constexpr std::string_view json_tag = "apply";
  static constexpr std::string_view json_name = "Apply";
  static constexpr auto json_fields() {
    return std::make_tuple(strict_json::required("tool_dir", &Apply::tool_dir),
                           strict_json::required("record", &Apply::record),
                           strict_json::optional("pid", &Apply::pid));
  }
};
using Request = std::variant<Ping, Apply>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever the strict reader accepts must be JSON.
  auto rec = trusted::read_signed_record(text);
  auto man = trusted::read_signed_manifest(text);
  auto resp = trusted::read_build_manifest_response(text);
  auto file = strict_json::read<integrity::InstalledFile>(text);
  auto req = strict_json::read_tagged<Request>(text, "op", "Request");
  auto loose = strict_json::read_tagged<Request>(text, "op", "Request", strict_json::request_rules);
  if (rec.ok() || man.ok() || resp.ok() || file.ok() || req.ok() || loose.ok())
    check(nlohmann::json::accept(text));
  // The request rules only add the array form; they refuse nothing the others accept.
  if (req.ok()) check(loose.ok() && loose->index() == req->index());
  if (loose.ok()) {
    // Written with the tag first and read back, it is the same request.
    auto again = strict_json::read_tagged<Request>(
        strict_json::dump(strict_json::to_json_tagged(*loose, "op")), "op", "Request");
    check(again.ok() && again->index() == loose->index());
  }
  if (!rec.ok()) check(rec.error().find(" at line ") != std::string::npos);

  if (rec.ok()) {
    auto opened = rec->open(trusted::trusted_keys());
    (void)opened;
    auto other = rec->open({std::string(64, 'a'), "01" + std::string(62, '0')});
    check(!other.ok());  // no forgery under a key nobody holds
    // Writing and reading back gives the same two texts.
    auto again = trusted::read_signed_record(rec->to_json_text());
    check(again.ok() && again->manifest == rec->manifest && again->sig == rec->sig);
  }
  if (man.ok()) {
    (void)man->entrypoint_in("/x/abc/1/install");
    (void)man->check_install("/x/abc/1/install");
  }

  // Only the canonical encoding decodes.
  auto b = codec::base64_decode(text);
  if (b.ok()) check(codec::base64_encode(*b) == text);
  auto h = codec::hex_decode(text);
  if (h.ok()) check(codec::hex_encode(*h) == codec::ascii_lower(text));

  auto rel = trusted::validate_relative_path(text);
  if (rel.ok()) {
    check(!rel->empty() && rel->front() != '/' && rel->find('\0') == std::string::npos);
    std::string_view r = *rel;
    for (std::size_t start = 0;;) {
      auto end = r.find('/', start);
      auto seg = r.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      check(!seg.empty() && seg != "." && seg != "..");
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  auto parts = trusted::install_dir_parts(std::string(text));
  if (parts) check(!parts->root.empty());
  return 0;
}
