/*
 * Turns minisign key and signature texts into fixed-size structs and checks Ed25519 signatures
 * with libsodium. Both parsers split the text into lines, decode the base64 ones and copy fields
 * out by byte offset, once the decoded length has been checked. Verification of a whole message
 * and of a ready digest meet in one shared check, which differs only in the bytes it is given.
 * Prehash produces that digest, either piecewise for a caller or in one go inside verify.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void init_sodium() {
  // Thread-safe and idempotent; a failure leaves the verifiers refusing (they need no randomness).
  static const int once = sodium_init();
  (void)once;
}

// Splits text into lines, dropping one trailing "\r" of each (files edited on other systems).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so they are valid only as long as the caller's buffer. A final
  // line feed adds no empty line: "a\nb\n" gives two lines, "a\n\n" gives "a" and "".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64(std::string_view what, std::string_view text) {
  // Four characters carry three bytes; the extra 3 cover a remainder lost by the division. A
  // 56-character key line gets 45 bytes of room for its 42.
  std::vector<std::uint8_t> bin(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Because `end` is passed, libsodium reports where it stopped instead of failing on trailing
  // characters, so success also requires that `end` reached the end of the text.
  if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return err("{} is not valid base64", what);
  }
  bin.resize(len);
  return bin;
}

}  // namespace

// Walks from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 give
// "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign stores the id little-endian and prints it as one 64-bit number.
  std::string out;
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<size_t>(i)]);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  init_sodium();
  std::vector<std::string_view> lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2) {
    if (!lines[0].starts_with(untrusted_prefix)) return err("missing untrusted comment line");
    key_line = lines[1];
  } else {
    return err("expected a comment line and a key line");
  }
  auto bin = TRY(base64("key line", key_line));
  // 2 algorithm bytes, 8 of key id and 32 of key; the fixed offsets below rely on this exact
  // length.
  if (bin.size() != 42) return err("key line has a wrong length ({} bytes)", bin.size());
  if (bin[0] != 'E' || bin[1] != 'd') return err("unsupported key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), bin.data() + 2, 8);
  std::memcpy(key.key.data(), bin.data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  init_sodium();
  std::vector<std::string_view> lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return err("signature file must have 4 lines, not {}", lines.size());
  if (!lines[0].starts_with(untrusted_prefix)) return err("missing untrusted comment line");
  auto sig = TRY(base64("signature line", lines[1]));
  // 2 algorithm bytes, 8 of key id and 64 of signature.
  if (sig.size() != 74) return err("signature line has a wrong length ({} bytes)", sig.size());
  Signature out;
  if (sig[0] == 'E' && sig[1] == 'd') {
    out.prehashed = false;
  } else if (sig[0] == 'E' && sig[1] == 'D') {
    out.prehashed = true;
  } else {
    return err("unsupported signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig.data() + 2, 8);
  std::memcpy(out.signature.data(), sig.data() + 10, 64);
  if (!lines[2].starts_with(trusted_prefix)) return err("missing trusted comment line");
  // Stored without its prefix, since the global signature covers only the text after it.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = TRY(base64("global signature line", lines[3]));
  if (global.size() != 64) return err("global signature has a wrong length ({} bytes)", global.size());
  std::memcpy(out.global_signature.data(), global.data(), 64);
  return out;
}

namespace {

// The signature over `signed_bytes` (the message, or its digest for the
// prehashed form), then the global signature over the trusted comment.
Result<void> check(const PublicKey& key, const Signature& signature, const unsigned char* signed_bytes,
                   std::size_t size) {
  init_sodium();
  // Comparing ids first lets a wrong key be reported with both ids rather than as a bare
  // verification failure.
  if (key.key_id != signature.key_id) {
    return err("signature key id {} does not match public key id {}", key_id_text(signature.key_id),
               key_id_text(key.key_id));
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, size, key.key.data()) != 0)
    return err("signature verification failed");

  // The global signature covers the 64 raw signature bytes followed directly by the comment, which
  // ties the comment to this one signature: a comment and global signature taken from another file
  // fail here.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0) {
    return err("trusted comment signature verification failed");
  }
  return ok_result();
}

}  // namespace

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  if (signature.prehashed) {
    Prehash hash;
    hash.update(message);
    return verify_digest(key, signature, hash.finish());
  }
  return check(key, signature, reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

Result<void> verify_digest(const PublicKey& key, const Signature& signature,
                           const std::array<std::uint8_t, 64>& digest) {
  // A legacy signature covers the message itself, so a digest can't be checked against it.
  if (!signature.prehashed) return err("the signature is not of the prehashed form");
  return check(key, signature, digest.data(), digest.size());
}

struct Prehash::State {
  crypto_generichash_blake2b_state blake2b;
};

Prehash::Prehash() : state_(std::make_unique<State>()) {
  init_sodium();
  // No key, and the full 64-byte output; `finish` must ask for the same length.
  crypto_generichash_blake2b_init(&state_->blake2b, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

// Defaulted here rather than in the header because unique_ptr can delete State only where its
// definition is visible.
Prehash::~Prehash() = default;

void Prehash::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(&state_->blake2b, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size());
}

std::array<std::uint8_t, 64> Prehash::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_blake2b_final(&state_->blake2b, out.data(), out.size());
  return out;
}

}  // namespace minisign
