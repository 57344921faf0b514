/*
 * Tests the helpers that read a CA bundle, prepare a backup directory and pin a file while it is
 * in use. The bundle cases feed PEM text, partly built by the two functions below, to pem_parts
 * and compare either the exact refusal or the normalized list of certificates. The directory and
 * pin cases work on real files in a temporary directory, with links, a plain file in the path and
 * a second process holding a lock. Refusals are compared by their full message, so a changed
 * wording fails here as well.
 */
#include "agents/codex_recovery/guarded_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agents/codex_recovery/peers.h"
#include "agents/codex_recovery/pki.h"
#include "core/encoding.h"
#include "support/temp_dir.h"

namespace kovra_agents::codex_recovery {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;

// Builds a certificate block whose body is cut into lines of `width` characters, each ended by
// `eol`. The last line holds the rest: 150 characters at width 64 give lines of 64, 64 and 22. A
// width beyond the body's length gives one line.
std::string wrapped(const std::string& base64, std::size_t width, const std::string& eol) {
  std::string out = "-----BEGIN CERTIFICATE-----" + eol;
  for (std::size_t i = 0; i < base64.size(); i += width) out += base64.substr(i, width) + eol;
  return out + "-----END CERTIFICATE-----" + eol;
}

// The form pem_parts is expected to return for a certificate: the whole base64 on one line, LF
// line ends and a final newline, whatever the input's layout was.
std::string canonical(const std::string& der) {
  return "-----BEGIN CERTIFICATE-----\n" + kovra_core::encoding::base64_encode(der) +
         "\n-----END CERTIFICATE-----\n";
}

// Two self-made roots. The DER and base64 of the first let a test damage or re-wrap the same
// certificate without going through its PEM text.
class PemPartsTest : public ::testing::Test {
 protected:
  kovra_test::pki::Authority a{"root a"};
  kovra_test::pki::Authority b{"root b"};
  std::string der_a = kovra_test::pki::der_of(a.cert_pem());
  std::string der_b = kovra_test::pki::der_of(b.cert_pem());
  std::string b64_a = kovra_core::encoding::base64_encode(der_a);
};

// Each row is built to reach one particular refusal. Base64 needs padding when the byte count is
// not a multiple of 3, so a DER of 600 bytes gets one byte more before the '=' signs are cut off;
// otherwise there would be nothing to leave out.
TEST_F(PemPartsTest, RefusalsTable) {
  // Base64 that needs padding, without it (the decoding fails before the
  // bytes are looked at).
  std::string unpadded =
      kovra_core::encoding::base64_encode(der_a.size() % 3 == 0 ? der_a + "x" : der_a);
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // The text has 24 bytes, so its base64 is 32 characters without padding. It decodes cleanly and
  // is refused for what it contains, not for its encoding.
  const std::string not_a_cert = kovra_core::encoding::base64_encode("not a certificate at all");
  struct Case {
    const char* name;
    std::string input;
    const char* message;
  } cases[] = {
      {"empty", "", "CA 包没有公共证书。"},
      {"no block", "# just a comment\n", "CA 包没有公共证书。"},
      {"other labels only",
       "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n",
       "CA 包没有公共证书。"},
      {"DER bytes", der_a, "CA 包不是有效 PEM。"},
      {"key block", a.cert_pem() + a.issue().key_pem, "CA 包包含私钥，已停止；只接受公共证书。"},
      {"comment naming a key", "# no PRIVATE KEY here\n" + a.cert_pem(),
       "CA 包包含私钥，已停止；只接受公共证书。"},
      {"padding missing", wrapped(unpadded, 64, "\n"), "CA 包证书编码无效。"},
      {"unterminated block before a complete one",
       "-----BEGIN CERTIFICATE-----\n" + b64_a + "\n" + a.cert_pem(), "CA 包证书编码无效。"},
      {"base64 of something else", wrapped(not_a_cert, 64, "\n"), "CA 包含无效证书。"},
      {"trailing bytes after the DER",
       wrapped(kovra_core::encoding::base64_encode(der_a + "x"), 64, "\n"), "CA 包含无效证书。"},
  };
  // All refusals share one error code and carry no parameters, so the message is what tells the
  // cases apart.
  for (const Case& c : cases) {
    auto r = pem_parts(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_TRUE(r.error().params().empty()) << c.name;
  }
}

// Three certificate blocks go in and two come out, since duplicates are judged by content and not
// by line layout. The expected list is sorted by its text because nothing here fixes which root's
// base64 comes first.
TEST_F(PemPartsTest, CanonicalSortedAndDeduplicated) {
  // One certificate twice (CRLF and 64 columns, then one line), another one
  // before it, comments and another label around them.
  const std::string bundle = "# bundle\r\n" + b.cert_pem() + wrapped(b64_a, 64, "\r\n") +
                             "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" +
                             wrapped(b64_a, 100000, "\n");
  auto r = pem_parts(bundle);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<std::string> expected = {canonical(der_a), canonical(der_b)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*r, expected);
  // The order of the input does not matter.
  auto reversed = pem_parts(a.cert_pem() + b.cert_pem());
  ASSERT_TRUE(reversed.ok());
  EXPECT_EQ(*reversed, expected);
}

// The characters sit after the 10th and 20th base64 characters and are several bytes each in
// UTF-8, so a byte-wise test for ASCII blanks would leave stray bytes in the body. There is also
// no line break after the begin line.
TEST_F(PemPartsTest, UnicodeWhiteSpaceInsideTheBodyIsIgnored) {
  // U+3000 and U+00A0 between base64 characters, U+2028 before the end line.
  const std::string body =
      b64_a.substr(0, 10) + "\u3000" + b64_a.substr(10, 10) + "\u00a0" + b64_a.substr(20);
  auto r = pem_parts("-----BEGIN CERTIFICATE-----" + body + "\u2028-----END CERTIFICATE-----");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, std::vector<std::string>{canonical(der_a)});
}

// The refused paths are a link as the last component, a link further up and a plain file further
// up.
TEST(EnsureDirectoryTest, CreatesConfirmsAndRefuses) {
  kovra_test::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  kovra_test::write_file(base / "file", "x");

  EXPECT_EQ(ensure_directory("relative/dir").error().message(), "修复备份位置必须是绝对目录。");
  for (const fs::path& refused :
       {base / "link", base / "link" / "below", base / "file" / "below"}) {
    auto r = ensure_directory(refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().message(), "修复备份目录包含链接或不是普通目录，已停止。") << refused;
  }
  // Following the link would have created the directory inside its target, so the target must
  // still be empty.
  EXPECT_FALSE(fs::exists(base / "real" / "below"));

  // The trailing slash adds an empty last component to the path, which must not count as a
  // directory to create.
  ASSERT_TRUE(ensure_directory(base / "new" / "deeper" / "").ok());
  EXPECT_TRUE(fs::is_directory(base / "new" / "deeper"));
  // An existing directory has to be left as it is: an entry made inside it would move its
  // modification time, and a replacement would usually have another inode.
  struct stat before {};
  ::stat((base / "real").c_str(), &before);
  ASSERT_TRUE(ensure_directory(base / "real").ok());
  struct stat after {};
  ::stat((base / "real").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A missing file and a file held by someone else are refused with different messages.
TEST(PinFileTest, SharedPinsAndExclusiveHolders) {
  kovra_test::TempDir dir;
  const fs::path file = dir / "bundle.pem";
  EXPECT_EQ(pin_file(file).error().message(), "文件正在修改或无法独占保护，请稍后重新检测。");
  kovra_test::write_file(file, "x");
  {
    // Both pins are alive together, which shows that they share the file. The block ends them
    // before the other process starts, because `flock -x` waits as long as another lock is held.
    auto first = pin_file(file);
    auto second = pin_file(file);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
  }
  // Another process holds the file exclusively until its input closes.
  kovra_test::ChildProcess holder({"flock", "-x", file.string(), "sh", "-c", "echo held; read line"});
  // The shell starts after flock has the lock, so reading this line proves that the file is held
  // before pin_file is tried.
  ASSERT_EQ(holder.read_line(), "held");
  auto refused = pin_file(file);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "文件正在修改，请重新检测。");
}

}  // namespace
}  // namespace kovra_agents::codex_recovery
