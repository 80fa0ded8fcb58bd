/*
 * Tests how signed manifests are checked before a tool may run: signature, record, network policy,
 * path rules and install folder. Signer makes valid signatures with the test trust key, which the
 * build's configured key must match, and the tests then damage one part at a time and compare
 * exact error texts. Published vectors and the openssl command line serve as references
 * independent of that helper. The last tests cover the text codecs and the rules for paths, ids
 * and slugs, which need no signature.
 */
#include "trusted.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/codec.hpp"
#include "support/temp_home.hpp"
#include "tanvo_config.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::source_dir;
using test_support::TempDir;
using test_support::write_file;

// For input known to be valid hex: the result is dereferenced without a check.
std::string unhex(std::string_view h) {
  return *codec::hex_decode(h);
}

// The signing half of the test trust key (tests/keys/trust-ed25519.pem): the
// PKCS#8 document ends with the 32-byte seed.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // In libsodium's layout the 64-byte secret key is the seed followed by the public key, which is
  // why the seed alone is enough to rebuild both arrays.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  // The seed must hold at least 32 bytes, since libsodium gets a bare pointer and no length.
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and many Signers can be built in one process.
  explicit Signer(std::string_view seed) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  }
  // Turns the PEM text into its DER bytes by joining the lines between the dashed markers. getline
  // drops the line breaks, which matters because the decoder rejects a line break inside base64.
  // The view passed to the constructor points into `der`, which lives until the keys are derived.
  static Signer test_key() {
    std::string pem = read_file(source_dir() / "tests/keys/trust-ed25519.pem");
    std::string b64;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("-----", 0) != 0) b64 += line;
    std::string der = *codec::base64_decode(b64);
    return Signer(std::string_view(der).substr(der.size() - 32));
  }
  std::string key_hex() const {
    return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(pk), 32));
  }
  // Returns the 64 raw bytes, R in the first half and the scalar S in the second. Ed25519 signing
  // is deterministic, so equal input gives equal bytes; the tests that compare signatures with
  // published ones depend on that.
  std::string sign(std::string_view msg) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), 64);
  }
  std::string sign_hex(std::string_view msg) const { return codec::hex_encode(sign(msg)); }
};

// The signature covers these exact bytes, so spacing and field order count. The digest mixes upper
// and lower case on purpose of the later check that it is kept as written.
const std::string kPayload =
    R"({"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64","entrypoint":"bin/run.sh",)"
    R"("files":[{"path":"bin/run.sh","sha256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",)"
    R"("sizeBytes":12,"executable":true}],"network":{"mode":"declared","hosts":["a.example"],"enforce":true}})";

// The other tests sign with the key file and open with the built-in list. If the two drifted apart
// they would fail with signature errors, and this test names the cause.
TEST(Trusted, TestKeyIsTheBuiltInKey) {
  EXPECT_EQ(Signer::test_key().key_hex(), config::trust_key);
  auto keys = trusted::trusted_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], config::trust_key);
  EXPECT_TRUE(codec::is_sha256_hex(keys[0]));  // 64 hex characters
}

TEST(Trusted, OpensASignedRecord) {
  auto signer = Signer::test_key();
  // make() stores the payload as base64 and takes the signature as hex; open() reverses the first
  // step, verifies the decoded bytes and only then parses them.
  auto rec = trusted::SignedRecord::make(kPayload, signer.sign_hex(kPayload));
  EXPECT_EQ(*codec::base64_decode(rec.manifest), kPayload);
  auto m = rec.open(trusted::trusted_keys());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->tool_id, "abc");
  EXPECT_EQ(m->entrypoint, "bin/run.sh");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].sha256, "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_TRUE(m->files[0].executable);
  ASSERT_TRUE(m->network);
  EXPECT_EQ(m->network->hosts, std::vector<std::string>{"a.example"});
  // Changing the clone must leave the manifest's own host list alone, so the list has to be copied
  // and not shared.
  auto copy = m->network->clone();
  copy.hosts.push_back("b");
  EXPECT_EQ(m->network->hosts.size(), 1u);

  // Upper-case signature hex is kept as given and verifies the same.
  std::string upper = signer.sign_hex(kPayload);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto rec_upper = trusted::SignedRecord::make(kPayload, upper);
  EXPECT_EQ(rec_upper.sig, upper);
  EXPECT_TRUE(rec_upper.open(trusted::trusted_keys()).ok());
}

// The two bytes `m"` are 6d 22, which encode to bSI=. Writing puts manifest before sig, while
// reading accepts either order and skips unknown fields. The column in the last error is the
// closing brace: the text is 19 characters long.
TEST(Trusted, RecordJsonForm) {
  auto rec = trusted::SignedRecord::make("m\"", "ab");
  EXPECT_EQ(rec.to_json_text(), R"({"manifest":"bSI=","sig":"ab"})");
  EXPECT_EQ(trusted::SignedRecord::make("", "x").manifest, "");
  auto back = trusted::read_signed_record(R"({"extra":{"a":1},"sig":"ab","manifest":"bSI="})");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->to_json_text(), rec.to_json_text());
  EXPECT_EQ(trusted::read_signed_record(R"({"manifest":"bSI="})").error(),
            "missing field `sig` at line 1 column 19");
}

// One rule decides confinement for launch, proxy, client and service alike.
TEST(Trusted, PolicyConfinesOnlyWhenEnforcedAndNotUserChosen) {
  struct Case {
    std::string mode;
    bool enforce;
    bool confines;
  } cases[] = {
      {"declared", true, true},      {"", true, true},
      {"declared", false, false},    {"user_chosen", true, false},
      {"user_chosen", false, false}, {"", false, false},
  };
  // Both conditions are needed: enforcement must be on and the mode must not be user_chosen. An
  // empty mode behaves like a declared one, so leaving the mode out does not lift confinement.
  for (const auto& c : cases) {
    trusted::NetworkPolicy p;
    p.mode = c.mode;
    p.enforce = c.enforce;
    EXPECT_EQ(p.confines(), c.confines) << "mode=" << c.mode << " enforce=" << c.enforce;
  }
}

// The table fixes the order of the checks as well as their texts: base64 first, then the
// signature, then the JSON, then the digests in it. Content is therefore not parsed until a key
// has verified it.
TEST(Trusted, OpenErrorTexts) {
  auto signer = Signer::test_key();
  const std::string good_sig = signer.sign_hex(kPayload);
  const std::string b64 = codec::base64_encode(kPayload);
  std::string flipped = kPayload;
  // Byte 10 is the quote that opens the tool id, and flipping its lowest bit makes it `#`. The
  // result is no longer JSON, yet the expected error is about the signature, which shows that
  // verification comes before parsing.
  flipped[10] ^= 1;
  std::string high_s = signer.sign(kPayload);
  {
    // S + L: the same signature with a non-canonical scalar.
    static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds the group order to S byte by byte, lowest byte first. For example ff + ed is 1ec, so ec
    // is stored and 1 is carried. S is below L, and L is just above 2^252, so the sum fits in 32
    // bytes and no carry is lost at the end. Since L times the base point is the identity, only a
    // range check on S can tell the two signatures apart.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned v = static_cast<unsigned char>(high_s[32 + i]) + L[i] + carry;
      high_s[32 + i] = static_cast<char>(v & 0xff);
      carry = v >> 8;
    }
  }
  // Despite its name, the table signs this text correctly; what it lacks is the `files` field. The
  // same goes for the two digest texts below: a valid signature does not excuse malformed content.
  const std::string unsigned_payload = R"({"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64"})";
  const std::string bad_digest =
      R"({"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64","files":[{"path":"x","sha256":"../../x","sizeBytes":1}]})";
  const std::string short_digest =
      R"({"toolId":"abc","version":"1.0","os":"linux","arch":"x86_64","files":[{"path":"y","sha256":"abcd","sizeBytes":1}]})";
  // A well-formed key that signed nothing here, so it reaches the verification step and fails
  // there. The next one has the right length too, but its bytes encode y = 2, which is not on the
  // curve.
  const std::string other_key = Signer(std::string(32, '\x07')).key_hex();
  const std::string not_a_point = "02" + std::string(62, '0');
  const std::string keys_default = config::trust_key.data();

  struct Case {
    const char* name;
    std::string manifest, sig;
    std::vector<std::string> keys;
    std::string expected;  // "" = opens
  };
  const std::vector<std::string> k{keys_default};
  // Symbols are reported by their byte value: 10 is a line break, 32 a blank, 45 a minus sign and
  // 61 an equals sign. In `bR==` the R stands for 17, binary 010001, and the last four bits belong
  // to no byte, so they must be zero; `bQ==` with 16 would pass. Removing one digit from the
  // signature makes the count odd, removing two leaves 63 whole bytes. With several keys one
  // success is enough, and if all fail the error of the last one is reported.
  const Case cases[] = {
      {"good", b64, good_sig, k, ""},
      {"line break in base64", b64.substr(0, 8) + "\n" + b64.substr(8), good_sig, k,
       "signed manifest: Invalid symbol 10, offset 8."},
      {"blank in base64", " " + b64, good_sig, k, "signed manifest: Invalid symbol 32, offset 0."},
      {"url alphabet", "-_-_", good_sig, k, "signed manifest: Invalid symbol 45, offset 0."},
      {"padding left out", "bQ", good_sig, k, "signed manifest: Invalid padding"},
      {"too much padding", "bQ===", good_sig, k, "signed manifest: Invalid padding"},
      {"padding inside", "bQ==bQ==", good_sig, k, "signed manifest: Invalid symbol 61, offset 2."},
      {"one symbol", "b===", good_sig, k, "signed manifest: Invalid input length: 1"},
      {"unused bits set", "bR==", good_sig, k, "signed manifest: Invalid last symbol 82, offset 1."},
      {"sig 127 digits", b64, good_sig.substr(1), k,
       "signed manifest is not signed by Tanvo (signature: Odd number of digits)"},
      {"sig 126 digits", b64, good_sig.substr(2), k,
       "signed manifest is not signed by Tanvo (signature length 63 != 64)"},
      {"sig not hex", b64, "zz" + good_sig.substr(2), k,
       "signed manifest is not signed by Tanvo (signature: Invalid character 'z' at position 0)"},
      {"sig with a blank", b64, good_sig.substr(0, 5) + " " + good_sig.substr(6), k,
       "signed manifest is not signed by Tanvo (signature: Invalid character ' ' at position 5)"},
      {"key not hex",
       b64,
       good_sig,
       {"x" + keys_default.substr(1)},
       "signed manifest is not signed by Tanvo (public key: Invalid character 'x' at position 0)"},
      {"key odd",
       b64,
       good_sig,
       {keys_default.substr(1)},
       "signed manifest is not signed by Tanvo (public key: Odd number of digits)"},
      {"key short",
       b64,
       good_sig,
       {keys_default.substr(2)},
       "signed manifest is not signed by Tanvo (public key length != 32)"},
      {"key not a point",
       b64,
       good_sig,
       {not_a_point},
       "signed manifest is not signed by Tanvo (public key: signature error: Cannot decompress Edwards "
       "point)"},
      {"flipped payload byte", codec::base64_encode(flipped), good_sig, k,
       "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
       "satisfied)"},
      {"non-canonical S", b64, codec::hex_encode(high_s), k,
       "signed manifest is not signed by Tanvo (verify: signature error: Cannot use scalar with high-bit "
       "set)"},
      {"other key",
       b64,
       good_sig,
       {other_key},
       "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
       "satisfied)"},
      {"empty key list", b64, good_sig, {}, "signed manifest is not signed by Tanvo (no trusted key)"},
      {"second key verifies", b64, good_sig, {other_key, keys_default}, ""},
      {"both keys fail: last error",
       b64,
       good_sig,
       {other_key, keys_default.substr(2)},
       "signed manifest is not signed by Tanvo (public key length != 32)"},
      {"empty payload", "", signer.sign_hex(""), k,
       "signed manifest: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"empty payload, other signature", "", good_sig, k,
       "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
       "satisfied)"},
      {"signed but no files", codec::base64_encode(unsigned_payload), signer.sign_hex(unsigned_payload), k,
       "signed manifest: missing field `files` at line 1 column 61"},
      {"digest naming a path", codec::base64_encode(bad_digest), signer.sign_hex(bad_digest), k,
       "signed manifest: invalid sha256 for x"},
      {"digest too short", codec::base64_encode(short_digest), signer.sign_hex(short_digest), k,
       "signed manifest: invalid sha256 for y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is filled in directly and not through make(), which would encode the text again
    // and hide the damaged base64 from open().
    auto r = trusted::SignedRecord{c.manifest, c.sig}.open(c.keys);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// All four fields are hex text. The seed is what the RFC calls the secret key, and an empty
// message is a valid one.
struct Vector {
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed2"
     "8dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442"
     "3643ce8"
     "0e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179"
     "c138ac1"
     "7ad9bef1177331a704"},
};

// Each vector is checked in both directions: key and signature derived from the seed must equal
// the published ones, which vouches for Signer, and the verifier must accept the published
// signature. One byte added to the message must then make it fail.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.pk);
    Signer s(unhex(v.seed));
    EXPECT_EQ(s.key_hex(), v.pk);
    EXPECT_EQ(s.sign_hex(unhex(v.msg)), v.sig);
    auto r = trusted::verify_signature(unhex(v.msg), v.sig, v.pk);
    EXPECT_TRUE(r.ok()) << r.error();
    std::string other = unhex(v.msg) + "x";
    EXPECT_FALSE(trusted::verify_signature(other, v.sig, v.pk).ok());
  }
}

// Runs the published edge cases through the same hex entry point as real signatures, so malformed
// lengths and encodings are covered along with wrong values.
TEST(Ed25519, WycheproofVectors) {
  std::ifstream in(source_dir() / "tests/fixtures/wycheproof/ed25519_test.json");
  ASSERT_TRUE(in) << "Wycheproof file missing";
  auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    std::string pk = group["publicKey"]["pk"];
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      // The file has no "acceptable" cases for Ed25519: a strict verifier decides each one.
      ASSERT_TRUE(t["result"] == "valid" || t["result"] == "invalid") << t["result"];
      bool valid = t["result"] == "valid";
      auto r = trusted::verify_signature(unhex(t["msg"].get<std::string>()), t["sig"].get<std::string>(), pk);
      EXPECT_EQ(r.ok(), valid) << t["comment"] << (r.ok() ? "" : r.error());
      ++checked;
    }
  }
  // A loop that skipped groups or found none would otherwise pass without testing anything, so the
  // count must match the one stated in the file.
  EXPECT_EQ(checked, doc["numberOfTests"].get<int>());
}

// The forgery that a lax verifier accepts: the identity point as key with
// R = identity and S = 0 satisfies [S]B = R + [k]A for every message.
TEST(Ed25519, SmallOrderKeyForgeryFails) {
  // Points are encoded by y in little-endian order, and the identity has y = 1, hence 01 and then
  // zeros. The signature is that same point as R, followed by 32 zero bytes for S: 2 + 126 digits
  // make 64 bytes.
  std::string key = "01" + std::string(62, '0');
  std::string sig = "01" + std::string(126, '0');
  // The c_str() call gives the three list elements one type, which the loop needs to deduce the
  // list.
  for (std::string msg : {"", "hello", kPayload.c_str()}) {
    auto r = trusted::verify_signature(msg, sig, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "verify: signature error: Verification equation was not satisfied");
  }
  // The same forgery through a whole record, to show that open() does not take a more lenient way
  // than the direct call.
  auto rec = trusted::SignedRecord::make(kPayload, sig);
  EXPECT_EQ(rec.open({key}).error(),
            "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
            "satisfied)");
}

// verify_ed25519 takes the signature as raw bytes and the key as hex, whereas verify_signature
// takes both as hex and adds the `signature:` prefix to decoding errors. Lengths are tried on both
// sides of the limit: 63 and 65 signature bytes, and keys of 1 and 33 bytes.
TEST(Ed25519, DirectErrorTexts) {
  const std::string key = config::trust_key.data();
  EXPECT_EQ(trusted::verify_ed25519("m", std::string(63, '\0'), key).error(), "signature length 63 != 64");
  EXPECT_EQ(trusted::verify_ed25519("m", std::string(65, '\0'), key).error(), "signature length 65 != 64");
  EXPECT_EQ(trusted::verify_ed25519("m", std::string(64, '\0'), "ab").error(), "public key length != 32");
  EXPECT_EQ(trusted::verify_ed25519("m", std::string(64, '\0'), std::string(66, 'a')).error(),
            "public key length != 32");
  // y = 3 decompresses, y = 2 does not.
  EXPECT_EQ(trusted::verify_ed25519("m", std::string(64, '\0'), "03" + std::string(62, '0')).error(),
            "verify: signature error: Verification equation was not satisfied");
  EXPECT_EQ(trusted::verify_ed25519("m", std::string(64, '\0'), "02" + std::string(62, '0')).error(),
            "public key: signature error: Cannot decompress Edwards point");
  EXPECT_EQ(trusted::verify_signature("m", "0g", key).error(),
            "signature: Invalid character 'g' at position 1");
}

// Runs a program with arguments as a child process; true when it exits 0.
bool run(std::vector<std::string> argv) {
  // The arguments arrive by value, so the child has its own writable strings for execvp, and the
  // pointer list must end with a null. They stay alive until the program is replaced.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and buffered output copied
    // from the test process, which would otherwise run or print a second time.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so WIFEXITED is tested first and such an end
  // counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Key, signature and message come from another implementation, so an error shared by Signer and
// the verifier cannot hide here.
TEST(Ed25519, RecordSignedByTheOpensslCommandLine) {
  TempDir dir;
  auto key = dir.path() / "k.pem", pub = dir.path() / "pub.der", msg = dir.path() / "m.json",
       sig = dir.path() / "m.sig";
  write_file(msg, kPayload);
  ASSERT_TRUE(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}));
  ASSERT_TRUE(run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub}));
  // With -rawin openssl takes the file as the message itself and not as a finished digest, which
  // is the form the verifier expects.
  ASSERT_TRUE(run({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", msg, "-out", sig}));
  std::string der = read_file(pub);
  ASSERT_GE(der.size(), 32u);
  // The DER form of an Ed25519 public key ends with the 32 raw key bytes, after a fixed header.
  std::string key_hex = codec::hex_encode(std::string_view(der).substr(der.size() - 32));
  std::string sig_bytes = read_file(sig);
  ASSERT_EQ(sig_bytes.size(), 64u);

  auto rec = trusted::SignedRecord::make(kPayload, codec::hex_encode(sig_bytes));
  auto m = rec.open({key_hex});
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->tool_id, "abc");
  // Not signed by the built-in key.
  EXPECT_FALSE(rec.open(trusted::trusted_keys()).ok());
  std::string flipped = kPayload;
  // The final brace becomes `|`, so this text is broken JSON as well, and again the signature
  // error has to come first.
  flipped.back() ^= 1;
  EXPECT_EQ(trusted::SignedRecord::make(flipped, rec.sig).open({key_hex}).error(),
            "signed manifest is not signed by Tanvo (verify: signature error: Verification equation was not "
            "satisfied)");
}

// The lengths given to std::string keep the zero bytes, where a plain literal would end. In the
// hex errors an odd count is reported before a bad character, as `g0a` shows. Line breaks and
// quotes are escaped, and a byte above 7f is shown as the character with that code: c3 appears as
// U+00C3, which is c3 83 in UTF-8.
TEST(Codec, Base64AndHex) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(codec::base64_encode(bytes), text);
    EXPECT_EQ(*codec::base64_decode(text), bytes);
  }
  EXPECT_EQ(codec::hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*codec::hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  const std::pair<std::string, std::string> hex_errors[] = {
      {"0", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"g0a", "Odd number of digits"},
      {"\n0", "Invalid character '\\n' at position 0"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"\xc3\xa9", "Invalid character '\xc3\x83' at position 0"},
  };
  for (const auto& [in, want] : hex_errors) EXPECT_EQ(codec::hex_decode(in).error(), want) << in;
  EXPECT_TRUE(codec::is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(codec::is_sha256_hex(std::string(63, 'a')));
  // The length is right at 64, so this row fails on its characters alone.
  EXPECT_FALSE(codec::is_sha256_hex(std::string(62, 'a') + "/."));
}

// On success the path comes back with forward slashes, and errors quote the input unchanged.
// Backslashes count as separators before the checks, so `\bin` is absolute and `a\..\b` climbs. A
// zero byte makes a segment invalid even without dots. The explicit lengths are 25 for the message
// plus the input's own: 35 for 10 bytes, 28 for 3.
TEST(PathRules, ValidateRelativePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"bin/tool", "ok bin/tool"},
      {"bin\\tool", "ok bin/tool"},
      {"...", "ok ..."},
      {".config/x", "ok .config/x"},
      {"a b/c", "ok a b/c"},
      {"", "empty path"},
      {"/etc/passwd", "absolute path forbidden: /etc/passwd"},
      {"\\bin\\tool", "absolute path forbidden: \\bin\\tool"},
      {"C:\\tool.exe", "drive letter forbidden: C:\\tool.exe"},
      {"a:b", "drive letter forbidden: a:b"},
      {"a//b", "invalid path segment in: a//b"},
      {"a/", "invalid path segment in: a/"},
      {"./a", "invalid path segment in: ./a"},
      {"a/./b", "invalid path segment in: a/./b"},
      {"a/../b", "invalid path segment in: a/../b"},
      {"a\\..\\b", "invalid path segment in: a\\..\\b"},
      {".", "invalid path segment in: ."},
      {"..", "invalid path segment in: .."},
      {std::string("a\0/../../x", 10), std::string("invalid path segment in: a\0/../../x", 35)},
      {std::string("ok\0", 3), std::string("invalid path segment in: ok\0", 28)},
  };
  for (const auto& [in, want] : cases) {
    auto r = trusted::validate_relative_path(in);
    // The `ok ` prefix folds success and failure into one string, so a path returned by mistake
    // cannot pass for an error text.
    EXPECT_EQ(r.ok() ? "ok " + *r : r.error(), want) << in;
  }
}

// The folder must read root, tool, version, `install`, with exact case. Repeated slashes, inner
// dots and a trailing slash are ignored, but `..` as tool, version or last part is refused, not
// resolved. A relative path needs some root, so `./abc/1.0/install` is accepted and
// `abc/1.0/install` is not. Bytes that are not UTF-8 are allowed in the root only.
TEST(PathRules, InstallDirParts) {
  struct Case {
    std::string path;
    std::optional<trusted::InstallDir> want;
  };
  const Case cases[] = {
      {"/data/tools/abc/1.0/install", trusted::InstallDir{"/data/tools", "abc", "1.0"}},
      {"/tools/abc/1.0/install/", trusted::InstallDir{"/tools", "abc", "1.0"}},
      {"/tools//abc/./1.0//install", trusted::InstallDir{"/tools", "abc", "1.0"}},
      {"/abc/1.0/install", trusted::InstallDir{"/", "abc", "1.0"}},
      {"r/abc/1.0/install", trusted::InstallDir{"r", "abc", "1.0"}},
      {"./abc/1.0/install", trusted::InstallDir{".", "abc", "1.0"}},
      {"abc/1.0/install", std::nullopt},
      {"/data/tools/abc/1.0/Install", std::nullopt},
      {"/data/tools/abc/1.0", std::nullopt},
      {"/data/tools/abc/../install", std::nullopt},
      {"/data/tools/../1.0/install", std::nullopt},
      {"/data/abc/1.0/install/..", std::nullopt},
      {"/data/tools/abc/1.0/install/.", trusted::InstallDir{"/data/tools", "abc", "1.0"}},
      {"/data/t\xff/1.0/install", std::nullopt},
      {"/data/abc/1.\xff/install", std::nullopt},
      {"/\xff/abc/1.0/install", trusted::InstallDir{"/\xff", "abc", "1.0"}},
      {"install", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = trusted::install_dir_parts(c.path);
    // Stops at a mismatch, because the comparisons below dereference both values.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(got->root, c.want->root) << c.path;
      EXPECT_EQ(got->tool, c.want->tool) << c.path;
      EXPECT_EQ(got->version, c.want->version) << c.path;
    }
  }
}

trusted::SignedManifest manifest(std::string id, std::string version, std::optional<std::string> entry = {}) {
  trusted::SignedManifest m;
  // Sets just the fields the path checks below compare and leaves the rest at their defaults; no
  // signature is involved.
  m.tool_id = std::move(id);
  m.version = std::move(version);
  m.entrypoint = std::move(entry);
  return m;
}

// One overload is told the expected id, the other works id and version out of the folder, so the
// same row can fail differently. With an empty version, `/t/abc//install` collapses to
// `/t/abc/install` and reads as tool `t`, version `abc`, hence another app. With version `1/0` the
// tool read is `1`. The tool is compared before the version, and a byte that is not UTF-8 appears
// in the message as the replacement character.
TEST(PathRules, CheckInstallAndEntrypoint) {
  struct Case {
    trusted::SignedManifest m;
    std::string id;
    std::string folder;
    std::string want;  // launcher form; "" = ok
    std::string want_service;
  };
  const Case cases[] = {
      {manifest("abc", "1.0"), "abc", "/data/tools/abc/1.0/install", "", ""},
      {manifest("abc", "1.0"), "abc", "/elsewhere/abc/1.0/install/", "", ""},
      {manifest("ABC", "1.0"), "abc", "/t/abc/1.0/install", "signed manifest belongs to another app (ABC)",
       "signed manifest belongs to another app (ABC)"},
      {manifest("abc", "1.0"), "abc", "/data/tools/abc/1.0/Install",
       "install folder /data/tools/abc/1.0/Install does not match abc/1.0", "not a Tanvo install folder"},
      {manifest("abc", "1.0"), "abc", "/data/tools/abc/1.0",
       "install folder /data/tools/abc/1.0 does not match abc/1.0", "not a Tanvo install folder"},
      {manifest("abc", "2.0"), "abc", "/t/abc/1.0/install",
       "install folder /t/abc/1.0/install does not match abc/2.0",
       "install folder /t/abc/1.0/install does not match abc/2.0"},
      {manifest("abc", "1.0"), "abc", "/t/xyz/1.0/install",
       "install folder /t/xyz/1.0/install does not match abc/1.0",
       "signed manifest belongs to another app (abc)"},
      {manifest("abc", ""), "abc", "/t/abc//install", "install folder /t/abc//install does not match abc/",
       "signed manifest belongs to another app (abc)"},
      {manifest("abc", ".."), "abc", "/t/abc/../install",
       "install folder /t/abc/../install does not match abc/..", "not a Tanvo install folder"},
      {manifest("abc", "1/0"), "abc", "/t/abc/1/0/install",
       "install folder /t/abc/1/0/install does not match abc/1/0",
       "signed manifest belongs to another app (abc)"},
      {manifest("abc", "1.0"), "abc", "/t/abc/1.0\xff/install",
       "install folder /t/abc/1.0\xEF\xBF\xBD/install does not match abc/1.0", "not a Tanvo install folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = c.m.check_install(c.id, c.folder);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.want);
    auto s = c.m.check_install(fs::path(c.folder));
    EXPECT_EQ(s.ok() ? "" : s.error(), c.want_service);
  }

  // The entrypoint goes through the relative path rules before it is joined to the folder, so even
  // a signed manifest cannot name a program outside it by `..` or an absolute path.
  EXPECT_EQ(manifest("a", "1").entrypoint_in("/x").error(), "signed manifest has no entrypoint");
  EXPECT_EQ(manifest("a", "1", "../run.sh").entrypoint_in("/x").error(),
            "invalid path segment in: ../run.sh");
  EXPECT_EQ(manifest("a", "1", "/bin/sh").entrypoint_in("/x").error(), "absolute path forbidden: /bin/sh");
  EXPECT_EQ(*manifest("a", "1", "bin\\run.sh").entrypoint_in("/x/install"),
            fs::path("/x/install/bin/run.sh"));
}

// Both sides of each length limit are tried: 64 and 65 for ids, 128 and 129 for slugs. Ids take
// ASCII letters, digits and inner hyphens. Slugs also allow dots and underscores and may start
// with a hyphen, but not with a dot, which rules out `..` and hidden names.
TEST(Trusted, ToolIdsAndSlugs) {
  const std::pair<std::string, bool> ids[] = {{"a", true},
                                              {"abc-123", true},
                                              {std::string(64, 'x'), true},
                                              {"", false},
                                              {std::string(65, 'x'), false},
                                              {"-a", false},
                                              {"a_b", false},
                                              {"a.b", false},
                                              {"a/b", false},
                                              {"\xc3\xa9", false},
                                              {"A-9", true}};
  for (const auto& [id, ok] : ids) EXPECT_EQ(trusted::valid_tool_id(id), ok) << id;
  const std::pair<std::string, bool> slugs[] = {{"a", true},
                                                {"my_tool.v2-x", true},
                                                {std::string(128, 's'), true},
                                                {"", false},
                                                {std::string(129, 's'), false},
                                                {".hidden", false},
                                                {"-ok", true},
                                                {"_ok", true},
                                                {"a b", false},
                                                {"a/b", false},
                                                {"..", false}};
  for (const auto& [slug, ok] : slugs) EXPECT_EQ(trusted::valid_tool_slug(slug), ok) << slug;
}

}  // namespace
