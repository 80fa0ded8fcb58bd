/*
 * Turns a signed record into a manifest, and checks paths and names by their text alone, without
 * touching the disk. SignedRecord::open decodes the base64 payload, has verify_signature check
 * those exact bytes, and parses them as JSON after a key has matched, so unsigned text does not
 * reach the manifest reader there. verify_signature decodes the hex signature for verify_ed25519,
 * whose checks before the libsodium call give malformed keys and scalars their own error texts.
 * The check_install forms compare a manifest with the folder parts that install_dir_parts reads.
 * Between calls nothing is kept but libsodium's one-time setup.
 */
#include "trusted.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/codec.hpp"
#include "platform/utf8.hpp"
#include "tanvo_config.hpp"

namespace trusted {
namespace {

constexpr std::string_view kVerifierPrefix = "signature error: ";

// Threads that arrive together wait here until the first has finished the setup. sodium_init
// returns 1 when the library was already set up, so just a negative result counts as failure.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be trusted
  });
}

// Frees the number on each way out of decompresses, the early returns included.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// A new number starts at 0; building p below by setting a single bit depends on that.
Bn bn() {
  return Bn(BN_new());
}

// Whether 32 bytes decode as a compressed Edwards point: y (the low 255 bits,
// little-endian) must give a square x^2 = (y^2 - 1) / (d y^2 + 1) mod p. Only
// used to name the reason; libsodium makes the decision.
bool decompresses(const unsigned char key[32]) {
  unsigned char be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so key[31] becomes be[0].
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  // The top bit carries the sign of x and is no part of y.
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn();
  BN_one(one.get());
  // p = 2^255 - 19: bit 255 set on a zero, then 19 taken away.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  // An encoded y may be p or more; it is reduced, not refused. For example 2^255 - 18 is p + 1 and
  // becomes 1.
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  // p - 121665 stands for -121665, which keeps the number non-negative.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());             // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());  // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());  // d y^2 + 1 (never 0: d is no square)
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  // x^2 is 0 when y is 1 or -1. Zero is a square, but the power below would give 0 and not 1, so
  // it has to be accepted here.
  if (BN_is_zero(w.get())) return true;
  // The exponent (p - 1) / 2; p is odd, so the shift loses nothing.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());  // Euler's criterion
  // The power is 1 for a square and p - 1 for a non-square.
  return BN_is_one(t.get());
}

// Whether S (little-endian) lies below the group order L.
bool scalar_canonical(const unsigned char s[32]) {
  static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Index 31 is the most significant byte, so the first difference from the top decides: 0x0f
  // there is below L at once, 0x11 is above, and 0x10 moves on to byte 30.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L[i]) return true;
    if (s[i] > L[i]) return false;
  }
  // All bytes equal means S is L itself, which is not below it.
  return false;
}

// Path components the way the platform splits them: a leading "/" is the
// root, empty and "." components vanish (a leading "." stays), ".." is kept.
std::vector<std::string> components(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  // Stays false after a root, so "./a" gives ".", "a" while "/./a" gives "/", "a".
  bool first = out.empty();
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
    // For the last part j is the size, so i passes the end and the loop stops.
    i = j + 1;
  }
  return out;
}

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keeps the root and the dot components from standing in for a tool or a version, as ".." would in
// "/x/../1.0/install".
bool is_name(const std::string& c) {
  return c != "/" && c != "." && c != "..";
}

}  // namespace

SignedRecord SignedRecord::make(std::string_view payload_bytes, std::string_view sig) {
  return SignedRecord{codec::base64_encode(payload_bytes), std::string(sig)};
}

std::string SignedRecord::to_json_text() const {
  return strict_json::dump(strict_json::to_json(*this));
}

Result<SignedRecord> read_signed_record(std::string_view text) {
  return strict_json::read<SignedRecord>(text);
}

Result<SignedManifest> read_signed_manifest(std::string_view payload) {
  return strict_json::read<SignedManifest>(payload);
}

Result<SignedManifest> SignedRecord::open(const std::vector<std::string>& keys) const {
  auto payload = codec::base64_decode(manifest);
  if (!payload.ok()) return err("signed manifest: {}", payload.error());
  std::string pending = "no trusted key";
  bool verified = false;
  for (const auto& key : keys) {
    // The signature covers the decoded bytes, not their base64 text.
    auto r = verify_signature(*payload, sig, key);
    if (r.ok()) {
      verified = true;
      break;
    }
    pending = std::move(r).error();
  }
  if (!verified) return err("signed manifest is not signed by Tanvo ({})", pending);
  auto m = read_signed_manifest(*payload);
  if (!m.ok()) return err("signed manifest: {}", m.error());
  // A digest names a blob cache file later: only 64 hex digits may do that.
  for (const auto& f : m->files)
    if (!codec::is_sha256_hex(f.sha256)) return err("signed manifest: invalid sha256 for {}", f.path);
  return m;
}

std::vector<std::string> trusted_keys() {
  return {std::string(config::trust_key)};
}

Result<void> verify_signature(std::string_view message, std::string_view sig_hex, std::string_view key_hex) {
  auto sig = codec::hex_decode(sig_hex);
  if (!sig.ok()) return err("signature: {}", sig.error());
  return verify_ed25519(message, *sig, key_hex);
}

Result<void> verify_ed25519(std::string_view message, std::string_view sig_bytes, std::string_view key_hex) {
  // Both length checks must precede the pointer use below: the checks and libsodium read 64 and 32
  // bytes without being told a size.
  if (sig_bytes.size() != 64) return err("signature length {} != 64", sig_bytes.size());
  auto key = codec::hex_decode(key_hex);
  if (!key.ok()) return err("public key: {}", key.error());
  if (key->size() != 32) return err("public key length != 32");
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  auto* s = reinterpret_cast<const unsigned char*>(sig_bytes.data());
  if (!decompresses(k)) return err("public key: {}Cannot decompress Edwards point", kVerifierPrefix);
  if (!scalar_canonical(s + 32)) return err("verify: {}Cannot use scalar with high-bit set", kVerifierPrefix);
  init_sodium();
  // The decision: libsodium's strict verifier (canonical S, no small-order R or A).
  if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  k) != 0)
    return err("verify: {}Verification equation was not satisfied", kVerifierPrefix);
  return {};
}

Result<void> SignedManifest::check_install(std::string_view id, const std::filesystem::path& folder) const {
  if (tool_id != id) return err("signed manifest belongs to another app ({})", tool_id);
  auto parts = install_dir_parts(folder);
  // A folder of another shape gets the same mismatch error. A version containing "/" or equal to
  // ".." can never match, since no such component comes back from install_dir_parts.
  if (!parts || parts->tool != tool_id || parts->version != version)
    return err("install folder {} does not match {}/{}", utf8::lossy(folder.native()), tool_id, version);
  return {};
}

Result<void> SignedManifest::check_install(const std::filesystem::path& folder) const {
  auto parts = install_dir_parts(folder);
  if (!parts) return err("not a Tanvo install folder");
  if (parts->tool != tool_id) return err("signed manifest belongs to another app ({})", tool_id);
  if (parts->version != version)
    return err("install folder {} does not match {}/{}", utf8::lossy(folder.native()), tool_id, version);
  return {};
}

Result<std::filesystem::path> SignedManifest::entrypoint_in(const std::filesystem::path& folder) const {
  if (!entrypoint) return err("signed manifest has no entrypoint");
  // Has to come before the join: with an absolute right side, operator/ would drop `folder`, and
  // ".." segments would climb out of it.
  std::string rel = TRY(validate_relative_path(*entrypoint));
  return folder / rel;
}

std::optional<InstallDir> install_dir_parts(const std::filesystem::path& path) {
  auto c = components(path.native());
  std::size_t n = c.size();
  // Three named parts plus at least one for the root: "/t/1.0/install" has four, "t/1.0/install"
  // has three and is refused.
  if (n < 4) return std::nullopt;
  if (c[n - 1] != "install" || !is_name(c[n - 2]) || !is_name(c[n - 3])) return std::nullopt;
  // Just the tool and version must be UTF-8; the root may hold other bytes.
  if (!utf8::is_valid(c[n - 2]) || !utf8::is_valid(c[n - 3])) return std::nullopt;
  std::string root;
  // Rebuilds the root from what precedes the tool, so "/opt//apps/t/1.0/install" gives the root
  // "/opt/apps".
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (c[i] == "/") {
      root = "/";
      continue;
    }
    // No second slash after the root "/", and none before a relative first part.
    if (!root.empty() && root.back() != '/') root += '/';
    root += c[i];
  }
  return InstallDir{std::filesystem::path(root), c[n - 3], c[n - 2]};
}

Result<std::string> validate_relative_path(std::string_view text) {
  if (text.empty()) return err("empty path");
  std::string copy(text);
  for (auto& ch : copy)
    if (ch == '\\') ch = '/';
  // Runs after the backslashes are turned, so "\x" is caught as absolute too. The error shows the
  // text as given.
  if (copy[0] == '/') return err("absolute path forbidden: {}", text);
  // A colon is refused at any position, not just after a first letter.
  if (copy.find(':') != std::string::npos) return err("drive letter forbidden: {}", text);
  // A NUL byte would silently cut the path short when it reaches the system.
  if (copy.find('\0') != std::string::npos) return err("invalid path segment in: {}", text);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = copy.find('/', start);
    std::string_view seg =
        std::string_view(copy).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A trailing slash is refused as well: "a/" ends in an empty segment.
    if (seg.empty() || seg == "." || seg == "..") return err("invalid path segment in: {}", text);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return copy;
}

bool valid_tool_id(std::string_view id) {
  // The empty test comes first because id[0] needs a character. Bytes of 0x80 and above fail the
  // loop below, so no UTF-8 letter passes.
  if (id.empty() || id.size() > 64 || id[0] == '-') return false;
  for (unsigned char c : id)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

bool valid_tool_slug(std::string_view slug) {
  // Barring a leading dot rules out "." and ".."; dots further in are fine, as in "a..b".
  if (slug.empty() || slug.size() > 128 || slug[0] == '.') return false;
  for (unsigned char c : slug)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

Result<BuildManifestResponse> read_build_manifest_response(std::string_view body) {
  return strict_json::read<BuildManifestResponse>(body);
}

}  // namespace trusted
