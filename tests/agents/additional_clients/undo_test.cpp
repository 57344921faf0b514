/*
 * Exercises the undo record kept for a group of configuration files: for each path it holds the
 * original bytes, or none if there was no file, the bytes written over them, and optional
 * permission bits. The record is checked first as stored JSON, then against real files in a
 * temporary directory. Rollback and reapply compare what a file holds now with the recorded bytes
 * before deciding to write, so the tests set up the disk first and then call them. When a newer
 * record follows an older one, retain_original carries the older originals over, so that a
 * rollback of the newer record goes back past both writes.
 */
#include "agents/additional_clients/undo.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kovra_agents::additional_clients {
namespace {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::json::Json;

// Creates the parent folders, so a test can name a nested path directly. Binary mode keeps the
// bytes exact, and the temporary stream closes at the end of the statement, so the next call
// already sees them on disk. An existing file is truncated and keeps its permissions.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns nullopt for a missing file and an empty string for an empty one. The tests need the
// difference, because a removed file and an emptied file are different rollback results.
std::optional<std::string> content(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return kovra_test::read_file(p);
}

// A failure is recorded with EXPECT and the test goes on with an empty string, since ASSERT cannot
// be used in a function that returns a value.
std::string stored(const ConfigUndo& u) {
  auto text = u.to_json();
  EXPECT_TRUE(text.ok());
  return text.ok() ? std::string(text->view()) : std::string();
}

TEST(ConfigUndoJson, WritesCompactBytesAndReadsBack) {
  EXPECT_EQ(stored(ConfigUndo{}), R"({"files":[]})");
  ConfigUndo one({UndoFile{"/h/a.json", std::nullopt, "{}"}});
  // Contents are stored as arrays of byte values, so "{}" becomes 123 and 125. A null stands for a
  // file that did not exist, and the fourth element is left out when no permission bits are
  // recorded.
  EXPECT_EQ(stored(one), R"({"files":[["/h/a.json",null,[123,125]]]})");
  // An empty original is present, not null; non-UTF-8 bytes survive.
  std::string binary = {'\0', '\xff', '\x80', 'a', '\xc3'};
  // The path mixes multi-byte UTF-8 with quotes, which must be escaped in the stored string and
  // come back unchanged.
  ConfigUndo two({UndoFile{"/h/\xe4\xb8\xad \"q\".env", std::string(), binary},
                  UndoFile{"/h/b", binary, ""}});
  const std::string text = stored(two);
  EXPECT_NE(text.find(R"(,[],[0,255,128,97,195]])"), std::string::npos) << text;
  auto back = ConfigUndo::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, two);
  // Had the empty array been read as null, a rollback would remove the file instead of restoring
  // it empty.
  EXPECT_TRUE(back->files[0].original.has_value());
}

TEST(ConfigUndoJson, PathThatIsNotUtf8CannotBeStored) {
  // The byte 0xff never occurs in valid UTF-8. File contents may hold it because they are stored
  // as numbers, but the path is a JSON string and so has to be refused.
  ConfigUndo bad({UndoFile{"/h/\xff", std::nullopt, "x"}});
  auto text = bad.to_json();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().code(), ErrorCode::Internal);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(ConfigUndoJson, ReaderCaseTable) {
  struct Case {
    const char* text;
    int files;  // -1: refused
  };
  // The record may be an object with a "files" member or an array holding just the list; other
  // object members are skipped but must still be valid JSON. A row is always an array of three or
  // four elements. Bytes run from 0 to 255 and must be written as plain integers, so 1.0 and 1e1
  // are refused although their values are whole. The optional fourth element is null or at most
  // 4095, which is octal 07777, so 4096 is the first value refused.
  const Case cases[] = {
      {R"({"files":[]})", 0},
      {R"({"files":[],"other":{"x":[1,2.5e3,true,null,"s\u00e9"]}})", 0},
      {R"({"other":1, "files" : [ ["/a" , null , [ 1 , 2 ] ] ] })", 1},
      {" \t\r\n{\"files\":[]}\n \t", 0},
      {R"([[["/a",null,[1]]]])", 1},
      {R"([[]])", 0},
      {R"([[["/a",[],[]],["/b",[0],[255]]]])", 2},
      {R"({"files":[["/a",[1],[2],420],["/b",null,[2] , null ]]})", 2},
      {R"({"files":[["/a",[1],[2],4095]]})", 1},
      // refused
      {R"({"files":[["/a",[1],[2],4096]]})", -1},
      {R"({"files":[["/a",[1],[2],0644]]})", -1},
      {R"({"files":[["/a",[1],[2],-1]]})", -1},
      {R"({"files":[["/a",[1],[2],"420"]]})", -1},
      {R"({"files":[["/a",[1],[2],420,1]]})", -1},
      {R"({})", -1},
      {R"([])", -1},
      {R"([[],1])", -1},
      {R"({"files":[],"files":[]})", -1},
      {R"({"files":[["/a",null]]})", -1},
      {R"({"files":[["/a",null,[1],[2]]]})", -1},
      {R"({"files":[{"path":"/a","original":null,"written":[]}]})", -1},
      {R"({"files":[["/a",null,[256]]]})", -1},
      {R"({"files":[["/a",null,[-1]]]})", -1},
      {R"({"files":[["/a",null,[1.0]]]})", -1},
      {R"({"files":[["/a",null,[1e1]]]})", -1},
      {R"({"files":[["/a",null,[01]]]})", -1},
      {R"({"files":[["/a",null,["1"]]]})", -1},
      {R"({"files":[["/a",false,[1]]]})", -1},
      {R"({"files":[[1,null,[1]]]})", -1},
      {R"({"files":[["/a",null,null]]})", -1},
      {R"({"files":[["/a",null,[1,]]]})", -1},
      {R"({"files":[],})", -1},
      {R"({"files":[]},)", -1},
      {R"({"files":[]} x)", -1},
      {R"({"files":[]}{})", -1},
      {R"({"files":{}})", -1},
      {R"({"files":[],"x":tru})", -1},
      {R"({"files":[],"x":01})", -1},
      {"{\"files\":[[\"/a\x01\",null,[]]]}", -1},
      {"{\"files\":[[\"/\xff\",null,[]]]}", -1},
      {"\xEF\xBB\xBF{\"files\":[]}", -1},
      {R"({"files":[["/a",null,[1])", -1},
      {"", -1},
      {"null", -1},
  };
  for (const Case& c : cases) {
    auto r = ConfigUndo::from_json(c.text);
    // Only the refusal is checked, not its code or message, so the reader may word its errors
    // freely.
    if (c.files < 0) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(static_cast<int>(r->files.size()), c.files) << c.text;
    }
  }
}

TEST(ConfigUndoJson, DeepUnknownValueIsRefusedNotRecursed) {
  // The brackets are balanced and the text is valid JSON, so depth is the only reason to refuse
  // it. The nesting sits under a member the reader would otherwise skip, which shows that skipping
  // is bounded too. A reader that recursed once per bracket could exhaust the stack here.
  std::string text = R"({"files":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(ConfigUndo::from_json(text).ok());
}

TEST(ClientFiles, ReadRefusesLinksAndFolders) {
  kovra_test::TempDir dir;
  put(dir / "real.json", "{}");
  // The link points to a regular, readable file, so the refusal is about the link itself and not
  // about its target.
  fs::create_symlink(dir / "real.json", dir / "link.json");
  fs::create_directory(dir / "folder");
  for (const char* name : {"link.json", "folder"}) {
    auto r = read(dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), kNotRegularFileMessage);
  }
  EXPECT_EQ(*read(dir / "real.json"), std::optional<std::string>("{}"));
  // Absence is a successful result without a value, unlike the error for a link or folder. Missing
  // parent folders count as absence too.
  EXPECT_EQ(*read(dir / "missing"), std::nullopt);
  EXPECT_EQ(*read(dir / "no" / "such" / "file"), std::nullopt);
}

TEST(ClientFiles, ObjectCaseTable) {
  struct Case {
    std::optional<std::string> text;
    std::string_view refusal;  // empty: accepted
  };
  // An absent file counts as an empty object, but an empty file is an error. Parsing is strict: a
  // trailing comma, a comment or a byte order mark is refused. Text that parses to something other
  // than an object gets its own message.
  const Case cases[] = {
      {std::nullopt, ""},
      {"{\"a\":1}", ""},
      {"", kUnparsableMessage},
      {"{\"a\":1,}", kUnparsableMessage},
      {"// c\n{}", kUnparsableMessage},
      {"\xEF\xBB\xBF{}", kUnparsableMessage},
      {"[]", kNotObjectMessage},
      {"null", kNotObjectMessage},
      {"\"s\"", kNotObjectMessage},
  };
  for (const Case& c : cases) {
    auto r = object(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.text.value_or("<absent>");
      EXPECT_TRUE(r->is_object());
    } else {
      // Reading the text without a check is fine here, because the one row without text is an
      // accepted one.
      ASSERT_FALSE(r.ok()) << *c.text;
      EXPECT_EQ(r.error().code(), ErrorCode::ConfigAmbiguous);
      EXPECT_EQ(r.error().message(), c.refusal) << *c.text;
    }
  }
  EXPECT_TRUE(object(std::nullopt)->empty());
}

// The key is what stands before the first "=", trimmed, with a leading "export" dropped only when
// white space follows it. Trimming also covers the ideographic space U+3000. A line without "="
// comes back whole, so a comment line yields its own text and not an empty key.
TEST(ClientFiles, EnvKey) {
  EXPECT_EQ(env_key("  export GEMINI_API_KEY  = value"), "GEMINI_API_KEY");
  EXPECT_EQ(env_key("exportGEMINI_API_KEY=v"), "exportGEMINI_API_KEY");
  EXPECT_EQ(env_key("\u3000# a comment  "), "# a comment");
  EXPECT_EQ(env_key("   "), "");
  EXPECT_EQ(env_key("A=b=c"), "A");
}

class UndoFilesTest : public ::testing::Test {
 protected:
  // Must be declared before the two paths, because their initializers use it and members are
  // initialized in declaration order. Neither file exists until a test puts it there.
  kovra_test::TempDir dir;
  fs::path a = dir / "cfg" / "settings.json";
  fs::path b = dir / "cfg" / ".env";
};

TEST_F(UndoFilesTest, RollbackRestoresOriginalsAndRemovesNewFiles) {
  put(a, "new-a");
  put(b, "new-b");
  ConfigUndo u({UndoFile{a, std::string("old-a"), "new-a"}, UndoFile{b, std::nullopt, "new-b"}});
  EXPECT_FALSE(*u.is_restored());
  ASSERT_TRUE(u.rollback().ok());
  EXPECT_EQ(content(a), "old-a");
  EXPECT_EQ(content(b), std::nullopt);
  // This record has no permission bits, so the restored file is readable and writable by its owner
  // alone.
  EXPECT_EQ((fs::status(a).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(*u.is_restored());
  // Back again: reapply writes what the connection wrote.
  ASSERT_TRUE(u.reapply().ok());
  // Reapply is possible because the rollback left both files at their originals, which for the
  // second one means absent.
  EXPECT_EQ(content(a), "new-a");
  EXPECT_EQ(content(b), "new-b");
}

// The bits the original had come back with it, through the stored form and
// a reconnection's record; a record without them (older ones) is private.
TEST_F(UndoFilesTest, RollbackGivesTheOriginalItsBits) {
  struct Case {
    std::optional<std::uint32_t> kept;
    fs::perms restored;
  } cases[] = {
      {0644, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
      {0640, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {std::nullopt, fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const Case& c : cases) {
    put(a, "new-a");
    // Starts from 0600, so the group and other bits expected below can only come from the record.
    fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write);
    ConfigUndo first({UndoFile{a, std::string("old-a"), "w1", c.kept}});
    // The 0600 here belongs to the file as the first connection left it. It must give way to the
    // first record's bits, even when those are unset; otherwise the 0644 row would come back as
    // 0600.
    ConfigUndo second({UndoFile{a, std::string("w1"), "new-a", 0600}});
    second.retain_original(first);
    auto back = ConfigUndo::from_json(stored(second));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->files[0].mode, c.kept);
    ASSERT_TRUE(back->rollback().ok());
    EXPECT_EQ(content(a), "old-a");
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, c.restored);
  }
  EXPECT_EQ(original_bits(a, std::nullopt), std::nullopt);
  // The file still has the 0600 that the last row of the table left on it, so moving that row
  // changes what is expected here. Without an original there are no bits to record.
  EXPECT_EQ(original_bits(a, std::string("old-a")), 0600u);
}

TEST_F(UndoFilesTest, RollbackChangesNothingWhenAnyFileWasEdited) {
  for (int edited = 0; edited < 2; ++edited) {
    // Edits that change what was written: a settings file no longer JSON,
    // the variable written given another value.
    put(a, "new-a");
    put(b, "GEMINI_API_KEY=new-b\n");
    if (edited == 0) put(a, "user edit");
    if (edited == 1) put(b, "GEMINI_API_KEY=user edit\n");
    // On the second pass only the later file is edited, yet the first must still hold "new-a"
    // afterwards. This holds only if every file is checked before any is changed.
    ConfigUndo u({UndoFile{a, std::string("old-a"), "new-a"}, UndoFile{b, std::nullopt, "GEMINI_API_KEY=new-b\n"}});
    auto r = u.rollback();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kRollbackChangedMessage);
    EXPECT_EQ(r.error().param("path")->get<std::string>(), (edited == 0 ? a : b).string());
    EXPECT_EQ(content(a), edited == 0 ? "user edit" : "new-a");
    EXPECT_EQ(content(b), edited == 1 ? "GEMINI_API_KEY=user edit\n" : "GEMINI_API_KEY=new-b\n");
  }
  // A file that did not exist and is gone again is already back: the
  // rollback puts back the other one.
  fs::remove(b);
  // The first file still holds "new-a" from the last pass of the loop, whose rollback was refused,
  // and having no original it is removed now.
  ConfigUndo missing({UndoFile{a, std::nullopt, "new-a"}, UndoFile{b, std::nullopt, "new-b"}});
  EXPECT_TRUE(missing.rollback().ok());
  EXPECT_FALSE(fs::exists(a));
}

// A rollback cut short leaves each file either back at its original or as
// written: the next rollback finishes it, file by file; a file holding
// neither, where the edit changed what was written, refuses it with nothing
// changed.
TEST_F(UndoFilesTest, RollbackFinishesARollbackCutShortAndRefusesAnyOtherChange) {
  enum class Now { Written, Original, Edited };
  // The mode 0644 differs from the 0600 that bring sets, so a restored mode can be told from a
  // leftover one.
  const ConfigUndo u({UndoFile{a, std::string("old-a"), "new-a", 0644}, UndoFile{b, std::nullopt, "KEY=new-b\n"}});
  const auto bring = [&](const fs::path& p, Now now, const std::optional<std::string>& original,
                         const std::string& written) {
    // Removing the file first keeps content and permissions from leaking between combinations. It
    // also produces the Original state of the second file, which is simply absent.
    fs::remove(p);
    if (now == Now::Written) put(p, written);
    if (now == Now::Original && original) put(p, *original);
    // A change of what was written.
    if (now == Now::Edited) put(p, p == b ? "KEY=user edit\n" : "user edit");
    if (fs::exists(p)) fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  };
  const Now states[] = {Now::Written, Now::Original, Now::Edited};
  // Runs all nine pairs of states. The five with at least one edited file must be refused, and the
  // other four must end with both files at their originals.
  for (Now now_a : states) {
    for (Now now_b : states) {
      SCOPED_TRACE(testing::Message() << "a " << static_cast<int>(now_a) << ", b " << static_cast<int>(now_b));
      bring(a, now_a, u.files[0].original, u.files[0].written);
      bring(b, now_b, u.files[1].original, u.files[1].written);
      const auto before_a = content(a);
      const auto before_b = content(b);
      const bool edited = now_a == Now::Edited || now_b == Now::Edited;
      auto r = u.rollback();
      if (edited) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), kRollbackChangedMessage);
        EXPECT_EQ(content(a), before_a);
        EXPECT_EQ(content(b), before_b);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(content(a), "old-a");
      EXPECT_EQ(content(b), std::nullopt);
      EXPECT_TRUE(*u.is_restored());
      // The mode is checked only when the rollback had to write the file. A file already holding
      // its original was given 0600 by bring, and nothing is claimed about its bits.
      if (now_a == Now::Written) {
        EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      }
    }
  }
}

// A file changed since the write: the rollback gives back its original with
// the change kept, and again once cut short after that file; a change of
// what the write set refuses, naming the file, with nothing changed.
TEST_F(UndoFilesTest, RollbackKeepsTheChangesMadeSinceUnlessTheyTouchWhatWasWritten) {
  const fs::path models = dir / "cfg" / "models.json";
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> original;
    std::string written;
    std::string now;
    std::optional<std::string> back;  // nullopt: refused
  };
  // Each row gives the original, what was written and what is on disk now. In the first, "key"
  // still has its written value and is taken out, "theme" is unchanged and "mine" is kept. When a
  // change is kept, the JSON is laid out again with two-space indents; when only the layout
  // differs, the original's own bytes come back. List files are merged by row and variable files
  // by line.
  const Case cases[] = {
      {"a member added", a, R"({"theme":"dark"})", R"({"theme":"dark","key":"relay-key"})",
       R"({"theme":"dark","key":"relay-key","mine":1})", "{\n  \"theme\": \"dark\",\n  \"mine\": 1\n}"},
      {"a member of the original changed", a, R"({"theme":"dark"})", R"({"theme":"dark","key":"relay-key"})",
       R"({"theme":"light","key":"relay-key"})", "{\n  \"theme\": \"light\"\n}"},
      {"only the layout changed", a, R"({"theme":"dark"})", R"({"theme":"dark","key":"relay-key"})",
       "{ \"theme\": \"dark\", \"key\": \"relay-key\" }\n", R"({"theme":"dark"})"},
      {"the written value changed", a, R"({"theme":"dark"})", R"({"theme":"dark","key":"relay-key"})",
       R"({"theme":"dark","key":"my-key"})", std::nullopt},
      {"the written value that replaced the original's changed", a, R"({"mode":"1p"})", R"({"mode":"3p"})",
       R"({"mode":"2p"})", std::nullopt},
      {"no longer JSON", a, R"({"theme":"dark"})", R"({"theme":"dark","key":"relay-key"})", "{", std::nullopt},
      {"a row of the user's added", models, R"([{"id":"mine"}])", R"([{"id":"mine"},{"id":"m","apiKey":"relay-key"}])",
       R"([{"id":"mine"},{"id":"m","apiKey":"relay-key"},{"id":"also-mine"}])",
       "[\n  {\n    \"id\": \"mine\"\n  },\n  {\n    \"id\": \"also-mine\"\n  }\n]"},
      {"the written row renamed", models, R"([{"id":"mine"}])", R"([{"id":"mine"},{"id":"m","apiKey":"relay-key"}])",
       R"([{"id":"mine"},{"id":"renamed","apiKey":"relay-key"}])", std::nullopt},
      {"a line of the user's added", b, "# mine\nEDITOR=vi\n", "# mine\nEDITOR=vi\nGEMINI_API_KEY=relay-key\n",
       "# mine\nEDITOR=vi\nGEMINI_API_KEY=relay-key\nMINE=1\n", "# mine\nEDITOR=vi\nMINE=1\n"},
      {"the written variable given another value", b, "EDITOR=vi\n", "EDITOR=vi\nGEMINI_API_KEY=relay-key\n",
       "EDITOR=vi\nGEMINI_API_KEY=my-key\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second file still as written, rolled back first (newest first).
    const fs::path other = dir / "cfg" / "other.json";
    put(other, "{\"other\":1}");
    put(c.path, c.now);
    const ConfigUndo u({UndoFile{c.path, c.original, c.written}, UndoFile{other, std::nullopt, "{\"other\":1}"}});
    auto r = u.rollback();
    if (!c.back) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), kRollbackChangedMessage);
      EXPECT_EQ(r.error().param("path")->get<std::string>(), c.path.string());
      EXPECT_EQ(content(c.path), c.now);
      // The second file could have been rolled back on its own. Its presence shows that the
      // refusal came before any file was touched.
      EXPECT_TRUE(fs::exists(other));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(content(c.path), c.back);
    EXPECT_FALSE(fs::exists(other));
    // Cut short after this file: the next rollback leaves it as it is.
    put(other, "{\"other\":1}");
    // Where a change was kept, the file now equals neither the original nor the written bytes. The
    // second rollback must still recognise that nothing written is left in it, rather than refuse
    // it as an edit.
    ASSERT_TRUE(u.rollback().ok());
    EXPECT_EQ(content(c.path), c.back);
    EXPECT_FALSE(fs::exists(other));
  }
}

TEST_F(UndoFilesTest, ReapplyRefusesWhenAFileLeftItsOriginal) {
  put(a, "old-a");
  put(b, "someone else");
  // The second file has no original, so any content there means it has moved on. The first is
  // ready to be rewritten but must stay as it is, because reapply also works on all files or none.
  ConfigUndo u({UndoFile{a, std::string("old-a"), "new-a"}, UndoFile{b, std::nullopt, "new-b"}});
  auto r = u.reapply();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kReapplyChangedMessage);
  EXPECT_EQ(content(a), "old-a");
}

TEST_F(UndoFilesTest, IsRestoredCases) {
  EXPECT_TRUE(*ConfigUndo{}.is_restored());
  put(a, "");
  ConfigUndo empty_original({UndoFile{a, std::string(), "x"}});
  // An existing empty file matches an empty original.
  EXPECT_TRUE(*empty_original.is_restored());
  ConfigUndo absent_original({UndoFile{a, std::nullopt, "x"}});
  EXPECT_FALSE(*absent_original.is_restored());  // [] is not null
  fs::create_directory(dir / "d");
  ConfigUndo folder({UndoFile{dir / "d", std::nullopt, "x"}});
  // A folder in place of the file is an error and not a plain "no", so a caller must check the
  // result before reading the answer.
  EXPECT_FALSE(folder.is_restored().ok());
}

Json parse(const char* text) { return Json::parse(text); }

TEST(DesktopMerge, ThreeWayCases) {
  namespace m = desktop_original_with_user_changes;
  const Json original = parse(R"({"a":1})");
  const Json written = parse(R"({"a":2,"b":3})");
  // The arguments are the original, the written and the current value. "a" still has the written 2
  // and returns to 1, "b" was changed from 3 to 4 and is kept, and "c" is in neither earlier value
  // and is kept as well. Members come out in sorted order, whatever their order in the input.
  EXPECT_EQ(m::merge(original, written, parse(R"({"c":5,"b":4,"a":2})"))->dump(),
            R"({"a":1,"b":4,"c":5})");
  // Dropping "b" by hand changes nothing in the result, since the original never had it.
  EXPECT_EQ(m::merge(original, written, parse(R"({"a":2})"))->dump(), R"({"a":1})");
  EXPECT_EQ(m::merge(original, written, parse(R"({"b":3,"a":2})"))->dump(), original.dump());
  // An absent value is passed as nullopt and follows the same rule: if the current value equals
  // the written one, the original is returned, even when both are absent. If the user removed the
  // whole value, it stays removed.
  EXPECT_EQ(m::merge(std::nullopt, written, written), std::nullopt);
  EXPECT_EQ(m::merge(original, std::nullopt, std::nullopt), original);
  EXPECT_EQ(m::merge(original, written, std::nullopt), std::nullopt);
  // Arrays are taken as a whole here: the current one differs from the written one, so it wins
  // unmerged.
  EXPECT_EQ(m::merge(original, parse("[1]"), parse("[2]")), parse("[2]"));
}

TEST(RetainOriginal, KeepsFirstOriginalsAcrossReconnection) {
  kovra_test::TempDir dir;
  const fs::path env = dir / ".gemini" / ".env";
  ConfigUndo first({UndoFile{env, std::string("USER=1\n"), "KEY=a\n"}});
  // The new record keeps the original of the first connection, with the
  // line the user added in between.
  ConfigUndo second({UndoFile{env, std::string("KEY=a\nMORE=1\n"), "KEY=b\n"},
                     UndoFile{dir / "other", std::string("o"), "w"}});
  second.retain_original(first);
  // "KEY=a" is what the first connection wrote, so it drops out, while "MORE=1" was added later
  // and is joined to the first original. Nothing was put on disk, so the result comes from the
  // bytes in the two records.
  EXPECT_EQ(second.files[0].original, "USER=1\nMORE=1\n");
  // A path the older record does not know keeps the original found by the newer one.
  EXPECT_EQ(second.files[1].original, "o");

  ConfigUndo none({UndoFile{env, std::nullopt, "x"}});
  ConfigUndo again({UndoFile{env, std::string("x"), "y"}});
  again.retain_original(none);
  // The newer record found a file, but only because the first connection created it. Keeping "x"
  // would make a rollback leave that content behind instead of removing the file.
  EXPECT_EQ(again.files[0].original, std::nullopt);
}

// What the user or the tool changed in a file between two connections
// stays in the original the newer record keeps, so that its rollback does
// not take the change away.
TEST(RetainOriginal, KeepsTheUsersChangesMadeBetweenConnections) {
  kovra_test::TempDir dir;
  const fs::path env = dir / ".gemini" / ".env";
  const fs::path settings = dir / ".gemini" / "settings.json";
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> original;  // before the first connection
    std::string written;                  // by the first connection
    std::string before_second;            // found by the second one
    std::optional<std::string> kept;
  };
  // Unlike rollback, this merge does not refuse when a written value was changed: the changed
  // "model" member is kept as the user's own. Unchanged content gives the original's exact bytes,
  // here without a final newline. Where there was no file before, a leftover blank line does not
  // count as content, so the original stays absent. JSON that cannot be read falls back to the
  // first original.
  const Case cases[] = {
      {"unchanged: the original's own bytes", env, "# mine\nA=1", "# mine\nA=1\nKEY='k'\n", "# mine\nA=1\nKEY='k'\n",
       "# mine\nA=1"},
      {"a line added", env, "A=1\n", "A=1\nKEY='k'\n", "A=1\nKEY='k'\nB=2\n", "A=1\nB=2\n"},
      {"a line of the original taken out", env, "A=1\nC=3\n", "A=1\nC=3\nKEY='k'\n", "A=1\nKEY='k'\n", "A=1\n"},
      {"no file before, a line added", env, std::nullopt, "KEY='k'\n", "KEY='k'\nB=2\n", "B=2\n"},
      {"no file before, nothing added", env, std::nullopt, "KEY='k'\n", "KEY='k'\n\n", std::nullopt},
      {"a member added", settings, R"({"a":1})", R"({"a":1,"model":{"name":"m"}})",
       R"({"a":1,"model":{"name":"m"},"ui":{"theme":"t"}})", "{\n  \"a\": 1,\n  \"ui\": {\n    \"theme\": \"t\"\n  }\n}"},
      {"a member the connection wrote changed by the tool", settings, R"({"a":1})", R"({"a":1,"model":{"name":"m"}})",
       R"({"a":1,"model":{"name":"other"}})", "{\n  \"a\": 1,\n  \"model\": {\n    \"name\": \"other\"\n  }\n}"},
      {"JSON that no longer reads", settings, R"({"a":1})", R"({"a":1,"b":2})", "{oops", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigUndo first({UndoFile{c.path, c.original, c.written}});
    ConfigUndo second({UndoFile{c.path, c.before_second, "second"}});
    second.retain_original(first);
    EXPECT_EQ(second.files[0].original, c.kept);
  }
}

TEST(RetainOriginal, MatchesTheSameFileThroughALink) {
  kovra_test::TempDir dir;
  put(dir / "real" / "f", "w1");
  // The two records name one file by different paths, so comparing the paths as text would find no
  // match and leave "w1" as the original. The folder really exists here so that the link can be
  // resolved.
  fs::create_directory_symlink(dir / "real", dir / "alias");
  ConfigUndo first({UndoFile{dir / "real" / "f", std::string("o"), "w1"}});
  ConfigUndo second({UndoFile{dir / "alias" / "f", std::string("w1"), "w2"}});
  second.retain_original(first);
  EXPECT_EQ(second.files[0].original, "o");
}

TEST(RetainOriginal, MergesUserEditsIntoDesktopJson) {
  kovra_test::TempDir dir;
  const fs::path cfg = dir / "claude_desktop_config.json";
  ConfigUndo first({UndoFile{cfg, std::string(R"({"a":1})"), R"({"a":2,"b":3})"}});
  ConfigUndo second({UndoFile{cfg, std::string(R"({"a":2,"b":4,"c":5})"), "{}"}});
  second.retain_original(first);
  // The values are those of the three-way merge case above, but a kept original is stored as
  // indented text, not in compact form.
  EXPECT_EQ(second.files[0].original, "{\n  \"a\": 1,\n  \"b\": 4,\n  \"c\": 5\n}");

  // A file that did not exist before and comes out empty stays absent.
  ConfigUndo fresh({UndoFile{cfg, std::nullopt, R"({"x":1})"}});
  // The file is unchanged since the first connection, so "x" drops out and an empty object
  // remains. Storing that as "{}" would make a rollback leave a file where there was none.
  ConfigUndo later({UndoFile{cfg, std::string(R"({"x":1})"), R"({"x":2})"}});
  later.retain_original(fresh);
  EXPECT_EQ(later.files[0].original, std::nullopt);

  // An unparsable current file falls back to the first original.
  ConfigUndo broken({UndoFile{cfg, std::string("{oops"), "{}"}});
  broken.retain_original(first);
  EXPECT_EQ(broken.files[0].original, R"({"a":1})");
}

TEST(RetainOriginal, MetaEntriesKeepUserEntriesAndTheFirstLibraryEntry) {
  kovra_test::TempDir dir;
  const fs::path meta = dir / "_meta.json";
  const std::string lib = std::string(kLibraryEntryId);
  // Both versions of the entry share one id and differ only in "v": 0 stood in the file before the
  // first connection, and 1 is what that connection wrote.
  const std::string ours_before = R"({"id":")" + lib + R"(","v":0})";
  const std::string ours = R"({"id":")" + lib + R"(","v":1})";
  ConfigUndo first({UndoFile{meta, R"({"entries":[)" + ours_before + "]}",
                             R"({"entries":[)" + ours + "]}"}});
  ConfigUndo second({UndoFile{meta, R"({"entries":[)" + ours + R"(,{"id":"mine"}]})", "{}"}});
  second.retain_original(first);
  auto kept = Json::parse(*second.files[0].original);
  // The written entry gives way to its earlier version, which comes after the user's entry.
  // Comparing parsed values ignores the layout, but the order of the entries still counts.
  EXPECT_EQ(kept["entries"], Json::parse(R"([{"id":"mine"},)" + ours_before + "]"));
}

}  // namespace
}  // namespace kovra_agents::additional_clients
