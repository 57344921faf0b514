/*
 * Pins down the on-disk contract of the MCP server store: the revision hash, the exact text
 * written, the limits on what is read back, and how a leftover journal is settled by the next
 * load. The disk tests put raw files at the paths a temporary home hands out and then call the
 * library, so each outcome follows from what lies on disk at that moment. Refusals are compared
 * with message constants through refused_with, so which check answers matters as much as the
 * failure itself. The journal tests need their files in place before load runs, because load is
 * what rolls a change back or drops its journal.
 */
#include "app/mcp/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "app/transactions/local_transaction.h"
#include "core/digest.h"
#include "app/mcp/mcp_support.h"

namespace {

namespace fs = std::filesystem;
using kovra_app::mcp::Json;
using kovra_app::mcp::ManagedServer;
using kovra_app::mcp::McpLibrary;
using kovra_app::mcp::Store;
using kovra_test::file_or_none;
using kovra_test::McpHome;
using kovra_test::put_file;
using kovra_test::refused_with;
using kovra_core::Result;

// Stored revisions must stay recognisable: these were computed by an
// independent canonical JSON writer (Python's json, keys sorted, compact).
TEST(McpRevision, GoldenValues) {
  // The spec gathers values that JSON writers tend to spell differently: keys out of order at two
  // levels, a non-ASCII letter, an escaped control character, a slash, the whole-valued float 2.0,
  // a negative integer, null and an empty object. If the spelling of one of them shifted, the hash
  // would too, and revisions already stored would stop matching unchanged specs.
  const Json spec = Json::parse(
      R"({"type":"stdio","command":"npx","args":["-y","srv"],"env":{"Z":"1","A":"é/\u001f\t"},)"
      R"("timeout":2.0,"ratio":1.5,"n":-3,"nested":{"b":[true,null],"a":{}}})");
  EXPECT_EQ(kovra_app::mcp::revision(spec),
            "34149e51a1482d2ac45dc351abe14ab7be6c579d6ee677e5121d6609eda11977");
  EXPECT_EQ(kovra_app::mcp::revision(Json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

TEST(McpRevision, KeyOrderAndWhiteSpaceDoNotCountArgumentOrderDoes) {
  const Json a = Json::parse(R"({"a":{"y":1,"x":[1,2]},"b":"t"})");
  // Differs from the first text in key order at both levels and in spaces and a line break, but in
  // no value.
  const Json b = Json::parse("{ \"b\" : \"t\",\n \"a\": {\"x\": [1, 2], \"y\": 1} }");
  EXPECT_EQ(kovra_app::mcp::revision(a), kovra_app::mcp::revision(b));
  // Only the array is swapped, [1,2] to [2,1]. Arrays must keep their order, since swapped
  // arguments make a different command.
  const Json c = Json::parse(R"({"a":{"y":1,"x":[2,1]},"b":"t"})");
  EXPECT_NE(kovra_app::mcp::revision(a), kovra_app::mcp::revision(c));
  // A key that is a prefix of another sorts first; bytes, not characters.
  EXPECT_EQ(kovra_app::mcp::canonical(Json::parse(R"({"ab":1,"a":2,"é":3,"z":4})")).dump(),
            R"({"a":2,"ab":1,"z":4,"é":3})");
}

TEST(McpStoreBytes, ExactIndentedForm) {
  // Even an empty store writes its "servers" key: load refuses a bare {} as damaged, as
  // ReadsStrictly shows.
  EXPECT_EQ(*McpLibrary::store_bytes(Store{}), "{\n  \"servers\": {}\n}");
  Store store;
  ManagedServer s;
  s.id = "fetch";
  s.source = "claude";
  // The spec must come out in the order it was given (command, args, env, w, u), with 1.0 still a
  // float and the control character escaped. Sorting belongs to canonical and the revision, not to
  // the stored text.
  s.spec = Json::parse(R"({"command":"uvx","args":[],"env":{},"w":1.0,"u":"a/é\u0001"})");
  // Given with codex first but expected with claude first: targets are written in key order,
  // however they were added.
  s.targets = {{"codex", false}, {"claude", true}};
  s.revision = "r";
  store.servers["claude:fetch"] = s;
  EXPECT_EQ(*McpLibrary::store_bytes(store),
            "{\n"
            "  \"servers\": {\n"
            "    \"claude:fetch\": {\n"
            "      \"id\": \"fetch\",\n"
            "      \"source\": \"claude\",\n"
            "      \"spec\": {\n"
            "        \"command\": \"uvx\",\n"
            "        \"args\": [],\n"
            "        \"env\": {},\n"
            "        \"w\": 1.0,\n"
            "        \"u\": \"a/é\\u0001\"\n"
            "      },\n"
            "      \"targets\": {\n"
            "        \"claude\": true,\n"
            "        \"codex\": false\n"
            "      },\n"
            "      \"revision\": \"r\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// A store padded to exactly the limit is written; one byte more is refused.
TEST(McpStoreBytes, EightMebibyteLimit) {
  Store store;
  ManagedServer s;
  s.id = "x";
  s.source = "claude";
  s.spec = Json::object({{"pad", ""}});
  s.revision = "r";
  store.servers["claude:x"] = s;
  // With an empty pad this measures everything around it. An 'a' needs no escaping, so each one
  // adds exactly one byte: if base were 150, a pad of the limit minus 150 would land on the limit.
  const std::size_t base = McpLibrary::store_bytes(store)->size();
  store.servers["claude:x"].spec["pad"] = std::string(kovra_app::mcp::kMaxFileBytes - base, 'a');
  ASSERT_EQ(McpLibrary::store_bytes(store)->size(), kovra_app::mcp::kMaxFileBytes);
  store.servers["claude:x"].spec["pad"] = std::string(kovra_app::mcp::kMaxFileBytes - base + 1, 'a');
  // The limit applies to the serialised text as a whole, so indentation and field names count
  // against it too.
  EXPECT_TRUE(refused_with(McpLibrary::store_bytes(store), kovra_app::mcp::kStoreTooLargeMessage));
}

TEST(McpReadText, GuardsTheFile) {
  kovra_test::TempDir dir;
  // A missing file is a success holding no value, not a refusal, which lets callers tell "not
  // there" from "unreadable".
  EXPECT_FALSE(kovra_app::mcp::read_text(dir / "missing")->has_value());
  put_file(dir / "big", std::string(kovra_app::mcp::kMaxFileBytes, 'a'));
  EXPECT_EQ(kovra_app::mcp::read_text(dir / "big")->value().size(), kovra_app::mcp::kMaxFileBytes);
  put_file(dir / "bigger", std::string(kovra_app::mcp::kMaxFileBytes + 1, 'a'));
  EXPECT_TRUE(refused_with(kovra_app::mcp::read_text(dir / "bigger"), kovra_app::mcp::kTooLargeMessage));
  // The byte 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that the end of the
  // file cuts short.
  put_file(dir / "latin1", "caf\xe9");
  EXPECT_TRUE(refused_with(kovra_app::mcp::read_text(dir / "latin1"), kovra_app::mcp::kNotUtf8Message));
  fs::create_directories(dir / "folder");
  EXPECT_TRUE(refused_with(kovra_app::mcp::read_text(dir / "folder"), kovra_app::mcp::kNotRegularMessage));
  // The link points at "big", which was read without trouble above, so the refusal can only come
  // from the link itself.
  fs::create_symlink(dir / "big", dir / "link");
  EXPECT_TRUE(refused_with(kovra_app::mcp::read_text(dir / "link"), kovra_app::mcp::kSymlinkMessage));
}

TEST(McpLoad, MissingStoreIsEmptyAndFirstSaveIsPrivate) {
  McpHome home;
  const McpLibrary lib = home.library();
  EXPECT_TRUE(lib.load()->servers.empty());
  ASSERT_TRUE(McpLibrary::save_store(lib.root(), Store{}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(home.store().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. What remains must be 0600, readable by the owner
  // alone, since a spec can carry environment values.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case overwrites the store file and loads it through the same library object, so load has to
// read the disk anew every time. A repeated field inside a record, or a repeated "servers", counts
// as damage, while a repeated server key does not.
TEST(McpLoad, ReadsStrictly) {
  McpHome home;
  const McpLibrary lib = home.library();
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      // No source: empty; unknown fields at both levels are skipped.
      {R"({"servers":{"k":{"id":"a","spec":{},"targets":{},"revision":"r","x":1}},"y":2})", true},
      {R"({})", false},
      {"", false},
      {R"({"servers":{}} trailing)", false},
      {R"({"servers":{},"servers":{}})", false},
      {R"({"servers":{"k":{"id":"a","id":"b","spec":{},"targets":{},"revision":"r"}}})", false},
      {R"({"servers":{"k":{"id":"a","spec":{},"revision":"r"}}})", false},
      {R"({"servers":{"k":{"id":"a","spec":{},"targets":{"codex":"yes"},"revision":"r"}}})", false},
  };
  for (const Case& c : cases) {
    put_file(home.store(), c.text);
    Result<Store> store = lib.load();
    if (c.ok) {
      ASSERT_TRUE(store.ok()) << c.text;
      // An accepted case must contain the key "k", or at() throws; keep to that when adding one.
      EXPECT_EQ(store->servers.at("k").source, "");
    } else {
      EXPECT_TRUE(refused_with(store, kovra_app::mcp::kStoreDamagedMessage)) << c.text;
    }
  }
  // A key given twice: the later record wins.
  put_file(home.store(), R"({"servers":{"k":{"id":"a","spec":{},"targets":{},"revision":"1"},)"
                         R"("k":{"id":"b","spec":{},"targets":{},"revision":"2"}}})");
  EXPECT_EQ(lib.load()->servers.at("k").id, "b");
}

TEST(McpLoad, SymlinkedStoreIsNeitherFollowedNorReplaced) {
  McpHome home;
  const McpLibrary lib = home.library();
  // The link's target is a valid store, so following the link would load cleanly and the test
  // would notice.
  put_file(home.root() / "elsewhere.json", R"({"servers":{}})");
  fs::create_directories(home.store().parent_path());
  fs::create_symlink(home.root() / "elsewhere.json", home.store());
  EXPECT_TRUE(refused_with(lib.load(), kovra_app::mcp::kSymlinkMessage));
  EXPECT_TRUE(refused_with(McpLibrary::save_store(lib.root(), Store{}), kovra_app::mcp::kSymlinkMessage));
  EXPECT_TRUE(fs::is_symlink(home.store()));
  EXPECT_EQ(*file_or_none(home.root() / "elsewhere.json"), R"({"servers":{}})");
}

TEST(McpLibraryPaths, ClientFilesAndLabels) {
  McpHome home;
  const McpLibrary lib = home.library();
  EXPECT_EQ(*lib.source_path("codex"), home.codex_file());
  EXPECT_EQ(*lib.source_path("claude"), home.claude_file());
  EXPECT_EQ(*lib.source_path("gemini"), home.gemini_file());
  EXPECT_EQ(*lib.source_path("opencode"), home.opencode_file());
  // Client names are matched case-sensitively.
  EXPECT_TRUE(refused_with(lib.source_path("Codex"), kovra_app::mcp::kUnsupportedClientMessage));
  EXPECT_EQ(*lib.resolve_target("claude"), home.claude_file());
  // A label is the client name, a colon and 64 more characters: 7 + 64 = 71 for gemini.
  // resolve_target accepts either the plain name or such a label.
  const std::string label = *lib.target_label("gemini");
  EXPECT_EQ(label.rfind("gemini:", 0), 0u);
  EXPECT_EQ(label.size(), 7u + 64u);
  EXPECT_EQ(*lib.resolve_target(label), home.gemini_file());
}

// A journal written for one Codex home is kept when the home moves, and
// every operation fails until the path is back.
TEST(McpLoad, PathChangedJournalIsKept) {
  McpHome home;
  // Taken before CODEX_HOME moves. The label is tied to the path in force when it was made, so it
  // no longer resolves once the variable points elsewhere.
  const std::string label = *home.library().target_label("codex");
  kovra_app::local_transaction::Journal journal;
  // A change holds the label, the text before and the text after; nullopt as the text before means
  // there was no file.
  journal.changes.push_back({label, std::nullopt, std::string("[mcp_servers]\n")});
  journal.store_digest = std::string(64, '0');
  put_file(home.journal(), kovra_core::json::to_compact(kovra_core::json::write(journal)).value());
  {
    // The guard lasts until the end of this block. home.library() is called afresh on both sides
    // of it, so each call works with the CODEX_HOME then in force.
    kovra_test::EnvGuard moved("CODEX_HOME", (home.root() / "other").string());
    EXPECT_TRUE(refused_with(home.library().load(), kovra_app::mcp::kPathChangedMessage));
    EXPECT_TRUE(refused_with(home.library().list(), kovra_app::mcp::kPathChangedMessage));
    EXPECT_TRUE(fs::exists(home.journal()));
  }
  // Back home: the interrupted change (file never written) is rolled back.
  ASSERT_TRUE(home.library().load().ok());
  EXPECT_FALSE(fs::exists(home.journal()));
}

TEST(McpLoad, CompletedJournalIsOnlyRemoved) {
  McpHome home;
  // The store has to be saved first, because the journal below carries the digest of exactly these
  // bytes.
  ASSERT_TRUE(McpLibrary::save_store(home.library().root(), Store{}).ok());
  const std::string store_text = *file_or_none(home.store());
  // This text matches neither the before text "{}" nor the after text of the journal, so either a
  // rollback or a replay would show in the last check.
  put_file(home.claude_file(), "{\"changed\": true}");
  kovra_app::local_transaction::Journal journal;
  journal.changes.push_back({*home.library().target_label("claude"), std::string("{}"),
                             std::string("{\"other\": 1}")});
  // A digest equal to that of the saved store marks the change as complete. Load then leaves the
  // client file alone, even though it has been edited since.
  journal.store_digest = kovra_core::digest::sha256_hex(store_text);
  put_file(home.journal(), kovra_core::json::to_compact(kovra_core::json::write(journal)).value());
  ASSERT_TRUE(home.library().load().ok());
  EXPECT_FALSE(fs::exists(home.journal()));
  EXPECT_EQ(*file_or_none(home.claude_file()), "{\"changed\": true}");
}

}  // namespace
