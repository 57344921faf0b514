// The recovery's session files: reading and routing, staging, swapping,
// verifying and putting back, byte for byte.
#include "migrate/recover/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codex_home.h"
#include "core/digest.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace files = kovra_migrate::recover::files;
using kovra_migrate_test::CodexHome;
using kovra_migrate_test::meta_line;
using kovra_migrate_test::rollout_name;
using kovra_migrate_test::uuid;
using kovra_test::read_file;

std::string message_of(const kovra_core::Result<std::optional<files::Session>>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

files::Session read_session(const fs::path& p, const std::string& target) {
  auto s = files::session(p, target);
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_TRUE(s->has_value());
  return std::move(**s);
}

TEST(RecoverSession, FirstLineRewrites) {
  CodexHome home;
  struct Case {
    std::string first;
    std::string target;
    std::string migrated;  // or the refusal
    bool refused = false;
  } cases[] = {
      {R"({"type":"session_meta","payload":{"id":"a","model_provider":"openai"}})" "\n", "longer-provider",
       R"({"type":"session_meta","payload":{"id":"a","model_provider":"longer-provider"}})" "\n"},
      {R"({"type":"session_meta","payload":{"id":"a","model_provider":"openai"}})" "\n", "kovra",
       R"({"type":"session_meta","payload":{"id":"a","model_provider":"kovra"}})" "\n"},
      {R"({"type":"session_meta","payload":{"id":"a","model_provider" : null}})" "\n", "p",
       R"({"type":"session_meta","payload":{"id":"a","model_provider" : "p"}})" "\n"},
      {"\xEF\xBB\xBF" R"({"type":"session_meta", "payload": {"id":"a", "n": 1}})" "\r\n", "p",
       "\xEF\xBB\xBF" R"({"type":"session_meta","payload":{"id":"a","n":1,"model_provider":"p"}})" "\r\n"},
      {R"({"type":"session_meta","payload":{"id":"a","model_provider":"o","x":{"model_provider":"o"}}})" "\n", "p",
       "会话服务商字段存在歧义。", true},
      {R"({"type":"session_meta","payload":{"id":"a","model_provider":5}})" "\n", "p", "会话服务商标识类型无效。",
       true},
      {R"({"type":"session_meta","payload":3})" "\n", "p", "会话元数据缺少有效载荷。", true},
      {R"({"type":"session_meta","payload":{"a":1,"a":2,"model_provider":"o"}})" "\n", "p", "会话元数据无法解析。",
       true},
      {"{\"type\":\"session_meta\",\"payload\":{\"id\":\"\xff\"}}\n", "p", "会话元数据编码无效。", true},
      // Written anew, 1.0 would become 1.0 again but 1E2 would not keep its
      // text: refused rather than changed.
      {R"({"type":"session_meta","payload":{"id":"a","n":1E2}})" "\n", "p", "会话元数据变更范围无法确认。", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path p = home.file("sessions/f" + std::to_string(n++) + ".jsonl", c.first + "{\"type\":\"event_msg\"}\n");
    auto s = files::session(p, c.target);
    if (c.refused) {
      EXPECT_EQ(message_of(s), c.migrated) << c.first;
      continue;
    }
    ASSERT_TRUE(s.ok() && s->has_value()) << c.first << " " << message_of(s);
    EXPECT_EQ((*s)->first_line, c.first);
    EXPECT_EQ((*s)->migrated_first_line, c.migrated);
    EXPECT_EQ((*s)->size, c.first.size() + 21);
  }
}

TEST(RecoverSession, NotSessionFilesAndTheTargetItself) {
  CodexHome home;
  EXPECT_FALSE(files::session(home.file("a.jsonl", ""), "p")->has_value());
  EXPECT_FALSE(files::session(home.file("b.jsonl", "{\"type\":\"event_msg\"}\n"), "p")->has_value());
  EXPECT_FALSE(files::session(home.file("c.jsonl", "[1]\n"), "p")->has_value());
  const std::string line = meta_line("id", "p");
  files::Session s = read_session(home.file("d.jsonl", line), "p");
  EXPECT_EQ(s.migrated_first_line, line);
  EXPECT_EQ(files::session(home.file("e.jsonl", std::string(files::kFirstLineCap + 1, ' ')), "p").error().message(),
            "会话元数据过大。");
}

TEST(RecoverSession, RoutesKeepLengthsWithPaddingAndRefuseWhatTheyCannotProve) {
  CodexHome home;
  const std::string first = R"({"type":"session_meta","payload":{"id":"a","model_provider":"openai"}})" "\n";
  const std::string later_meta = R"({"type":"session_meta","payload":{"model_provider":"openai","history_base":{"thread_id":"x"}}})" "\n";
  const std::string event = R"({"type":"event_msg","payload":{"thread_settings":{"model_provider_id":"openai"}}})" "\n";
  const std::string untouched = R"({"type":"event_msg","payload":{"model_provider":"openai"}})" "\n";
  const std::string item = R"({"type":"response_item","payload":{"model_provider_id":"openai"}})" "\n";
  const fs::path p = home.file("s.jsonl", first + later_meta + event + untouched + item);
  files::Session s = read_session(p, "kovra");
  EXPECT_EQ(s.migrated_first_line.size(), first.size() - 1);  // "kovra" is one byte shorter
  ASSERT_TRUE(files::migrate_routes(s, "kovra").ok());
  // Routing keeps the length: the new literal and one space.
  EXPECT_EQ(s.migrated_first_line, R"({"type":"session_meta","payload":{"id":"a","model_provider":"kovra" }})" "\n");
  ASSERT_EQ(s.changes.size(), 2u);
  EXPECT_EQ(s.changes.begin()->first, first.size());
  EXPECT_EQ(s.changes.rbegin()->first, first.size() + later_meta.size());
  EXPECT_EQ(s.changes.rbegin()->second.after,
            R"({"type":"event_msg","payload":{"thread_settings":{"model_provider_id":"kovra" }}})" "\n");
  EXPECT_EQ(s.lineage_records.size(), 1u);
  EXPECT_FALSE(s.offsets_changed());

  // route_record picks the one occurrence that decodes to the expected value.
  const std::string twice = R"({"type":"session_meta","payload":{"x":{"model_provider":"o"},"model_provider":"o"}})";
  auto routed = files::route_record(twice, files::json(twice).value(), "/payload/model_provider", "p");
  ASSERT_TRUE(routed.ok()) << routed.error().to_string();
  EXPECT_EQ(*routed, R"({"type":"session_meta","payload":{"x":{"model_provider":"o"},"model_provider":"p"}})");

  for (const std::string& bad : {std::string("\n"), std::string("{\"type\":\n")}) {
    const fs::path q = home.file("bad.jsonl", first + bad);
    files::Session b = read_session(q, "kovra");
    EXPECT_FALSE(files::migrate_routes(b, "kovra").ok()) << bad;
  }
  // A later record longer than the cap refuses the file as it is read; one
  // of exactly the cap is read.
  const std::string padded_head = R"({"type":"response_item","payload":{"text":")";
  const std::string tail = "\"}}\n";
  const std::string at_cap = padded_head + std::string(files::kRecordCap - padded_head.size() - tail.size(), 'x') + tail;
  files::Session fits = read_session(home.file("cap.jsonl", first + at_cap), "kovra");
  EXPECT_TRUE(files::migrate_routes(fits, "kovra").ok());
  files::Session huge = read_session(home.file("huge.jsonl", first + padded_head + "x" + at_cap.substr(padded_head.size())), "kovra");
  EXPECT_EQ(files::migrate_routes(huge, "kovra").error().message(), "会话中有超过 32 MiB 的记录，未修改旧对话。");
  // A file that grew between the two reads.
  const fs::path g = home.file("grow.jsonl", first + event);
  files::Session grown = read_session(g, "kovra");
  kovra_test::write_file(g, first + event + event);
  EXPECT_EQ(files::migrate_routes(grown, "kovra").error().message(), "会话在扫描期间发生变化。");
}

TEST(RecoverSession, BoundaryMapping) {
  files::Session s;
  s.first_line = std::string(10, 'a');
  s.migrated_first_line = std::string(13, 'a');
  s.size = 100;
  s.changes[40] = files::RecordChange{std::string(10, 'b'), std::string(5, 'b')};
  struct Case {
    std::uint64_t b;
    std::optional<std::uint64_t> mapped;
  } cases[] = {{0, 0}, {5, std::nullopt}, {10, 13}, {40, 43}, {41, std::nullopt}, {50, 48}, {100, 98},
               {101, std::nullopt}};
  for (const Case& c : cases) {
    auto r = s.boundary_after(c.b);
    EXPECT_EQ(r.ok() ? std::optional<std::uint64_t>(*r) : std::nullopt, c.mapped) << c.b;
  }
  EXPECT_TRUE(s.offsets_changed());
}

TEST(RecoverSession, RolloutIdentities) {
  const std::string a = "0123ABCD-0000-4000-8000-00000000000A";
  const std::string b = "11111111-2222-4333-8444-555555555555";
  struct Case {
    std::string name;
    std::optional<std::string> id;
    std::optional<std::string> file;
  } cases[] = {
      {"rollout-2025-03-01T08-15-02-" + a + ".jsonl", "0123abcd-0000-4000-8000-00000000000a",
       "0123abcd-0000-4000-8000-00000000000a"},
      {"rollout-2025-03-01T08-15-02-" + a + "_" + b + ".jsonl", b, "0123abcd-0000-4000-8000-00000000000a"},
      {"rollout-2025-13-01T08-15-02-" + a + ".jsonl", std::nullopt, std::nullopt},
      {"rollout-2025-02-29T08-15-02-" + a + ".jsonl", std::nullopt, std::nullopt},
      {"rollout-2024-02-29T08-15-02-" + a + ".jsonl", "0123abcd-0000-4000-8000-00000000000a",
       "0123abcd-0000-4000-8000-00000000000a"},
      {"rollout-2025-03-01T08-15-02-" + a + "x.jsonl", std::nullopt, std::nullopt},
      {"rollout-2025-03-01T08-15-02-" + a + ".json", std::nullopt, std::nullopt},
      {"rollout-2025-03-01T08-15-02_" + a + ".jsonl", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(files::rollout_id(fs::path("/h/sessions") / c.name), c.id) << c.name;
    EXPECT_EQ(files::stable_filename_id(fs::path("/h/sessions") / c.name), c.file) << c.name;
  }
}

TEST(RecoverSession, PathSafety) {
  CodexHome home;
  fs::create_directories(home / "sessions");
  fs::create_symlink(home / "sessions", home / "linked");
  EXPECT_TRUE(files::safe(home.path(), home / "sessions/not/yet/there.jsonl").ok());
  EXPECT_TRUE(files::safe(home.path(), home.path()).ok());
  EXPECT_EQ(files::safe(home.path(), home / "sessions/../x").error().message(), "记录目标路径无效。");
  EXPECT_EQ(files::safe(home.path(), "/elsewhere/x").error().message(), "记录目标不在当前 Codex 数据目录中。");
  EXPECT_EQ(files::safe(home.path(), home / "linked/x").error().message(), "记录目标包含目录连接或符号链接。");
}

TEST(RecoverDurable, OrdinalsAndContiguity) {
  CodexHome home;
  const std::string first =
      R"({"type":"session_meta","ordinal":5,"payload":{"id":"a","model_provider":"o","history_base":{"thread_id":"p","end_ordinal_exclusive":5,"end_byte_offset":0}}})" "\n";
  const std::string l6 = R"({"type":"event_msg","ordinal":6})" "\n";
  const std::string l8 = R"({"type":"event_msg","ordinal":8})" "\n";
  const fs::path p = home.file("s.jsonl", first + l6 + l8);
  files::Session s = read_session(p, "o");
  auto d = files::durable(s);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->contiguous);
  EXPECT_EQ(d->next_ordinal, 9u);
  EXPECT_EQ(d->ordinals.size(), 2u);
  const std::pair<std::uint64_t, std::uint64_t> range{first.size(), first.size() + l6.size()};
  EXPECT_EQ(d->ordinals.at(6), range);
  EXPECT_EQ(d->body_hash, kovra_core::digest::sha256_hex(l6 + l8));

  const fs::path q = home.file("plain.jsonl", meta_line("b", "o") + "{\"type\":\"event_msg\"}\n");
  auto plain = files::durable(read_session(q, "o"));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->contiguous);
  EXPECT_TRUE(plain->ordinals.empty());
  EXPECT_EQ(plain->next_ordinal, 0u);
}

std::string session_bytes() {
  return R"({"type":"session_meta","ordinal":0,"payload":{"id":"a","model_provider":"openai"}})" "\n"
         R"({"type":"event_msg","ordinal":1,"payload":{"thread_settings":{"model_provider_id":"openai"}}})" "\n"
         R"({"type":"response_item","ordinal":2,"payload":{}})" "\r\n"
         R"({"type":"event_msg","ordinal":3})";
}

TEST(RecoverStaging, StageSwapVerifyAndRollBackByteForByte) {
  CodexHome home;
  const std::string before = session_bytes();
  const fs::path p = home.file("sessions/" + rollout_name(uuid(1)), before);
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  files::Session s = read_session(p, "a-longer-provider");
  ASSERT_TRUE(files::migrate_routes(s, "a-longer-provider").ok());
  auto d = files::durable(s);
  ASSERT_TRUE(d.ok());
  auto staged = files::stage(std::move(s), *d);
  ASSERT_TRUE(staged.ok()) << staged.error().to_string();
  const fs::path temp = staged->temp_path;
  EXPECT_EQ(temp.parent_path(), p.parent_path());
  EXPECT_TRUE(temp.filename().string().starts_with("." + rollout_name(uuid(1)) + ".kovra-recover-"));
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(p), before);  // nothing visible yet
  ASSERT_TRUE(files::apply(*staged).ok());
  EXPECT_FALSE(fs::exists(temp));
  const std::string after = read_file(p);
  EXPECT_NE(after.find("\"model_provider\":\"a-longer-provider\""), std::string::npos);
  EXPECT_NE(after.find("\"model_provider_id\":\"a-longer-provider\""), std::string::npos);
  EXPECT_TRUE(files::verify_applied(*staged).ok());
  ASSERT_TRUE(files::rollback(*staged).ok());
  EXPECT_EQ(read_file(p), before);
  EXPECT_FALSE(staged->applied);
}

TEST(RecoverStaging, ChangesMadeByOthersAreDetectedNotOverwritten) {
  CodexHome home;
  const std::string before = session_bytes();
  const fs::path p = home.file("sessions/s.jsonl", before);
  auto prepare = [&] {
    files::Session s = read_session(p, "kovra");
    EXPECT_TRUE(files::migrate_routes(s, "kovra").ok());
    return s;
  };
  // Appended after staging: the swap refuses and the copy goes away.
  {
    files::Session s = prepare();
    auto d = files::durable(s);
    auto staged = files::stage(std::move(s), *d);
    ASSERT_TRUE(staged.ok());
    const fs::path temp = staged->temp_path;
    kovra_test::write_file(p, before + "\n");
    EXPECT_EQ(files::apply(*staged).error().message(), "会话在提交前发生变化。");
    staged = kovra_core::KovraError(kovra_core::ErrorCode::Internal, "dropped");
    EXPECT_FALSE(fs::exists(temp));
    kovra_test::write_file(p, before);
  }
  // A replaced record edited in place (same length) before staging.
  {
    files::Session s = prepare();
    auto d = files::durable(s);
    std::string edited = before;
    const std::size_t at = edited.find("\"model_provider_id\":\"openai\"");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 28, "\"model_provider_id\":\"OPENAI\"");
    kovra_test::write_file(p, edited);
    auto staged = files::stage(std::move(s), *d);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().message(), "历史路由记录在写入前发生变化。");
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(p.parent_path())) leftovers += e.path() != p;
    EXPECT_EQ(leftovers, 0u);
    kovra_test::write_file(p, before);
  }
  // Changed after the swap: the rollback refuses and leaves it.
  {
    files::Session s = prepare();
    auto d = files::durable(s);
    auto staged = files::stage(std::move(s), *d);
    ASSERT_TRUE(files::apply(*staged).ok());
    const std::string swapped = read_file(p) + "{}\n";
    kovra_test::write_file(p, swapped);
    EXPECT_FALSE(files::verify_applied(*staged).ok());
    auto undone = files::rollback(*staged);
    ASSERT_FALSE(undone.ok());
    EXPECT_EQ(undone.error().message(), "会话在写入前发生变化。");
    EXPECT_EQ(read_file(p), swapped);
  }
}

TEST(RecoverStaging, HistoryBaseOffsets) {
  CodexHome home;
  const std::string first =
      R"({"type":"session_meta","payload":{"id":"c","model_provider":"p","history_base":{"thread_id":"x","end_ordinal_exclusive":2,"end_byte_offset":99}}})" "\n";
  files::Session s = read_session(home.file("s.jsonl", first), "p");
  ASSERT_TRUE(files::set_history_base(s, 99).ok());
  EXPECT_EQ(s.migrated_first_line, first);
  ASSERT_TRUE(files::set_history_base(s, 12345).ok());
  EXPECT_EQ(s.migrated_first_line.size(), first.size() + 3);
  EXPECT_NE(s.migrated_first_line.find("\"end_byte_offset\":12345"), std::string::npos);
  const std::string twice =
      R"({"type":"session_meta","payload":{"model_provider":"p","end_byte_offset":1,"history_base":{"thread_id":"x","end_byte_offset":2}}})" "\n";
  files::Session t = read_session(home.file("t.jsonl", twice), "p");
  EXPECT_EQ(files::set_history_base(t, 7).error().message(), "分页引用位置不明确。");
}

}  // namespace
