/*
 * Checks package verification against keys and signatures made by the real minisign tool. The
 * suite makes two key pairs and one package once, and the tests share them. Bad inputs are made by
 * decoding the outer base64, editing the minisign text inside and encoding it again. Refusals are
 * compared by their exact error text, so a case also shows which check refused it.
 */
#include <gtest/gtest.h>

#include "update_support.h"
#include "updates/verify.h"

namespace kelvane::updates {
namespace {

using testing::base64;
using testing::MinisignKey;
using testing::TempDir;
using testing::write_file;

class VerifyPackage : public ::testing::Test {
 protected:
  // Runs once for the suite, since each key pair costs a run of the tool. The package is kept both
  // as a file, which signing needs, and as a string, which the tests alter and pass to verify.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_ = new MinisignKey(MinisignKey::make(dir_->path(), "maker"));
    other_ = new MinisignKey(MinisignKey::make(dir_->path(), "other"));
    package_ = "package bytes \x01\x02\xff and more";
    write_file(dir_->path() / "package.tar.gz", package_);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }

  // Each call writes the same .minisig path and returns its content, so a test can hold several
  // signatures as strings.
  static std::string sign(const MinisignKey& key, bool legacy = false) {
    return key.sign(dir_->path() / "package.tar.gz", legacy);
  }
  static Result<void> verify(const std::string& package, const std::string& sig,
                             const std::string& pub) {
    auto bytes = testing::bytes_of(package);
    return verify_package(bytes, sig, pub);
  }
  // The buffer is as long as the input, which is enough because four base64 digits give at most
  // three bytes; `len` then cuts it to size.
  static std::string decoded(const std::string& b64) {
    // Round-trip through the signature file itself.
    std::string text(b64.size(), '\0');
    std::size_t len = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), b64.data(),
                          b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    text.resize(len);
    return text;
  }

  static TempDir* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_;
  static std::string package_;
};
TempDir* VerifyPackage::dir_ = nullptr;
MinisignKey* VerifyPackage::key_ = nullptr;
MinisignKey* VerifyPackage::other_ = nullptr;
std::string VerifyPackage::package_;

TEST_F(VerifyPackage, AcceptsPrehashedAndLegacySignatures) {
  std::string prehashed = sign(*key_);
  // The second line of the signature file is base64 of its own. Its first 56 digits are a multiple
  // of four, so they decode alone, to 42 bytes, and the first two name the algorithm: "ED" for
  // prehashed, "Ed" for legacy.
  EXPECT_EQ(decoded(decoded(prehashed).substr(decoded(prehashed).find('\n') + 1, 56)).substr(0, 2),
            "ED");
  EXPECT_TRUE(verify(package_, prehashed, key_->pubkey_text()).ok());
  std::string legacy = sign(*key_, /*legacy=*/true);
  EXPECT_EQ(decoded(decoded(legacy).substr(decoded(legacy).find('\n') + 1, 56)).substr(0, 2), "Ed");
  EXPECT_TRUE(verify(package_, legacy, key_->pubkey_text()).ok());
}

TEST_F(VerifyPackage, RejectsChangedPackageKeyOrComment) {
  std::string sig = sign(*key_);
  std::string legacy = sign(*key_, true);
  std::string flipped = package_;
  // Flips the lowest bit of one byte, 'k' to 'j', so the length stays the same.
  flipped[3] = static_cast<char>(flipped[3] ^ 1);
  EXPECT_EQ(verify(flipped, sig, key_->pubkey_text()).error(),
            "signature does not match the package");
  EXPECT_EQ(verify(flipped, legacy, key_->pubkey_text()).error(),
            "signature does not match the package");
  EXPECT_EQ(verify(package_ + "x", sig, key_->pubkey_text()).error(),
            "signature does not match the package");

  // Another key: refused on its key id, before any signature arithmetic.
  EXPECT_EQ(verify(package_, sign(*other_), key_->pubkey_text()).error(),
            "signature was made with a different key");

  // Same key id but another key's numbers: the arithmetic refuses it.
  std::string pub = decoded(key_->pubkey_text());
  std::string other_pub = decoded(other_->pubkey_text());
  // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  // Bytes 0 to 9 stay from key_ and the 32 from offset 10 come from other_, so the key id still
  // matches.
  std::string mixed_line = decoded(pub.substr(pub.find('\n') + 1, 56));
  mixed_line.replace(10, 32, decoded(other_pub.substr(other_pub.find('\n') + 1, 56)).substr(10));
  std::string mixed = pub.substr(0, pub.find('\n') + 1) + base64(mixed_line) + "\n";
  EXPECT_EQ(verify(package_, sig, base64(mixed)).error(), "signature does not match the package");

  std::string text = decoded(sig);
  // The leading line break matters: "untrusted comment: " on the first line also contains "trusted
  // comment: ".
  std::size_t at = text.find("\ntrusted comment: ");
  ASSERT_NE(at, std::string::npos);
  ++at;
  std::string edited = text;
  // "trusted comment: " is 17 characters long, so this replaces the word "timestamp" and the
  // comment becomes "timestamp:2:1 file:package". The package signature still holds; only the
  // global signature covers this text.
  edited.replace(at + 17, 9, "timestamp:2");
  EXPECT_EQ(verify(package_, base64(edited), key_->pubkey_text()).error(),
            "trusted comment does not match its signature");
}

TEST_F(VerifyPackage, ReadsLineEndingsAndRejectsMalformedFiles) {
  std::string sig_text = decoded(sign(*key_));
  std::string pub_text = decoded(key_->pubkey_text());
  auto crlf = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // The signed trusted comment has no line ending in it, so the added "\r" must be dropped before
  // the global signature is checked.
  EXPECT_TRUE(verify(package_, base64(crlf(sig_text)), base64(crlf(pub_text))).ok());
  // No final line break.
  EXPECT_TRUE(verify(package_, base64(sig_text.substr(0, sig_text.size() - 1)),
                     base64(pub_text.substr(0, pub_text.size() - 1)))
                  .ok());

  std::string good_sig = base64(sig_text);
  std::string good_pub = base64(pub_text);
  // Start and length of line `n`, counted from 0, without its line break. The text needs at least
  // `n` line breaks: a failed find gives npos, and npos + 1 wraps to 0, the first line again.
  auto line = [](const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return std::pair{start, text.find('\n', start) - start};
  };
  auto replace_line = [&](std::string text, int n, const std::string& with) {
    auto [start, len] = line(text, n);
    return text.replace(start, len, with);
  };
  auto [sig_start, sig_len] = line(sig_text, 1);
  std::string sig_line = sig_text.substr(sig_start, sig_len);
  auto [key_start, key_len] = line(pub_text, 1);
  std::string key_line = pub_text.substr(key_start, key_len);

  struct Case {
    const char* name;
    std::string sig;
    std::string pub;
    const char* error;
  };
  // Each case spoils one side and keeps the other good. The cuts fall on multiples of four digits,
  // so the base64 stays valid and the length is what fails: 52 digits give 39 bytes of the key
  // line's 42, and 96 give 72 of the signature line's 74. The global signature of 63 bytes is one
  // short.
  const Case cases[] = {
      {"key not base64", good_sig, "not base64!", "public key: invalid base64"},
      {"key without padding", good_sig, good_pub.substr(0, good_pub.find('=')),
       "public key: invalid base64"},
      {"key with white space", good_sig, good_pub + "\n", "public key: invalid base64"},
      {"key not canonical", good_sig,
       // The last digit carries two padding bits; setting one gives the same bytes.
       good_pub.substr(0, good_pub.size() - 2) +
           static_cast<char>(good_pub[good_pub.size() - 2] + 1) + "=",
       "public key: invalid base64"},
      {"key not UTF-8", good_sig, base64("untrusted comment: \xff\xfe\n" + key_line + "\n"),
       "public key: not UTF-8 text"},
      {"key of one line", good_sig, base64(pub_text.substr(0, key_start)),
       "public key: missing key line"},
      {"short key line", good_sig, base64(replace_line(pub_text, 1, key_line.substr(0, 52))),
       "public key: malformed key line"},
      {"key line of another algorithm", good_sig,
       base64(replace_line(pub_text, 1, base64("Xy" + decoded(key_line).substr(2)))),
       "public key: malformed key line"},
      {"signature not base64", "@@@@", good_pub, "signature: invalid base64"},
      {"signature not UTF-8", base64("\xc3\x28\n"), good_pub, "signature: not UTF-8 text"},
      {"signature of three lines", base64(sig_text.substr(0, line(sig_text, 3).first)), good_pub,
       "signature: expected four lines"},
      {"short signature line", base64(replace_line(sig_text, 1, sig_line.substr(0, 96))), good_pub,
       "signature: malformed signature line"},
      {"signature line of another algorithm",
       base64(replace_line(sig_text, 1, base64("eD" + decoded(sig_line).substr(2)))), good_pub,
       "signature: malformed signature line"},
      {"no trusted comment", base64(replace_line(sig_text, 2, "comment: x")), good_pub,
       "signature: missing trusted comment"},
      {"short global signature", base64(replace_line(sig_text, 3, base64(std::string(63, 'a')))),
       good_pub, "signature: malformed global signature line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(package_, c.sig, c.pub).error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::updates
