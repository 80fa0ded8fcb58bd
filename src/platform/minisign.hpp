// minisign signatures: public-key and signature files, and their verification.
//
// A public key file is an "untrusted comment: " line and a base64 line of the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature
// file holds an untrusted comment line, a base64 line of the algorithm ("Ed":
// the message itself is signed; "ED": its BLAKE2b-512 digest is signed), the
// key id and the 64-byte signature, then a "trusted comment: " line and the
// base64 of the global signature over the signature bytes and that comment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // True for the "ED" form, which signs the BLAKE2b-512 digest of the message.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key from the text of a key file (comment line, then key line)
// or from the bare base64 key line. Fails with a description of the fault.
Result<PublicKey> parse_public_key(std::string_view text);

// Reads the text of a signature file. Fails with a description of the fault.
Result<Signature> parse_signature(std::string_view text);

// Checks `message` against the signature: algorithm, key id, the signature
// itself, then the global signature over the trusted comment. Fails with the
// first check that does not hold.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The BLAKE2b-512 digest that the prehashed form signs, fed in pieces, so a
// large message never has to be held whole.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hash is spent afterwards.
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `verify` for a prehashed signature given the message's digest (from Prehash).
// Fails like `verify`, and with "the signature is not of the prehashed form" for a legacy one.
Result<void> verify_digest(const PublicKey& key, const Signature& signature,
                           const std::array<std::uint8_t, 64>& digest);

// Key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace minisign
