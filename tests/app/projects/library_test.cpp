/*
 * Checks the project library: saving, listing and removing folders, the path and name rules, the
 * order and form of the stored file, and the separate check for backup text. Library tests work on
 * real folders in a temporary home, since save looks at the disk and get and list report whether a
 * folder still exists. The portable check is given text alone, so its paths need not exist and may
 * even be relative. A project's id is derived from its path, which is why saving the same path
 * twice updates one record.
 */
#include "app/projects/library.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_support.h"

namespace {

namespace fs = std::filesystem;
namespace pj = kovra_app::projects;
using kovra_core::Result;
using kovra_test::McpHome;
using kovra_test::put_file;
using kovra_test::refused_with;

// Leaves the id unset, so the library has to find the record by its path.
pj::SaveProject request(std::string path, std::string name = "",
                        std::optional<pj::ProjectSnapshot> snapshot = std::nullopt) {
  return pj::SaveProject{std::nullopt, std::move(name), std::move(path), std::move(snapshot)};
}

TEST(ProjectLibrary, SaveListGetRemove) {
  McpHome home;
  const pj::ProjectLibrary lib = pj::ProjectLibrary::standard();
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  EXPECT_TRUE(lib.list()->projects.empty());
  // 64 times 'a' is well formed as an id but names no record, so this reaches the lookup instead
  // of the format check.
  EXPECT_TRUE(refused_with(lib.get(std::string(64, 'a')), pj::kNotFoundMessage));
  EXPECT_TRUE(refused_with(lib.remove(std::string(64, 'a')), pj::kRemovedMessage));

  const pj::ProjectSnapshot snap{{{"codex", "p1"}}, {"codex:docs"}, {}, {"claude:x"}};
  // The path is trimmed before use, and a name that is blank after trimming falls back to the last
  // path component, here "work".
  Result<pj::Project> saved = lib.save(request("  " + work.string() + " ", "   ", snap));
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
  EXPECT_EQ(saved->path, work.string());
  EXPECT_EQ(saved->name, "work");
  EXPECT_EQ(saved->id, pj::project_id(work.string()));
  EXPECT_TRUE(saved->exists);
  // Saved again without id or snapshot: one record, new name, same snapshot.
  saved = lib.save(request(work.string(), " Demo "));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->name, "Demo");
  EXPECT_EQ(saved->snapshot, snap);
  // An empty snapshot replaces it; null never clears it.
  saved = lib.save(request(work.string(), "Demo", pj::ProjectSnapshot{}));
  EXPECT_EQ(saved->snapshot, pj::ProjectSnapshot{});
  ASSERT_EQ(lib.list()->projects.size(), 1u);
  EXPECT_EQ(lib.get(saved->id)->name, "Demo");

  std::string upper = saved->id;
  // The cast matters because std::toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(refused_with(lib.save(pj::SaveProject{upper, "", work.string(), std::nullopt}),
                           pj::kIdMismatchMessage));
  // Upper-case hex passes the format check, hence "not found" and not "bad id", but ids are
  // compared case-sensitively.
  EXPECT_TRUE(refused_with(lib.get(upper), pj::kNotFoundMessage));
  // One character short of 64; the next call has the full length but starts with 'g', which is no
  // hex digit.
  EXPECT_TRUE(refused_with(lib.get(std::string(63, 'a')), pj::kBadIdMessage));
  EXPECT_TRUE(refused_with(lib.remove("g" + std::string(63, 'a')), pj::kBadIdMessage));

  // A deleted folder still lists; one replaced by a link is hidden.
  fs::remove_all(work);
  EXPECT_FALSE(lib.get(saved->id)->exists);
  fs::create_directories(home.root() / "real");
  fs::create_directory_symlink(home.root() / "real", work);
  // Hiding does not delete: the record stays in the store and yields a warning, so remove still
  // finds it by id and the warning goes away with it.
  const pj::Catalog c = *lib.list();
  EXPECT_TRUE(c.projects.empty());
  ASSERT_EQ(c.warnings.size(), 1u);
  EXPECT_EQ(c.warnings[0], "项目“Demo”是符号链接，已隐藏。");
  ASSERT_TRUE(lib.remove(saved->id).ok());
  EXPECT_TRUE(lib.list()->warnings.empty());
}

TEST(ProjectLibrary, PathChecks) {
  McpHome home;
  const pj::ProjectLibrary lib = pj::ProjectLibrary::standard();
  fs::create_directories(home.root() / "a" / "b");
  put_file(home.root() / "file", "x");
  fs::create_directory_symlink(home.root() / "a", home.root() / "link");
  // Repeated separators stay in the text: 4095 slashes name the root. The
  // system takes no path of 4096 bytes, so that one passes the length check
  // and is refused as unreadable; 4097 bytes are too long.
  std::string cjk;
  // Three bytes per character: 1400 of them and the leading slash make 4201 bytes but only 1401
  // characters. The refusal shows that the length limit counts bytes.
  for (int i = 0; i < 1400; ++i) cjk += "\xe5\xad\x97";
  struct Case {
    std::string path;
    std::string_view refusal;  // empty: accepted
  };
  // The path with ".." names an existing folder and is still refused, while a "." component is
  // accepted. Joining with operator/ does not normalise, so both reach the library as written.
  // "link" leads to a real folder and fails for being a link.
  const Case cases[] = {
      {"", pj::kPathLengthMessage},
      {"   ", pj::kPathLengthMessage},
      {std::string(4095, '/'), ""},
      {std::string(4096, '/'), pj::kMissingMessage},
      {std::string(4097, '/'), pj::kPathLengthMessage},
      {"/" + cjk, pj::kPathLengthMessage},
      {"relative/x", pj::kRelativeMessage},
      {(home.root() / "a" / ".." / "a").string(), pj::kParentMessage},
      {(home.root() / "." / "a").string(), ""},
      {(home.root() / "missing").string(), pj::kMissingMessage},
      {(home.root() / "file").string(), pj::kNotDirectoryMessage},
      {(home.root() / "link").string(), pj::kLinkMessage},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes so that a failure does not print a path of 4096.
    SCOPED_TRACE(c.path.substr(0, 80));
    Result<pj::Project> r = lib.save(request(c.path));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      EXPECT_TRUE(refused_with(r, c.refusal));
    }
  }
  // The root has no last component to borrow, so a fixed name stands in. A trailing slash is
  // skipped, and a borrowed name that is too long is refused, not shortened.
  EXPECT_EQ(*pj::name("", "/"), "未命名项目");
  EXPECT_EQ(*pj::name("", "/a/b/"), "b");
  EXPECT_TRUE(refused_with(pj::name("", "/" + std::string(161, 'n')), pj::kNameTooLongMessage));
}

TEST(ProjectLibrary, StoreReadingAndOrder) {
  McpHome home;
  const pj::ProjectLibrary lib = pj::ProjectLibrary::standard();
  // An object without "projects" is damage; one where it is empty is simply a store with no
  // projects.
  put_file(lib.store_path(), "{}");
  EXPECT_TRUE(refused_with(lib.list(), pj::kDamagedMessage));
  put_file(lib.store_path(), R"({"projects": {}})");
  EXPECT_TRUE(lib.list()->projects.empty());
  // Saved as b, B, a so that the order of the listing cannot come from the order of saving.
  for (const std::string name : {"b", "B", "a"}) {
    const fs::path dir = home.root() / ("p" + name);
    fs::create_directories(dir);
    ASSERT_TRUE(lib.save(request(dir.string(), name)).ok());
  }
  const fs::path twin = home.root() / "p0";
  fs::create_directories(twin);
  // A second project named "a". Names sort by byte, so "B" (0x42) precedes "a" (0x61), and equal
  // names are settled by path: p0 before pa. The listing is B, a in p0, a in pa, b.
  ASSERT_TRUE(lib.save(request(twin.string(), "a")).ok());
  const pj::Catalog c = *lib.list();
  ASSERT_EQ(c.projects.size(), 4u);
  EXPECT_EQ(c.projects[0].name, "B");
  EXPECT_EQ(c.projects[1].path, twin.string());
  EXPECT_EQ(c.projects[3].name, "b");
  // The written file: two-space indent, snapshot null, no final newline.
  const std::string text = kovra_test::read_file(lib.store_path());
  EXPECT_EQ(text.rfind("{\n  \"projects\": {\n    \"", 0), 0u);
  EXPECT_NE(text.find("\"snapshot\": null"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
}

TEST(ProjectPortable, NormalizeChecks) {
  // Computes the right id for the path, so a refusal below stems from the path, name or snapshot
  // under test. dump() adds the quotes and escapes the backslashes of Windows paths.
  const auto store = [](const std::string& path, const std::string& name, const std::string& snapshot) {
    const std::string id = pj::project_id(path);
    return R"({"projects": {")" + id + R"(": {"id": ")" + id + R"(", "name": )" +
           kovra_core::json::Json(name).dump() + R"(, "path": )" + kovra_core::json::Json(path).dump() +
           R"(, "snapshot": )" + snapshot + "}}}";
  };
  // A relative path is accepted here although save refuses one. The snapshot gives only "mcp";
  // normalising fills the lists left out with empty arrays.
  Result<pj::Json> ok = pj::portable::normalize(store("relative/ok", "n", R"({"mcp": ["a:b"]})"));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // Steps to the first record inside "projects" without having to know its id.
  EXPECT_EQ(ok->begin()->begin()->at("snapshot").at("skills"), pj::Json::array());
  EXPECT_TRUE(pj::portable::normalize(store("/x", "n", "null")).ok());
  // Backslashes count as separators too, so the ".." in a Windows path is found.
  EXPECT_TRUE(refused_with(pj::portable::normalize(store("C:\\work\\..\\x", "n", "null")),
                           pj::kBackupRecordMessage));
  EXPECT_TRUE(refused_with(pj::portable::normalize(store("/x", "", "null")), pj::kBackupRecordMessage));
  EXPECT_TRUE(refused_with(
      pj::portable::normalize(store("/x", "n", R"({"providers": {"a":"1","b":"1","c":"1","d":"1","e":"1"}})")),
      pj::kBackupSelectionMessage));
  for (const std::size_t n : {std::size_t{10000}, std::size_t{10001}}) {
    // The same key repeated: 10000 copies pass and 10001 do not, so entries are counted as given,
    // without merging duplicates.
    const pj::Json list(std::vector<std::string>(n, "k"));
    Result<pj::Json> r = pj::portable::normalize(store("/x", "n", R"({"mcp": )" + list.dump() + "}"));
    if (n == 10000) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_TRUE(refused_with(r, pj::kBackupSelectionMessage));
    }
  }
  for (const std::size_t n : {std::size_t{5000}, std::size_t{5001}}) {
    pj::Json projects = pj::Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      // Each path has to be distinct, or the ids would collide and the object would hold fewer
      // than n records. The records carry no snapshot, which the check allows.
      const std::string path = "/p" + std::to_string(i);
      projects[pj::project_id(path)] = {{"id", pj::project_id(path)}, {"name", "n"}, {"path", path}};
    }
    Result<pj::Json> r = pj::portable::normalize(pj::Json{{"projects", projects}}.dump());
    if (n == 5000) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_TRUE(refused_with(r, pj::kBackupTooManyMessage));
    }
  }
}

}  // namespace
