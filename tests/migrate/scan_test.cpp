// The read-only readers of a Codex home: the session-file listing and
// first-line reader, the database listing and row scan, the older backup
// records, and the scan that counts them.
#include "migrate/scan.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "migrate/backup.h"
#include "migrate/jsonl.h"
#include "migrate/sqlite.h"
#include "migrate/transaction.h"

namespace {

namespace fs = std::filesystem;
using kovra_migrate::transaction::plan::Value;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::meta_line;
using kovra_migrate_test::uuid;

// Works on the text of the paths only, so a file reached through a linked folder keeps the link's
// name. The order of the list is kept.
std::vector<std::string> relative(const CodexHome& home, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.lexically_relative(home.path()).string());
  return out;
}

TEST(SessionFiles, ListingRules) {
  CodexHome home;
  EXPECT_TRUE(kovra_migrate::scan::session_files(home.path()).empty());
  home.file("sessions/2025/b.jsonl", "x");
  home.file("sessions/a.jsonl", "x");
  home.file("sessions/a.jsonl.zst", "x");
  home.file("sessions/a.JSONL", "x");
  home.file("sessions/a.json", "x");
  // A folder with a matching name and a link to a file are both passed over, and a linked folder
  // below sessions is not entered.
  fs::create_directories(home / "sessions/dir.jsonl");
  fs::create_symlink(home / "sessions/a.jsonl", home / "sessions/c.jsonl");
  home.file("elsewhere/d.jsonl", "x");
  fs::create_symlink(home / "elsewhere", home / "sessions/linked");
  home.file("archived_sessions/z.jsonl", "x");
  // The list is sorted by path and not by depth: sessions/2025/b.jsonl comes before
  // sessions/a.jsonl because 2 sorts before a.
  EXPECT_EQ(relative(home, kovra_migrate::scan::session_files(home.path())),
            (std::vector<std::string>{"archived_sessions/z.jsonl", "sessions/2025/b.jsonl", "sessions/a.jsonl"}));
  // The session folder itself may be a link.
  fs::remove_all(home / "sessions");
  // A link is followed at the top only: d.jsonl, passed over above behind sessions/linked, is now
  // listed.
  fs::create_symlink(home / "elsewhere", home / "sessions");
  EXPECT_EQ(relative(home, kovra_migrate::scan::session_files(home.path())),
            (std::vector<std::string>{"archived_sessions/z.jsonl", "sessions/d.jsonl"}));
}

TEST(SessionMeta, FirstLineCases) {
  using kovra_migrate::jsonl::parse_session_meta;
  using kovra_migrate::jsonl::SessionMeta;
  // A line gives a meta only when its own type is session_meta and its payload is an object with a
  // text model_provider. A missing or numeric id merely leaves the id empty, while a repeated key
  // or text after the JSON refuses the whole line. The second case swaps the final newline for
  // CRLF and puts two byte order marks in front, and still parses.
  struct Case {
    std::string line;
    std::optional<SessionMeta> meta;
  } cases[] = {
      {meta_line("t1", "openai"), SessionMeta{"openai", "t1"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + meta_line("t1", "openai").substr(0, meta_line("t1", "openai").size() - 1) + "\r\n",
       SessionMeta{"openai", "t1"}},
      {R"({"type":"session_meta","payload":{"model_provider":null}})", std::nullopt},
      {R"({"type":"session_meta","payload":{"model_provider":"p"}})", SessionMeta{"p", std::nullopt}},
      {R"({"type":"session_meta","payload":{"id":7,"model_provider":"p"}})", SessionMeta{"p", std::nullopt}},
      {R"({"type":"event_msg","payload":{"note":"session_meta","model_provider":"p"}})", std::nullopt},
      {R"({"type":"session_meta","payload":[],"model_provider":"p"})", std::nullopt},
      {R"({"type":"session_meta","payload":{"model_provider":"p","model_provider":"q"}})", std::nullopt},
      {R"({"type":"session_meta","payload":{"model_provider":"p"}} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_session_meta(c.line), c.meta) << c.line;
}

TEST(SessionMeta, ReadsOnlyTheFirstLineAndFailsOnUnreadableFiles) {
  CodexHome home;
  const fs::path p = home.file("sessions/a.jsonl", meta_line("t", "openai") + "{broken\n");
  auto meta = kovra_migrate::jsonl::read_session_meta(p);
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(meta->has_value());
  EXPECT_EQ(meta->value().model_provider, "openai");
  // A file that cannot be opened is an error, which keeps it apart from a readable file whose
  // first line holds no meta.
  EXPECT_FALSE(kovra_migrate::jsonl::read_session_meta(home / "sessions/missing.jsonl").ok());
}

TEST(PlanFirstLine, FourMebibyteLimit) {
  CodexHome home;
  const std::size_t cap = kovra_migrate::transaction::plan::kFirstLineCap;
  // The limit includes the newline: cap - 1 letters and the newline make exactly cap bytes and
  // pass, and the newline is part of the result. One letter more, as in the next file, is an error
  // and not a shortened line.
  const fs::path exact = home.file("a", std::string(cap - 1, 'a') + "\nrest");
  auto line = kovra_migrate::transaction::plan::first_line(exact);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->size(), cap);
  const fs::path over = home.file("b", std::string(cap, 'a') + "\n");
  auto refused = kovra_migrate::transaction::plan::first_line(over);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "会话首行过大，未迁移此目录。");
  EXPECT_EQ(kovra_migrate::transaction::plan::first_line(home.file("c", "")).value(), "");
  EXPECT_EQ(kovra_migrate::transaction::plan::first_line(home.file("d", "one")).value(), "one");
}

TEST(ProviderDatabases, ListingOrder) {
  CodexHome home;
  EXPECT_TRUE(kovra_migrate::sqlite::provider_databases(home / "missing").empty());
  // Directly in the home a name needs state_ in small letters and the ending .sqlite, but nothing
  // has to stand between them. In the sqlite folder .db and .sqlite both count. The bare name .db
  // counts too, although std::filesystem sees no extension in it, so extension() alone would miss
  // it.
  for (const char* f : {"state_5.sqlite", "state_.sqlite", "state.sqlite", "STATE_1.sqlite", "sqlite/a.db",
                        "sqlite/.db", "sqlite/b.sqlite", "sqlite/c.DB", "sqlite/d.db-wal"}) {
    home.file(f, "");
  }
  // Sorted by path: sqlite/ comes before state_, and state_.sqlite before state_5.sqlite because
  // the dot sorts before digits.
  EXPECT_EQ(relative(home, kovra_migrate::sqlite::provider_databases(home.path())),
            (std::vector<std::string>{"sqlite/.db", "sqlite/a.db", "sqlite/b.sqlite", "state_.sqlite",
                                      "state_5.sqlite"}));
}

TEST(ProviderRows, CountsAndEntries) {
  CodexHome home;
  // Columns without affinity, so that an integer id stays an integer.
  home.sql("state_5.sqlite",
           "CREATE TABLE threads(id, model_provider, host_id);"
           "CREATE TABLE local_thread_catalog(thread_id TEXT, model_provider TEXT, host_id TEXT);"
           "INSERT INTO threads(id, model_provider) VALUES ('a','target'),('b',NULL),('c',''),('d','openai');"
           "INSERT INTO threads(id, model_provider) VALUES (5,'openai');"
           "INSERT INTO local_thread_catalog VALUES ('a','openai','local'),('x','openai','other-host');");
  auto r = kovra_migrate::sqlite::scan_provider_rows(home / "state_5.sqlite", "target");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& [entries, counts] = r.value();
  // Both tables add to one count. The row with the integer id 5 is in neither the counts nor the
  // entries, so openai is 3: d from threads, a and x from the catalog. NULL is counted under a
  // label of its own, apart from the empty text.
  EXPECT_EQ(counts, (kovra_migrate::sqlite::ProviderCounts{{"", 1}, {"<missing>", 1}, {"openai", 3}, {"target", 1}}));
  // The row already on target is counted but needs no entry, which leaves b, c and d, then the two
  // catalog rows.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].key, (decltype(entries[0].key){{"id", Value(std::string("b"))}}));
  EXPECT_FALSE(entries[0].provider.has_value());
  EXPECT_EQ(entries[1].provider, "");
  EXPECT_EQ(entries[3].table, "local_thread_catalog");
  EXPECT_EQ(entries[4].key, (decltype(entries[4].key){{"thread_id", Value(std::string("x"))},
                                                        {"host_id", Value(std::string("other-host"))}}));
}

TEST(ProviderRows, SchemaCases) {
  CodexHome home;
  home.sql("none.sqlite", "CREATE TABLE other(x);");
  auto none = kovra_migrate::sqlite::scan_provider_rows(home / "none.sqlite", "t");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->first.empty() && none->second.empty());
  // A threads table without a provider column is passed over; its row is not counted as one with a
  // missing provider.
  home.sql("noprov.sqlite", "CREATE TABLE threads(id TEXT); INSERT INTO threads VALUES ('a');");
  auto noprov = kovra_migrate::sqlite::scan_provider_rows(home / "noprov.sqlite", "t");
  ASSERT_TRUE(noprov.ok());
  EXPECT_TRUE(noprov->second.empty());
  // The table is empty, so the refusal comes from the missing id column and not from a row.
  home.sql("noid.sqlite", "CREATE TABLE threads(model_provider TEXT);");
  auto noid = kovra_migrate::sqlite::scan_provider_rows(home / "noid.sqlite", "t");
  ASSERT_FALSE(noid.ok());
  EXPECT_EQ(noid.error().code(), kovra_core::ErrorCode::Io);
  home.sql("nohost.sqlite",
           "CREATE TABLE local_thread_catalog(thread_id TEXT, model_provider TEXT);"
           "INSERT INTO local_thread_catalog VALUES ('a','p');");
  auto nohost = kovra_migrate::sqlite::scan_provider_rows(home / "nohost.sqlite", "t");
  ASSERT_TRUE(nohost.ok());
  ASSERT_EQ(nohost->first.size(), 1u);
  // Without a host_id column the key shrinks to thread_id alone.
  EXPECT_EQ(nohost->first[0].key.size(), 1u);
  EXPECT_FALSE(kovra_migrate::sqlite::scan_provider_rows(home / "missing.sqlite", "t").ok());
  // Nothing is created by a failed open.
  EXPECT_FALSE(fs::exists(home / "missing.sqlite"));
}

TEST(ProviderRows, SeesRowsStillInTheWriteAheadLog) {
  CodexHome home;
  home.state_db();
  // The row is in the log but not yet in the main file, so a reader that opened the database as
  // immutable, which ignores the log, would not find it.
  home.sql_pending_wal("state_5.sqlite", "INSERT INTO threads(id, model_provider) VALUES ('w','openai');");
  ASSERT_TRUE(fs::exists(home / "state_5.sqlite-wal"));
  ASSERT_GT(fs::file_size(home / "state_5.sqlite-wal"), 0u);
  auto r = kovra_migrate::sqlite::scan_provider_rows(home / "state_5.sqlite", "target");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->second, (kovra_migrate::sqlite::ProviderCounts{{"openai", 1}}));
}

TEST(BackupList, OlderRecordsNewestFolderFirst) {
  CodexHome home;
  const fs::path root = home / "provider_migration_backups";
  EXPECT_TRUE(kovra_migrate::backup::list(root).empty());
  home.file("provider_migration_backups/b1/meta.json",
            R"({"format_version":3,"target_provider":"p","created_at":"2025-01-01","finished":true})");
  // The order of the fields does not matter, unknown ones are ignored, and without finished the
  // record counts as unfinished.
  home.file("provider_migration_backups/b2/meta.json",
            R"({"created_at":"2025-02-01","target_provider":"p","format_version":3,"extra":1})");
  home.file("provider_migration_backups/b3/meta.json",
            R"({"format_version":3,"target_provider":"p","created_at":"x","created_at":"y"})");
  // The array form gives the fields by position: version, provider, date, finished. Its fourth
  // value is what makes this record finished.
  home.file("provider_migration_backups/b4/meta.json", R"([3,"p","2025-03-01",true,null])");
  home.file("provider_migration_backups/b5/meta.json", R"({"format_version":-1,"target_provider":"p","created_at":"x"})");
  home.file("elsewhere/meta.json", R"({"format_version":3,"target_provider":"p","created_at":"linked"})");
  // A linked backup folder is skipped even though the record behind it is well formed.
  fs::create_symlink(home / "elsewhere", root / "b6");
  // The padding alone is as long as the cap, so the whole file is over it.
  home.file("provider_migration_backups/b7/meta.json",
            R"({"format_version":3,"target_provider":"p","created_at":"big","pad":")" +
                std::string(kovra_migrate::backup::kMetaCap, 'x') + "\"}");
  fs::create_directories(root / "b8");
  // A plain blocking open of a pipe with no writer would hang, so the list has to pass over such a
  // file without waiting on it.
  ASSERT_EQ(::mkfifo((root / "b8" / "meta.json").c_str(), 0600), 0);
  const auto listed = kovra_migrate::backup::list(root);
  ASSERT_EQ(listed.size(), 3u);
  // Highest folder name first; the dates in these three records run the same way.
  EXPECT_EQ(listed[0].first.filename(), "b4");
  EXPECT_TRUE(listed[0].second.finished);
  EXPECT_EQ(listed[1].first.filename(), "b2");
  EXPECT_FALSE(listed[1].second.finished);
  EXPECT_EQ(listed[2].first.filename(), "b1");
}

TEST(Scan, CountsFilesRowsAndWhatWouldChange) {
  CodexHome home;
  auto empty = kovra_migrate::scan::scan(home.path(), "target");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->jsonl_files, 0u);
  EXPECT_TRUE(empty->providers.empty());

  home.session(uuid(1), {meta_line(uuid(1), "openai")});
  home.session(uuid(2), {meta_line(uuid(2), "target")});
  home.session(uuid(3), {R"({"type":"session_meta","payload":{"id":"x","model_provider":null}})" "\n"});
  home.file("sessions/notes.jsonl", "hello\n");
  home.state_db();
  home.sql("state_5.sqlite", "INSERT INTO threads(id, model_provider) VALUES ('a','openai'),('b',NULL),('c','target');");
  home.sql("state_9.sqlite", "CREATE TABLE threads(model_provider TEXT);");  // no id: unreadable
  auto r = kovra_migrate::scan::scan(home.path(), "target");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->jsonl_files, 4u);
  // These are the session with the null provider and the plain text in notes.jsonl. Both could be
  // read, so neither counts as unreadable.
  EXPECT_EQ(r->without_meta, 2u);
  EXPECT_EQ(r->unreadable, 1u);  // the broken database
  EXPECT_EQ(r->providers, (std::map<std::string, std::uint64_t>{{"openai", 1}, {"target", 1}}));
  EXPECT_EQ(r->sqlite_providers,
            (std::map<std::string, std::uint64_t>{{"<missing>", 1}, {"openai", 1}, {"target", 1}}));
  // Only the first session would change: the second already names target, and the other two have
  // no provider to replace.
  ASSERT_EQ(r->jsonl.size(), 1u);
  EXPECT_EQ(r->jsonl[0].thread_id, uuid(1));
  // Rows a and b. A row with no provider would be changed too, unlike a session file without one,
  // while c is already on target.
  EXPECT_EQ(r->sqlite.size(), 2u);
}

}  // namespace
