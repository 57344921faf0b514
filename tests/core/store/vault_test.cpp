/*
 * Drives the vault through its public calls and then looks underneath, at the items of an
 * in-memory keychain or the exact bytes of a JSON file in a temporary folder. Vault::open settles
 * which backend is used, so environment variables and the keychain registration have to be in
 * place before it is called. The fixture's KOVRA_VAULT_FILE makes the file backend the default,
 * and keychain tests clear that variable and register a store first. Both settings belong to the
 * whole process, so they must not leak from one test to the next.
 */
#include "core/store/vault.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "core/atomic.h"
#include "core/encoding.h"
#include "core/store/vault_file.h"
#include "core/store/memory_store.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace vault = kovra_core::vault;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_test::EnvGuard;
using kovra_test::MemoryStore;
using kovra_test::TempDir;
using vault::Vault;

namespace {

// A missing entry gives nullopt quietly, while a failed get also gives nullopt but marks the test
// as failed, so callers can compare with nullopt without mistaking an error for absence. The text
// is copied because the view points into a result that ends with this function.
std::optional<std::string> value_of(const Vault& v, std::string_view name) {
  auto r = v.get(name);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok() || !r.value()) return std::nullopt;
  return std::string(r.value()->view());
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits, with setuid, setgid and
  // sticky, so a regular file with mode 0100600 compares equal to 0600.
  return st.st_mode & 07777;
}

// Every test points both the data directory and the vault file at its own
// temporary folder, and leaves no keychain registered behind it.
class VaultTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below build their paths from it, and members are
  // initialised in declaration order. Destruction runs the other way, so the folder outlives both
  // environment guards.
  TempDir dir;
  std::filesystem::path file = dir / "vault.json";
  EnvGuard data_dir{"KOVRA_DATA_DIR", (dir / "data").string()};
  EnvGuard vault_file{"KOVRA_VAULT_FILE", file.string()};

  void TearDown() override { vault::register_keychain(nullptr); }

  // The registered factory holds its own shared pointer and hands out the same store on each call,
  // so the test can inspect or break the very store the vault uses. It has an effect only if
  // KOVRA_VAULT_FILE is cleared before Vault::open, as a set path wins over the keychain.
  std::shared_ptr<MemoryStore> use_memory_keychain() {
    auto store = std::make_shared<MemoryStore>();
    vault::register_keychain([store] { return store; });
    return store;
  }
};

}  // namespace

TEST_F(VaultTest, OpeningChoosesTheBackendOnce) {
  // States the keychain can be in when the vault opens. The probe asks whether a read works, not
  // whether an item exists: an absent item still selects the keychain, while a failing read or a
  // value that is not text selects the file.
  enum Keychain { None, Empty, HoldsProbe, ProbeNotText, ProbeFails };
  struct Case {
    const char* label;
    std::optional<std::string> vault_file;
    Keychain keychain;
    const char* backend;
    bool probed;
  } cases[] = {
      {"KOVRA_VAULT_FILE wins without a probe", "/elsewhere/v.json", Empty, "file", false},
      {"empty KOVRA_VAULT_FILE is ignored", "", Empty, "keychain", true},
      {"probe item absent", std::nullopt, Empty, "keychain", true},
      {"probe item present", std::nullopt, HoldsProbe, "keychain", true},
      {"probe item is not text", std::nullopt, ProbeNotText, "file", true},
      {"probe fails", std::nullopt, ProbeFails, "file", true},
      {"no keychain registered", std::nullopt, None, "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EnvGuard env("KOVRA_VAULT_FILE", c.vault_file);
    // A fresh store for each case keeps the log and items of earlier cases out of the checks
    // below.
    auto store = std::make_shared<MemoryStore>();
    if (c.keychain == HoldsProbe) store->items["__probe__"] = "x";
    // The byte 0xC0 never occurs in valid UTF-8, so this item can be fetched but not read as text.
    if (c.keychain == ProbeNotText) store->items["__probe__"] = "\xC0";
    if (c.keychain == ProbeFails) {
      store->fault = [](MemoryStore::Op, std::string_view) {
        return MemoryStore::Fault{KovraError(ErrorCode::VaultUnavailable,
                                             "Couldn't access platform secure storage: no bus")};
      };
    }
    // The registration from the previous case is still in force here and has to be removed
    // explicitly.
    if (c.keychain == None) {
      vault::register_keychain(nullptr);
    } else {
      vault::register_keychain([store] { return store; });
    }
    const auto before = store->items;

    const Vault v = Vault::open();
    EXPECT_EQ(v.backend_name(), c.backend);
    EXPECT_EQ(v.backend(), std::string_view(c.backend) == "file" ? Vault::Backend::File
                                                                 : Vault::Backend::Keychain);
    // The path is worked out the same way for both backends, so file_path is meaningful even when
    // the keychain is chosen. An unset and an empty variable both lead to vault.json in the data
    // directory.
    const std::filesystem::path expected_file = c.vault_file && !c.vault_file->empty()
                                                    ? std::filesystem::path(*c.vault_file)
                                                    : dir / "data" / "vault.json";
    EXPECT_EQ(v.file_path(), expected_file);
    // Comparing the whole log shows that opening makes exactly one read, or none when the variable
    // decides or no keychain is registered.
    EXPECT_EQ(store->log,
              c.probed ? std::vector<std::string>{"get __probe__"} : std::vector<std::string>{});
    EXPECT_EQ(store->items, before) << "the probe only reads";
    // Opening creates nothing, even when the file backend is chosen; the file appears with the
    // first write.
    EXPECT_FALSE(std::filesystem::exists(expected_file));
  }
}

TEST_F(VaultTest, KeychainBackendChunksAndRefuses) {
  EnvGuard env("KOVRA_VAULT_FILE", std::nullopt);
  auto store = use_memory_keychain();
  const Vault v = Vault::open();
  ASSERT_EQ(v.backend_name(), "keychain");

  const std::string long_value(5000, 'k');
  ASSERT_TRUE(v.set("session", long_value).ok());
  // The 5000-byte value takes seven items: one manifest under the entry's own name and six chunks.
  EXPECT_EQ(store->items.size(), 1u + 6u);
  EXPECT_TRUE(store->items["session"].starts_with(vault::chunks::kManifestPrefix));
  EXPECT_EQ(value_of(v, "session"), long_value);
  EXPECT_EQ(value_of(v, "missing"), std::nullopt);
  // Removing an absent entry counts as success, so callers need not check for it first.
  EXPECT_TRUE(v.remove("missing").ok());

  // Chunking has an upper bound: ten MiB is refused with the size error, while the file backend
  // accepts a value of that size.
  const auto ten_mib = v.set("big", std::string(10 * 1024 * 1024, 'b'));
  ASSERT_FALSE(ten_mib.ok());
  EXPECT_EQ(ten_mib.error(), vault::chunks::size_error());

  // Starting from an empty log lets the check below prove that an empty name is turned down before
  // the keychain is called at all.
  store->log.clear();
  const KovraError empty(ErrorCode::VaultUnavailable, "Attribute user is invalid: cannot be empty");
  EXPECT_EQ(v.get("").error(), empty);
  EXPECT_EQ(v.set("", "x").error(), empty);
  EXPECT_EQ(v.remove("").error(), empty);
  EXPECT_TRUE(store->log.empty());

  // A keychain that fails later is not replaced by the file.
  store->fault = [](MemoryStore::Op, std::string_view) {
    return MemoryStore::Fault{
        KovraError(ErrorCode::VaultUnavailable, "Couldn't access platform secure storage: gone")};
  };
  EXPECT_EQ(v.set("session", "x").error().message(),
            "Couldn't access platform secure storage: gone");
  EXPECT_FALSE(std::filesystem::exists(v.file_path()));

  // The comma expression lifts the fault before remove runs. An empty store afterwards means that
  // the manifest and its six chunks went together, and that neither the refused ten MiB value nor
  // the failed set left items behind.
  ASSERT_TRUE((store->fault = nullptr, v.remove("session").ok()));
  EXPECT_TRUE(store->items.empty());
}

TEST_F(VaultTest, FileLayout) {
  const Vault v = Vault::open();
  ASSERT_EQ(v.backend_name(), "file");
  ASSERT_EQ(v.file_path(), file);
  // Byte order: upper case before lower case, "b" before "ba", UTF-8 last.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"ba", "3"},
                                                        {"b", "2"},
                                                        {"a", "1"},
                                                        {"Z", ""},
                                                        {"\xC3\xA9t\xC3\xA9", "summer"},
                                                        {"quote\"\n\x01", "中文"}}) {
    // The names go in unsorted, so the order checked below comes from the writer and not from the
    // order of the calls.
    ASSERT_TRUE(v.set(name, value).ok()) << name;
  }
  // Names are JSON-escaped and values are base64 of their UTF-8 bytes: "1" is the byte 0x31 and
  // becomes "MQ==". Control characters are escaped, other non-ASCII text stays raw, and there is
  // no newline after the closing brace.
  EXPECT_EQ(kovra_test::read_file(file),
            "{\n"
            "  \"Z\": \"\",\n"
            "  \"a\": \"MQ==\",\n"
            "  \"b\": \"Mg==\",\n"
            "  \"ba\": \"Mw==\",\n"
            "  \"quote\\\"\\n\\u0001\": \"5Lit5paH\",\n"
            "  \"\xC3\xA9t\xC3\xA9\": \"c3VtbWVy\"\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(value_of(v, "quote\"\n\x01"), "中文");
  // An empty value is stored as an empty string and reads back as present, which keeps it distinct
  // from a missing entry.
  EXPECT_EQ(value_of(v, "Z"), "");

  // The same bytes as Python's sorted, two-space JSON of the decoded file.
  const auto py = kovra_test::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8'));"
       "sys.stdout.write(json.dumps(d,indent=2,sort_keys=True,ensure_ascii=False))",
       file.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // Python sorts keys by code point, which gives the same order as comparing UTF-8 bytes, so the
  // two outputs can match exactly.
  EXPECT_EQ(py.out, kovra_test::read_file(file));
}

TEST_F(VaultTest, FileWithoutFile) {
  const Vault v = Vault::open();
  EXPECT_EQ(value_of(v, "anything"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Unlike get, remove writes the store even when there was nothing to remove, so an empty object
  // appears on disk.
  ASSERT_TRUE(v.remove("anything").ok());
  EXPECT_EQ(kovra_test::read_file(file), "{}");
  EXPECT_EQ(mode_of(file), 0600u);

  // An empty file holds nothing to lose and is simply replaced.
  kovra_test::write_file(file, "");
  ASSERT_TRUE(v.set("a", "1").ok());
  EXPECT_EQ(value_of(v, "a"), "1");
}

TEST_F(VaultTest, FileHasNoSizeLimit) {
  const Vault v = Vault::open();
  std::string big(10 * 1024 * 1024, 'v');
  // The three-byte character at the very end shows that the tail survives. The total of 10485763
  // bytes leaves a remainder of one when divided by three, so the encoded value also ends in
  // padding.
  big += "中";
  ASSERT_TRUE(v.set("big", big).ok());
  EXPECT_EQ(value_of(v, "big"), big);
}

// Members that are not padded base64 of UTF-8 are invisible to get, but a
// rewrite keeps them as they were: the store cannot read them, and must not
// destroy them either.
TEST_F(VaultTest, UndecodableMembersAreInvisibleAndKept) {
  // Decoding is strict. "YQ==" is the letter a, but "YR==" sets bits that the single decoded byte
  // does not use, and "/w==" is well-formed base64 for the byte 0xFF, which is not UTF-8.
  struct Case {
    const char* label;
    std::string raw;        // the member's JSON string as found in the file
    std::string rewritten;  // the same string as the store writes it
  } cases[] = {
      {"missing padding", "YQ", "YQ"},
      {"stray bits in the padding", "YR==", "YR=="},
      {"white space", " YQ==", " YQ=="},
      {"URL alphabet", "-_8=", "-_8="},
      {"bytes that are not UTF-8", "/w==", "/w=="},
      {"escaped characters", "\\u00e9\\n", "\xC3\xA9\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kovra_test::write_file(file, "{\"good\":\"b2s=\",\"bad\":\"" + c.raw + "\"}");
    const Vault v = Vault::open();
    EXPECT_EQ(value_of(v, "bad"), std::nullopt);
    EXPECT_EQ(value_of(v, "good"), "ok");

    ASSERT_TRUE(v.set("new", "n").ok());
    EXPECT_EQ(
        kovra_test::read_file(file),
        "{\n  \"bad\": \"" + c.rewritten + "\",\n  \"good\": \"b2s=\",\n  \"new\": \"bg==\"\n}");
    ASSERT_TRUE(v.remove("new").ok());
    EXPECT_EQ(kovra_test::read_file(file),
              "{\n  \"bad\": \"" + c.rewritten + "\",\n  \"good\": \"b2s=\"\n}");

    // The protection covers only writes to other names; a set or remove that names the unreadable
    // member replaces or deletes it.
    ASSERT_TRUE(v.set("bad", "fixed").ok());
    EXPECT_EQ(value_of(v, "bad"), "fixed");
    ASSERT_TRUE(v.remove("bad").ok());
    EXPECT_EQ(kovra_test::read_file(file), "{\n  \"good\": \"b2s=\"\n}");
  }
}

// One read of several entries answers for each what get and holds_unreadable
// answer alone, on both backends, repeated names included.
TEST_F(VaultTest, ReadingSeveralEntriesAtOnceAnswersAsEachAlone) {
  for (const bool keychain : {false, true}) {
    SCOPED_TRACE(keychain ? "keychain" : "file");
    EnvGuard env("KOVRA_VAULT_FILE", keychain ? std::nullopt : std::optional<std::string>(file.string()));
    if (keychain) use_memory_keychain();
    if (!keychain) kovra_test::write_file(file, "{\"good\":\"b2s=\",\"bad\":\"YQ\"}");
    const Vault v = Vault::open();
    if (keychain) ASSERT_TRUE(v.set("good", "ok").ok());
    // The repeated name checks that answers are matched by position, one for each requested name,
    // and not merged.
    const std::vector<std::string_view> names = {"good", "bad", "missing", "good"};
    auto each = v.get_each(names);
    ASSERT_TRUE(each.ok()) << each.error().to_string();
    ASSERT_EQ(each->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(std::string(names[i]));
      const auto& found = (*each)[i];
      EXPECT_EQ(found.value ? std::optional<std::string>(std::string(found.value->view())) : std::nullopt,
                value_of(v, names[i]));
      EXPECT_EQ(found.unreadable, v.holds_unreadable(names[i]).value());
    }
    // In the file "bad" holds base64 without its padding and is reported as unreadable. In the
    // keychain it was never stored, so it is merely absent.
    EXPECT_EQ((*each)[1].unreadable, !keychain);
    // One empty name fails the whole request, and no partial result is returned for "good".
    if (keychain) EXPECT_FALSE(v.get_each({"good", ""}).ok());
    vault::register_keychain(nullptr);
  }
}

// A file that is not a JSON object of strings reads as an empty store, but is
// never overwritten: its entries may be recoverable by hand.
TEST_F(VaultTest, UnparsableFileIsNeverOverwritten) {
  // One bad member spoils the whole file: in the fourth case "b" is valid base64 but still reads
  // as absent, because "a" is a number.
  const char* cases[] = {
      "not json",
      "[]",
      "null",
      "{\"a\": 1, \"b\": \"Yg==\"}",
      "{\"a\": \"YQ==\"} trailing",
      "{\"a\": \"YQ==\",}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    kovra_test::write_file(file, text);
    const Vault v = Vault::open();
    EXPECT_EQ(value_of(v, "a"), std::nullopt);
    EXPECT_EQ(value_of(v, "b"), std::nullopt);
    // All three calls run before the first result is checked, so the final comparison of the file
    // covers them together. Removing a name that is not there is refused too, since it would also
    // rewrite the file.
    for (const auto& r : {v.set("a", "x"), v.remove("a"), v.remove("zzz")}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), ErrorCode::VaultUnavailable);
      EXPECT_EQ(r.error().message(), vault::kUnparsableMessage);
      EXPECT_EQ(*r.error().param("path"), file.string());
    }
    EXPECT_EQ(kovra_test::read_file(file), text);
  }
}

// A file that is not a store goes aside as it is, beside the file and never
// over an earlier one, and the store works again; a missing or readable file
// stays where it is.
TEST_F(VaultTest, AnUnparsableFileIsSetAsideAndTheStoreWorksAgain) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool set_aside;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"readable", "{\n  \"a\": \"YQ==\"\n}", false},
      {"empty", "", false},
      {"cut short", "{\n  \"a\": \"YQ==\",\n  \"oidc-ses", true},
      {"cut short again", "{\n  \"b\"", true},
  };
  // Collects the moved files across cases, so that the end of the test can show the second move
  // did not replace the first.
  std::vector<std::filesystem::path> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    if (c.text) kovra_test::write_file(file, *c.text);
    const Vault v = Vault::open();
    auto aside = v.set_aside_unreadable_file();
    ASSERT_TRUE(aside.ok()) << aside.error().to_string();
    // Success has two forms: a path when a file was moved, and an empty optional when there was no
    // need to move one. An empty file belongs to the second, as it can simply be written over.
    ASSERT_EQ(aside->has_value(), c.set_aside);
    if (!c.set_aside) {
      EXPECT_EQ(std::filesystem::exists(file), c.text.has_value());
      continue;
    }
    const std::filesystem::path moved = **aside;
    EXPECT_EQ(moved.parent_path(), file.parent_path());
    EXPECT_EQ(moved.filename().string().rfind("vault.json.damaged-", 0), 0u) << moved;
    EXPECT_EQ(kovra_test::read_file(moved), *c.text);
    EXPECT_EQ(mode_of(moved), 0600u);
    EXPECT_FALSE(std::filesystem::exists(file));
    // This write would be refused if the damaged file were still in place.
    ASSERT_TRUE(v.set("oidc-session", "s").ok());
    EXPECT_EQ(value_of(v, "oidc-session"), "s");
    kept.push_back(moved);
  }
  // Both damaged files are there, each with its own bytes.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0], kept[1]);
  EXPECT_EQ(kovra_test::read_file(kept[0]), "{\n  \"a\": \"YQ==\",\n  \"oidc-ses");
}

TEST_F(VaultTest, FileFailuresLeaveTheFileAsItWas) {
  {
    SCOPED_TRACE("the file is a directory");
    std::filesystem::create_directory(file);
    const Vault v = Vault::open();
    const auto get = v.get("a");
    ASSERT_FALSE(get.ok());
    // An unreadable path is reported as an I/O error and not taken for an empty store, unlike a
    // file that can be read but not parsed.
    EXPECT_EQ(get.error().code(), ErrorCode::Io);
    const auto set = v.set("a", "1");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().code(), ErrorCode::Io);
    // Clears the path so that the next block can create a regular file there.
    std::filesystem::remove(file);
  }
  {
    SCOPED_TRACE("the rename fails");
    const Vault v = Vault::open();
    ASSERT_TRUE(v.set("a", "1").ok());
    // Makes the step that puts new content in place fail with EIO. The empty sleep_for means that
    // any wait between attempts costs the test no time.
    struct FailingRename : kovra_core::atomic::FsOps {
      int rename(const char*, const char*) override {
        errno = EIO;
        return -1;
      }
      void sleep_for(std::chrono::milliseconds) override {}
    } ops;
    // Installed only after the first set has gone through the real rename, so there is an old
    // value to preserve. It is declared after ops, and so is destroyed before the object it refers
    // to.
    const kovra_core::atomic::ScopedFsOps scoped(ops);
    const auto r = v.set("a", "2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), KovraError::io(EIO));
    EXPECT_EQ(kovra_test::read_file(file), "{\n  \"a\": \"MQ==\"\n}");
  }
}

TEST_F(VaultTest, FileRefusesBytesThatAreNotText) {
  const Vault v = Vault::open();
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte. The check comes before
  // any write, so no file is created.
  const auto r = v.set("a", "\xC3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KovraError(ErrorCode::VaultUnavailable, "Data is not UTF-8 encoded"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Each read-modify-write holds a lock on a file beside the store, so two
// processes writing at once lose nothing.
TEST_F(VaultTest, TwoProcessesLoseNoWrites) {
  constexpr int kKeys = 50;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // Each child opens its own vault, so the two share nothing but the files on disk.
      const Vault v = Vault::open();
      int status = 0;
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
        // Each set rewrites the whole file, which grows to 100 entries of about 2,670 base64
        // characters each. A failure is carried in the exit status, because a test expectation
        // recorded in the child would not reach the parent.
        if (!v.set(key, key + std::string(2000, 'x')).ok()) status = 1;
      }
      ::_exit(status);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    // Both children must have finished before the file is read, or the count below could miss
    // writes still to come.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto map = vault::read_map(file);
  ASSERT_TRUE(map.ok());
  // If the reads and writes of the two processes interleaved, one would put back a map read before
  // the other's write, and fewer than 100 entries would remain.
  EXPECT_EQ(map->entries.size(), 2u * kKeys);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
      ASSERT_EQ(map->entries.count(key), 1u) << key;
      EXPECT_EQ(map->entries.at(key).view(), key + std::string(2000, 'x'));
    }
  }
  // The lock file takes the store's name with ".lock" added, and it stays in place after the
  // writers are done.
  EXPECT_TRUE(std::filesystem::exists(dir / "vault.json.lock"));
}
