/*
 * Tests the encrypted resource backup from sealing an archive to opening it again. small_archive()
 * gives most tests the same content; they seal it, change the resulting JSON envelope or the plain
 * archive inside, and compare the exact refusal. A stored file and an exchange with OpenSSL and
 * Python hold the format to something other than this library's own round trip. The random source
 * is replaced by one test and has to be put back, because sealing draws on it. The last test
 * covers the size-limited file read.
 */
#include <unistd.h>

#include <cstdlib>

#include "app/resource_backup/resource_backup.h"
#include "backup_fixture.h"
#include "core/encoding.h"
#include "support/subprocess.h"

namespace kovra_test::backup {
namespace {

namespace encoding = kovra_core::encoding;

rb::Archive small_archive() {
  rb::Archive a;
  a.created_at = "2026-01-02T03:04:05.678+00:00";
  a.providers.emplace("p1", rb::Provider{provider("p1"), kovra_core::SecretString(std::string_view("sk-secret"))});
  a.stores[std::string(rb::kMcpStore)] = Json::object({{"servers", Json::object()}});
  a.stores[std::string(rb::kPromptStore)] = Json::object({{"prompts", Json::object()}});
  a.stores[std::string(rb::kProjectStore)] = Json::object({{"projects", Json::object()}});
  a.skills["demo"]["SKILL.md"] = encoding::base64_encode("# demo\n");
  a.skills["demo"]["run.sh"] = encoding::base64_encode("echo\n");
  a.executable.insert("demo/run.sh");
  return a;
}

// Parses the outer JSON only; the ciphertext in it stays encrypted.
Json envelope(const std::string& file) { return Json::parse(file); }

TEST(BackupFile, SealsAndOpensWithFreshSaltAndNonce) {
  const rb::Archive a = small_archive();
  auto one = rb::seal(a, kPassphrase);
  auto two = rb::seal(a, kPassphrase);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  ASSERT_TRUE(two.ok());
  // Archive and passphrase are the same, so only the fresh salt and nonce can make the files
  // differ. Reusing a nonce under one key would break AES-GCM.
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->find(' '), std::string::npos);
  // The prefix pins the order of the keys, the compact spelling and the 210000 iterations, all of
  // which are part of the written format.
  EXPECT_TRUE(one->starts_with(
      R"({"format":"kovra-resource-backup","version":1,"kdf":"PBKDF2-SHA256/AES-256-GCM","iterations":210000,"salt":")"));
  for (const std::string& file : {*one, *two}) {
    auto opened = rb::open(file, kPassphrase);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->providers.at("p1").key.view(), "sk-secret");
    EXPECT_EQ(opened->providers.at("p1").profile, provider("p1"));
    EXPECT_EQ(opened->skills, a.skills);
    EXPECT_EQ(opened->executable, a.executable);
    EXPECT_EQ(opened->created_at, a.created_at);
    // The same archive writes the same plaintext.
    EXPECT_EQ(rb::write_archive(*opened)->view(), rb::write_archive(a)->view());
  }
}

// Both limits are inclusive: 12 and 1024 bytes pass, 11 and 1025 fail. The refusal comes from
// seal, so no file is made with a passphrase outside the range.
TEST(BackupFile, PassphraseLengthIsCountedInBytes) {
  const rb::Archive a = small_archive();
  struct Case {
    std::string passphrase;
    bool ok;
  } cases[] = {{std::string(11, 'a'), false},
               {std::string(12, 'a'), true},
               {"口令口令", true},  // four CJK characters: 12 bytes
               {std::string(1024, 'a'), true},
               {std::string(1025, 'a'), false}};
  for (const Case& c : cases) {
    auto sealed = rb::seal(a, c.passphrase);
    EXPECT_EQ(sealed.ok(), c.ok) << c.passphrase.size();
    if (!c.ok) {
      EXPECT_EQ(sealed.error().message(), "备份口令应为 12 至 1024 字节。");
      EXPECT_EQ(sealed.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
    } else {
      EXPECT_TRUE(rb::open(*sealed, c.passphrase).ok());
    }
  }
}

// Each case expects the message of the first check that fails. A damaged salt together with the
// passphrase "short" gives the salt message, so the passphrase length is looked at only after the
// salt.
TEST(BackupFile, OpenRefusesInItsOrder) {
  const std::string good = *rb::seal(small_archive(), kPassphrase);
  const Json e = envelope(good);
  // Works on a copy, so each case differs from the good envelope in one field.
  auto with = [&](const std::string& key, Json value) {
    Json copy = e;
    copy[key] = std::move(value);
    return copy.dump();
  };
  // Swapping one base64 letter for another keeps the text decodable, so the damage is found by the
  // GCM tag and not by the decoder. The choice between A and B makes sure that the letter really
  // changes.
  std::string flipped = e["ciphertext"].get<std::string>();
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  Json extra = e;
  extra["note"] = "x";
  // Sixteen bytes encode to 24 characters ending in "=="; the first 22 lack that padding and are
  // refused as invalid base64. Fifteen encoded bytes are valid base64 and are refused for their
  // length instead.
  const std::string salt = e["salt"].get<std::string>();
  // A version of the wrong type or a repeated key makes the file foreign, while a well-formed but
  // different number is an unsupported version. A ciphertext of 15 bytes is shorter than the
  // 16-byte GCM tag and gives the same message as a wrong passphrase.
  struct Case {
    std::string file;
    std::string passphrase;
    std::string message;
  } cases[] = {
      {"not json", std::string(kPassphrase), "不是受支持的 Kovra 加密资源备份。"},
      {extra.dump(), std::string(kPassphrase), "不是受支持的 Kovra 加密资源备份。"},
      {with("version", "1"), std::string(kPassphrase), "不是受支持的 Kovra 加密资源备份。"},
      {good.substr(0, good.size() - 1) + ",\"salt\":\"x\"}", std::string(kPassphrase),
       "不是受支持的 Kovra 加密资源备份。"},
      {good + "x", std::string(kPassphrase), "不是受支持的 Kovra 加密资源备份。"},
      {with("iterations", 100000), std::string(kPassphrase), "备份版本或加密算法不受支持。"},
      {with("version", 2), std::string(kPassphrase), "备份版本或加密算法不受支持。"},
      {with("kdf", "PBKDF2-SHA1/AES-256-GCM"), std::string(kPassphrase), "备份版本或加密算法不受支持。"},
      // The version is checked before the salt, the salt before the nonce.
      {with("salt", salt.substr(0, 22)), "short", "备份盐值无效。"},
      {with("nonce", "!!!!"), std::string(kPassphrase), "备份随机数无效。"},
      {with("nonce", encoding::base64_encode(std::string(11, 'n'))), std::string(kPassphrase),
       "备份随机数长度无效。"},
      {with("salt", encoding::base64_encode(std::string(15, 's'))), std::string(kPassphrase),
       "备份盐值长度无效。"},
      {with("ciphertext", "abc"), std::string(kPassphrase), "备份内容无效。"},
      {e.dump(), "short", "备份口令应为 12 至 1024 字节。"},
      {e.dump(), "another passphrase", "口令不正确，或备份已损坏。"},
      {with("ciphertext", flipped), std::string(kPassphrase), "口令不正确，或备份已损坏。"},
      {with("ciphertext", encoding::base64_encode(std::string(15, 'c'))), std::string(kPassphrase),
       "口令不正确，或备份已损坏。"},
  };
  for (const Case& c : cases) {
    auto opened = rb::open(c.file, c.passphrase);
    ASSERT_FALSE(opened.ok()) << c.message;
    EXPECT_EQ(opened.error().message(), c.message) << c.file.substr(0, 200);
  }
}

// A large ciphertext is taken from the file's text without the JSON reader
// building it; every way the end of the file may be written gives what the
// reader alone would give.
TEST(BackupFile, EndingsOfALargeBackupOpenAsTheReaderReadsThem) {
  rb::Archive a = small_archive();
  // The bytes follow from the index, so each run has the same content. 9000 bytes become 12000
  // base64 characters in the archive, and encoding the ciphertext again makes over 16000.
  std::string noise(9000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  a.skills["demo"]["data.bin"] = encoding::base64_encode(noise);
  const std::string good = *rb::seal(a, kPassphrase);
  // Replaces the last match, because the ciphertext is at the end of the file. The npos test is
  // needed besides the EXPECT: the lambda carries on after a failure, and replace would throw.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  std::string bad_char = good;
  // A hundred characters from the end is well inside the ciphertext, and '!' is not a base64
  // character.
  bad_char[good.size() - 100] = '!';
  const std::string foreign = "不是受支持的 Kovra 加密资源备份。";
  struct Case {
    std::string file;
    std::string message;  // empty: opens
  } cases[] = {
      {good, ""},
      {replaced("\"ciphertext\":\"", "\"ciphertext\" :\n \""), ""},
      {replaced("\"}", "\" \t}\r\n"), ""},
      {replaced("\"ciphertext\":", "\"\\u0063iphertext\":"), ""},
      {replaced("{\"format\"", "{\"ciphertext\":\"AAAA\",\"format\""), foreign},
      {good + "x", foreign},
      {replaced("\"}", "\"]"), foreign},
      {replaced(",\"ciphertext\":", ",\"x\\\"ciphertext\":"), foreign},
      {replaced(",\"ciphertext\":", ",\"x\\\\\"ciphertext\":"), foreign},
      {bad_char, "备份内容无效。"},
  };
  for (const Case& c : cases) {
    auto opened = rb::open(c.file, kPassphrase);
    // Success is turned into an empty string, so one comparison covers both the cases that open
    // and those that are refused.
    EXPECT_EQ(opened.ok() ? std::string() : opened.error().message(), c.message) << c.file.substr(0, 160);
    if (opened.ok()) EXPECT_EQ(opened->skills.at("demo").at("data.bin"), a.skills.at("demo").at("data.bin"));
    // Passes a temporary string where the first call passed a named one; the outcome has to be the
    // same.
    auto owned = rb::open(std::string(c.file), kPassphrase);
    EXPECT_EQ(owned.ok() ? std::string() : owned.error().message(), c.message);
  }
}

TEST(BackupFile, SizeLimitIsCheckedBeforeParsing) {
  // A file of the largest size is read, and refused at its first byte; one
  // byte more is refused before any of it is read.
  std::string file(rb::kMaxFileBytes, ' ');
  file[0] = 'x';
  EXPECT_EQ(rb::open(file, kPassphrase).error().message(), "不是受支持的 Kovra 加密资源备份。");
  // The two messages differ, which shows that the size check answers before the parser does.
  file.push_back(' ');
  EXPECT_EQ(rb::open(file, kPassphrase).error().message(), "备份文件超过大小限制。");
}

TEST(BackupFile, ArchiveReaderIsStrictAtTheTop) {
  const rb::Archive a = small_archive();
  Json plain = Json::parse(std::string(rb::write_archive(a)->view()));
  // The executable list may be missing and then reads as empty; the other changes below are
  // refused.
  plain.erase("executable");
  auto without = rb::read_archive(plain.dump());
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE(without->executable.empty());
  plain["extra"] = 1;
  EXPECT_EQ(rb::read_archive(plain.dump()).error().message(), "备份资源格式无效。");
  // The first unknown key is taken out again, so the next refusal can only come from the one
  // inside the provider.
  plain.erase("extra");
  plain["providers"]["p1"]["more"] = 1;
  EXPECT_EQ(rb::read_archive(plain.dump()).error().message(), "备份资源格式无效。");
  // Inside a map a repeated key keeps the later value.
  auto later = rb::read_archive(
      R"({"version":1,"created_at":"t","providers":{},"gateways":{},"stores":{},"skills":{"a":{"x":"QQ==","x":"Qg=="}}})");
  ASSERT_TRUE(later.ok());
  // "QQ==" is the letter A and "Qg==" the letter B, so the second entry won.
  EXPECT_EQ(later->skills.at("a").at("x"), "Qg==");
  // At the top level a repeated key is refused even though both values are equal.
  EXPECT_FALSE(rb::read_archive(R"({"version":1,"version":1,"created_at":"t","providers":{},"gateways":{},"stores":{},"skills":{}})").ok());
}

TEST(BackupFile, RandomSourceFailureIsRefused) {
  // Stands in for a system without entropy; seal has to give up and not go on with a predictable
  // salt or nonce.
  rb::set_random_source([](std::size_t) -> kovra_core::Result<std::string> {
    return kovra_core::KovraError::io_message("no entropy");
  });
  auto sealed = rb::seal(small_archive(), kPassphrase);
  // Put back before the check, since later tests seal archives too and need a working source.
  rb::set_random_source(nullptr);
  EXPECT_EQ(sealed.error().message(), "系统随机源不可用。");
}

// Made once by the disabled test below; a change of the associated data, the
// derivation or the format makes it fail to open.
TEST(BackupFile, DISABLED_WriteGoldenFile) {
  // Runs only when disabled tests are asked for. It overwrites the stored file, with different
  // bytes each time because of the fresh salt and nonce.
  rb::Archive a = small_archive();
  // emplace leaves an existing entry alone, so without this erase the old key would be sealed.
  a.providers.erase("p1");
  a.providers.emplace("p1", rb::Provider{provider("p1"), kovra_core::SecretString(std::string_view("sk-golden-key"))});
  const fs::path golden = fs::path(KOVRA_FIXTURES_DIR) / "resource_backup" / "golden.kovra-backup";
  write_file(golden, *rb::seal(a, "golden passphrase 1"), 0644);
}

TEST(BackupFile, GoldenFileStillOpens) {
  const fs::path golden = fs::path(KOVRA_FIXTURES_DIR) / "resource_backup" / "golden.kovra-backup";
  // The passphrase must stay the same as in the writing test, as nothing in the file can give it
  // back.
  auto opened = rb::open(read_file(golden), "golden passphrase 1");
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(opened->providers.at("p1").key.view(), "sk-golden-key");
  EXPECT_TRUE(opened->executable.contains("demo/run.sh"));
}

// OpenSSL's command-line PBKDF2 gives the key; Python's AESGCM opens our file
// with it and seals one that we open.
TEST(BackupFile, InteroperatesWithOpensslAndPythonCryptography) {
  // Without the Python package the test fails instead of being skipped, so a machine lacking it is
  // noticed.
  if (std::system("python3 -c 'import cryptography' 2>/dev/null") != 0) FAIL() << "no python3-cryptography";
  TempDir dir;
  const std::string file = *rb::seal(small_archive(), kPassphrase);
  write_file(dir / "ours.kovra-backup", file);
  const Json e = envelope(file);
  const std::string salt_hex = encoding::hex_lower(*encoding::base64_decode(e["salt"].get<std::string>()));
  // openssl prints the 32 bytes as hex pairs with colons between them. tr removes the colons and
  // the line end, so that Python's fromhex can read the file.
  const std::string kdf = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" +
                          std::string(kPassphrase) + "' -kdfopt hexsalt:" + salt_hex +
                          " -kdfopt iter:210000 PBKDF2 | tr -d ':\\n' > " + (dir / "key").string();
  ASSERT_EQ(std::system(kdf.c_str()), 0);
  // The first half opens our file with the openssl key; the second derives its own key and seals a
  // changed archive for us. Both use the same associated data, without which GCM refuses to
  // decrypt. Python's AESGCM puts the tag at the end of the ciphertext, so the format has it there
  // as well.
  const std::string script = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
d = sys.argv[1]
key = bytes.fromhex(open(d + "/key").read().strip().lower())
aad = b"kovra-resource-backup/aes-gcm/v1"
env = json.load(open(d + "/ours.kovra-backup"))
plain = AESGCM(key).decrypt(base64.b64decode(env["nonce"]), base64.b64decode(env["ciphertext"]), aad)
archive = json.loads(plain)
assert archive["providers"]["p1"]["key"] == "sk-secret", archive
salt, nonce = os.urandom(16), os.urandom(12)
k2 = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=210000).derive(b"python passphrase")
archive["providers"]["p1"]["key"] = "sk-from-python"
ct = AESGCM(k2).encrypt(nonce, json.dumps(archive, separators=(",", ":")).encode(), aad)
out = {"format": "kovra-resource-backup", "version": 1, "kdf": "PBKDF2-SHA256/AES-256-GCM",
       "iterations": 210000, "salt": base64.b64encode(salt).decode(),
       "nonce": base64.b64encode(nonce).decode(), "ciphertext": base64.b64encode(ct).decode()}
open(d + "/theirs.kovra-backup", "w").write(json.dumps(out, separators=(",", ":")))
)";
  write_file(dir / "interop.py", script);
  // A failed decryption or assert raises in Python and gives a non-zero exit status, so the first
  // direction is judged here.
  ASSERT_EQ(std::system(("python3 " + (dir / "interop.py").string() + " " + dir.path().string()).c_str()), 0);
  auto theirs = rb::open(read_file(dir / "theirs.kovra-backup"), "python passphrase");
  ASSERT_TRUE(theirs.ok()) << theirs.error().to_string();
  EXPECT_EQ(theirs->providers.at("p1").key.view(), "sk-from-python");
}

TEST(BoundedRead, TellsAbsentFromRefusedAndHonoursTheLimit) {
  TempDir dir;
  write_file(dir / "file", "12345");
  fs::create_directory_symlink(dir.path(), dir / "folder-link");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "folder");
  // An absent file is a successful result holding an empty optional, which is why the next line
  // dereferences twice.
  EXPECT_FALSE(rb::read(dir / "missing", 10)->has_value());
  EXPECT_EQ(**rb::read(dir / "file", 5), "12345");
  // The file has five bytes: a limit of 5 reads it whole, and a limit of 4 refuses it without
  // returning a shortened part.
  EXPECT_EQ(rb::read(dir / "file", 4).error().message(), "资源必须是大小受限的普通文件。");
  // The link's target would fit the limit of 10, so the refusal is for being a link.
  EXPECT_EQ(rb::read(dir / "link", 10).error().message(), "资源必须是大小受限的普通文件。");
  EXPECT_EQ(rb::read(dir / "folder", 10).error().message(), "资源必须是大小受限的普通文件。");
}

}  // namespace
}  // namespace kovra_test::backup
