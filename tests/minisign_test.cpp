// minisign verification against signatures made by the minisign tool itself.
#include "platform/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <string>

#include "platform/spawn.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Runs the minisign parser and verifier on signatures that the minisign command line tool makes
// while the tests run. The signing tests write a small payload into a temporary folder, call the
// tool through spawn, parse the signature text and, for the cases about verification, pass it on
// with the fixed test public key. Failing cases start from a good signature file and change one
// line or one byte, so the error that comes back belongs to that change alone. The tool has to be
// on the search path, and both key files have to be in tests/keys.
const fs::path key_dir = test_support::source_dir() / "tests" / "keys";

spawn::Options tool(std::vector<std::string> argv) {
  spawn::Options o;
  o.argv = std::move(argv);
  o.search_path = true;
  return o;
}

// Signs `file` with the test secret key; `legacy` picks the "Ed" form.
std::string sign(const fs::path& file, bool legacy, const std::string& comment = "") {
  // The suffix differs per form, so signing one file both ways leaves two results: pkg gives
  // pkg.leg and pkg.pre.
  fs::path sig = file.string() + (legacy ? ".leg" : ".pre");
  std::vector<std::string> argv = {
      "minisign", "-S",          "-s", (key_dir / "update-minisign.key").string(),
      "-m",       file.string(), "-x", sig.string()};
  if (legacy) argv.push_back("-l");
  // Without a comment the tool writes a trusted comment of its own, so a test that compares that
  // text has to pass one.
  if (!comment.empty()) {
    argv.push_back("-t");
    argv.push_back(comment);
  }
  auto out = spawn::run_capture(tool(argv));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  EXPECT_TRUE(out->status.success()) << out->err;
  return read_file(sig);
}

minisign::PublicKey test_key() {
  auto key = minisign::parse_public_key(read_file(key_dir / "update-minisign.pub"));
  // A non-fatal check, because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one.
  EXPECT_TRUE(key.ok());
  return *key;
}

// Replaces the line `index` of a signature file.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // For a last line without a newline nl is npos; the count is then larger than what is left,
    // and substr stops at the end of the text.
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // at() throws on an index past the last line, so a case cannot go on with an unchanged text.
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string b64(const std::string& bytes) {
  // The length macro includes the terminating NUL that sodium writes and pop_back drops again: 74
  // bytes need 100 characters plus that NUL.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  // With no ignore set and no end pointer, a character outside the alphabet or text left over is
  // an error.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                              text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

}  // namespace

TEST(Minisign, KeyIdAndKeyFromToolKeyFile) {
  auto key = test_key();
  EXPECT_EQ(minisign::key_id_text(key.key_id), "8AFE7612DD172A1B");
  // The bare key line (as given with -P) reads the same.
  auto bare = minisign::parse_public_key("RWQbKhfdEnb+ipn8JfZRgKGsGa0GFXNePlh/CZKv/USN5dZp68Fi56/e");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->key, key.key);
}

TEST(Minisign, AcceptsBothFormsMadeByTheTool) {
  TempDir dir;
  std::string content = "package bytes\n";
  // Together 100,014 bytes, so hashing runs over many blocks and not just one.
  content += std::string(100000, 'x');
  write_file(dir.path() / "pkg", content);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string text = sign(dir.path() / "pkg", legacy, "timestamp:1 file:pkg");
    auto sig = minisign::parse_signature(text);
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:pkg");
    auto ok = minisign::verify(test_key(), *sig, content);
    EXPECT_TRUE(ok.ok()) << ok.error();

    std::string flipped = content;
    // One flipped bit turns the g of "package" into f. The length stays the same, so only a check
    // of the content can notice it.
    flipped[5] ^= 1;
    auto bad = minisign::verify(test_key(), *sig, flipped);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "signature verification failed");
    EXPECT_FALSE(minisign::verify(test_key(), *sig, content + "x").ok());
  }
}

TEST(Minisign, RefusesAnotherKeyAndForgedComment) {
  TempDir dir;
  write_file(dir.path() / "pkg", "abc");
  std::string text = sign(dir.path() / "pkg", false);
  auto sig = minisign::parse_signature(text);
  ASSERT_TRUE(sig.ok());

  // A key of its own, made by the tool.
  auto gen = spawn::run_capture(tool({"minisign", "-G", "-W", "-p", (dir.path() / "o.pub").string(), "-s",
                                      (dir.path() / "o.key").string()}));
  ASSERT_TRUE(gen.ok() && gen->status.success());
  auto other = minisign::parse_public_key(read_file(dir.path() / "o.pub"));
  ASSERT_TRUE(other.ok());
  // The key ids are compared before the signature itself, which is why this error differs from the
  // one for the forged id below.
  auto r = minisign::verify(*other, *sig, "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("signature key id 8AFE7612DD172A1B does not match public key id {}",
                                   minisign::key_id_text(other->key_id)));

  // Another key that claims the right id still fails on the signature itself.
  minisign::PublicKey forged = *other;
  forged.key_id = test_key().key_id;
  r = minisign::verify(forged, *sig, "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "signature verification failed");

  // An edited trusted comment breaks the global signature.
  auto edited = minisign::parse_signature(with_line(text, 2, "trusted comment: something else"));
  // Parsing succeeds because the parser looks only at the layout; verify checks the signatures.
  // The content signature is still good here, so the error names the comment.
  ASSERT_TRUE(edited.ok());
  r = minisign::verify(test_key(), *edited, "abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "trusted comment signature verification failed");

  // Switching the algorithm mark from prehashed to legacy is caught.
  std::string line1;
  {
    size_t a = text.find('\n') + 1;
    line1 = text.substr(a, text.find('\n', a) - a);
  }
  std::string bin = unb64(line1);
  // The second byte of the mark tells the forms apart. The signature was made over the hash of
  // "abc", so checking it as legacy, over the raw bytes, has to fail.
  bin[1] = 'd';
  auto switched = minisign::parse_signature(with_line(text, 1, b64(bin)));
  ASSERT_TRUE(switched.ok());
  EXPECT_FALSE(minisign::verify(test_key(), *switched, "abc").ok());
}

TEST(Minisign, MalformedFiles) {
  TempDir dir;
  write_file(dir.path() / "pkg", "abc");
  std::string good = sign(dir.path() / "pkg", true);
  std::string line1;
  {
    size_t a = good.find('\n') + 1;
    line1 = good.substr(a, good.find('\n', a) - a);
  }
  std::string bin = unb64(line1);
  std::string wrong_alg = bin;
  // The length stays right, so the parser gets past the length check and reports the algorithm.
  wrong_alg[0] = 'X';

  // Each text breaks one rule. A full signature line holds 74 bytes: 2 for the mark, 8 for the key
  // id and 64 for the signature. For three lines, the search starts at size - 2 to step over the
  // final newline, and the cut falls right after the newline before the last line.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", "", "signature file must have 4 lines, not 0"},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "signature file must have 4 lines, not 3"},
      {"no untrusted comment", with_line(good, 0, "comment: x"), "missing untrusted comment line"},
      {"bad base64", with_line(good, 1, "!!!!"), "signature line is not valid base64"},
      {"unpadded base64", with_line(good, 1, line1.substr(0, line1.size() - 1)),
       "signature line is not valid base64"},
      {"short signature", with_line(good, 1, b64(bin.substr(0, 70))),
       "signature line has a wrong length (70 bytes)"},
      {"unknown algorithm", with_line(good, 1, b64(wrong_alg)), "unsupported signature algorithm"},
      {"no trusted comment", with_line(good, 2, "comment: x"), "missing trusted comment line"},
      {"short global", with_line(good, 3, b64(std::string(32, 'a'))),
       "global signature has a wrong length (32 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = minisign::parse_signature(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }

  // A key line holds 42 bytes: 2 for the mark, 8 for the id and 32 for the key. So 41 bytes fail
  // on length, while "Xd" plus 40 bytes has the right length and fails on the mark.
  struct KeyCase {
    std::string text;
    std::string error;
  };
  std::vector<KeyCase> keys = {
      {"", "expected a comment line and a key line"},
      {"comment\nRWQbKhfdEnb+ipn8JfZRgKGsGa0GFXNePlh/CZKv/USN5dZp68Fi56/e\n",
       "missing untrusted comment line"},
      {"untrusted comment: x\nnot base64\n", "key line is not valid base64"},
      {"untrusted comment: x\n" + b64(std::string(41, 'a')) + "\n", "key line has a wrong length (41 bytes)"},
      {"untrusted comment: x\n" + b64("Xd" + std::string(40, 'a')) + "\n", "unsupported key algorithm"},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.text);
    auto r = minisign::parse_public_key(k.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), k.error);
  }
}
