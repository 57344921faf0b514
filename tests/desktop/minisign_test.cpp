/*
 * Exercises minisign key parsing, signature verification and release matching against keys and
 * signatures made by the test support helpers. Each test takes a key pair from the fixture, signs
 * a message, parses the public key and checks which verdict comes back. The verdicts separate
 * input that cannot be read, a signature carrying another key id, and one whose id fits but whose
 * bytes do not. Matching a trusted comment to a release is a separate step from verification, so
 * it is tested on plain strings.
 */
#include "desktop/minisign.h"

#include <gtest/gtest.h>

#include "desktop/update_support.h"

namespace {

using kovra_desktop::minisign::parse_public_key;
using kovra_desktop::minisign::Verdict;
using kovra_desktop::minisign::verify;
using kovra_test::make_signing_key;
using kovra_test::minisign_sign;

class MinisignTest : public ::testing::Test {
 protected:
  // Declared before the keys because members are initialised in order and both keys are created
  // inside this directory.
  kovra_test::TempDir dir;
  kovra_test::SigningKey key = make_signing_key(dir.path(), "release");
  kovra_test::SigningKey other = make_signing_key(dir.path(), "other");
};

TEST_F(MinisignTest, ReadsTheKeyLineAndTheBase64OfTheKeyFile) {
  auto from_line = parse_public_key(key.key_line);
  auto from_file = parse_public_key(key.pub_file_b64);
  ASSERT_TRUE(from_line.ok());
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_line->key, from_file->key);
  EXPECT_EQ(from_line->key_id, from_file->key_id);
  // The public-key file names its key id in its comment.
  const std::string file = kovra_test::read_file(dir / "release.pub");
  EXPECT_NE(
      file.find("public key " + kovra_desktop::minisign::key_id_text(from_line->key_id) + "\n"),
      std::string::npos)
      << file;
  // The id is printed as one little-endian number in uppercase hex: the last byte comes first and
  // leading zeros are dropped, so 0f followed by seven zero bytes gives "F".
  EXPECT_EQ(kovra_desktop::minisign::key_id_text({0x0f, 0, 0, 0, 0, 0, 0, 0}), "F");
  EXPECT_EQ(kovra_desktop::minisign::key_id_text({1, 2, 3, 4, 5, 6, 7, 0xab}), "AB07060504030201");

  // "RWQ=" is well-formed base64 but holds just two bytes, too few for a key id and a key.
  for (std::string_view bad : {"", "REPLACE_WITH_RELEASE_PUBLIC_KEY", "RWQ=", "not base64 !"}) {
    EXPECT_FALSE(parse_public_key(bad).ok()) << bad;
  }
}

TEST_F(MinisignTest, VerifiesWhatTheToolSigned) {
  const std::string message = "package bytes \x01\x02\x03";
  const auto pk = parse_public_key(key.key_line).value();
  const std::string hashed = minisign_sign(key, message);
  const std::string legacy = minisign_sign(key, message, true);

  EXPECT_EQ(verify(pk, message, hashed), Verdict::Valid);
  EXPECT_EQ(verify(pk, message, legacy), Verdict::Valid);
  // The signature may also arrive with the whole file wrapped in base64.
  EXPECT_EQ(verify(pk, message, kovra_core::encoding::base64_encode(hashed)), Verdict::Valid);

  // Another message, another key, a damaged file.
  EXPECT_EQ(verify(pk, message + "x", hashed), Verdict::BadSignature);
  EXPECT_EQ(verify(pk, message + "x", legacy), Verdict::BadSignature);
  const auto other_pk = parse_public_key(other.key_line).value();
  // The key ids differ, so the verdict is KeyMismatch rather than BadSignature.
  EXPECT_EQ(verify(other_pk, message, hashed), Verdict::KeyMismatch);
  EXPECT_EQ(verify(pk, message, ""), Verdict::Malformed);
  EXPECT_EQ(verify(pk, message, "untrusted comment: x\nAAAA\n"), Verdict::Malformed);
  EXPECT_EQ(verify(pk, message, "%%%"), Verdict::Malformed);
}

TEST_F(MinisignTest, AKeyIdThatNamesTheTrustedKeyDoesNotMakeAForgeryPass) {
  // A signature by another key relabelled with the trusted key's id still
  // fails on its bytes.
  const std::string message = "payload";
  const auto pk = parse_public_key(key.key_line).value();
  std::string forged = minisign_sign(other, message);
  // The second line holds the base64 signature blob; l1 and l1_end bound it without its newline.
  const auto l1 = forged.find('\n') + 1;
  const auto l1_end = forged.find('\n', l1);
  auto sig = kovra_core::encoding::base64_decode(forged.substr(l1, l1_end - l1)).value();
  // The blob starts with a two-byte algorithm tag, then the eight-byte key id, so only the id is
  // overwritten.
  std::copy(pk.key_id.begin(), pk.key_id.end(), sig.begin() + 2);
  forged.replace(l1, l1_end - l1, kovra_core::encoding::base64_encode(sig));
  EXPECT_EQ(verify(pk, message, forged), Verdict::BadSignature);

  // So does a changed trusted comment.
  std::string retold = minisign_sign(key, message);
  const auto at = retold.find("trusted comment: kovra test");
  ASSERT_NE(at, std::string::npos);
  // 27 is the length of the searched text; changing one letter keeps the layout intact, so the
  // result is a failed signature and not Malformed.
  retold.replace(at, 27, "trusted comment: kovra tesT");
  EXPECT_EQ(verify(pk, message, retold), Verdict::BadSignature);
}

// The trusted comment the tool signed comes back, and binds the package to
// one release only when it names both its version and its file.
TEST_F(MinisignTest, TheTrustedCommentNamesTheRelease) {
  const auto pk = parse_public_key(key.key_line).value();
  std::string comment;
  const std::string sig =
      minisign_sign(key, "pkg", false, kovra_test::release_comment("1.3.0", "app-1.3.0.tar.gz"));
  ASSERT_EQ(verify(pk, "pkg", sig, &comment), Verdict::Valid);
  EXPECT_EQ(comment, "version:1.3.0\tfile:app-1.3.0.tar.gz");

  using kovra_desktop::minisign::names_release;
  struct Case {
    const char* comment;
    bool names;
  } cases[] = {
      {"version:1.3.0\tfile:app-1.3.0.tar.gz", true},
      {"timestamp:1700000000\tfile:app-1.3.0.tar.gz\tversion:1.3.0\thashed", true},
      {"timestamp:1700000000\tfile:app-1.3.0.tar.gz\thashed", false},  // the tool's default
      {"version:1.2.9\tfile:app-1.2.9.tar.gz", false},
      {"version:1.3.0\tfile:app-1.2.9.tar.gz", false},
      {"version:1.3.0 file:app-1.3.0.tar.gz", false},
      {"version:1.3.0\tfile:app-1.3.0.tar.gz\tversion:1.2.9", false},
      {"version:1.3.0.1\tfile:app-1.3.0.tar.gz", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names_release(c.comment, "1.3.0", "app-1.3.0.tar.gz"), c.names) << c.comment;
  // Empty fields do not count as a match even when the expected version and file are empty too.
  EXPECT_FALSE(names_release("version:\tfile:", "", ""));
}

}  // namespace
