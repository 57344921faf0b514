// The provider migration's plan record: both JSON forms, the token, and the
// strict reader of what a journal stores.
#include "migrate/plan_record.h"

#include <gtest/gtest.h>

#include "core/backup.h"
#include "core/encoding.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace plan = kovra_migrate::transaction::plan;

// Has at least one entry in each list and covers Null, text and integer values. The file's delta
// fits its lines, 10 bytes down to 8, but the offsets go from 5 to 7. The plan still reads back,
// so the reader doesn't check delta against offsets.
plan::Plan sample() {
  plan::Plan p;
  p.home = "/home/u/.codex";
  p.target = "kovra";
  p.rewrite_jsonl = true;
  p.config_hash = std::string(64, 'a');
  p.files.push_back({"sessions/2025/03/01/r.jsonl", "t1", kovra_core::encoding::base64_encode("{\"a\":\"/\"}\n"),
                     kovra_core::encoding::base64_encode("{\"b\":1}\n"), 42, std::string(64, 'b'), -2});
  p.cells.push_back({"state_5.sqlite", "threads", "model_provider", {{"id", std::string("t1")}}, plan::Null{},
                     std::string("kovra")});
  p.cells.push_back({"h.sqlite", "thread_turns", "rollout_byte_offset", {{"rowid", std::int64_t{7}}},
                     std::int64_t{-1}, std::int64_t{9}});
  p.offsets.push_back({"h.sqlite", "thread_turns", "rollout_byte_offset", "t1", {{1, 5}, {2, std::nullopt}},
                       {{1, 7}, {2, std::nullopt}}});
  p.skipped = 3;
  return p;
}

TEST(PlanRecord, BothFormsRoundTripAndTheTokenFingerprintsEveryOption) {
  const plan::Plan p = sample();
  const std::string compact = *plan::compact(p);
  // The order of members is part of the format, because the token hashes this very text. The
  // edition comes from the record's default; sample() doesn't set it.
  EXPECT_EQ(compact.substr(0, 96),
            R"({"home":"/home/u/.codex","edition":"kovrani","target":"kovra","rewrite_jsonl":true,"config_hash")");
  // A null value is the bare string "Null", while text is an object with its type as the only
  // member name. A provider that is literally called Null therefore can't be confused with a
  // missing one.
  EXPECT_NE(compact.find(R"("before":"Null","after":{"Text":"kovra"})"), std::string::npos);
  EXPECT_NE(compact.find(R"("before":[[1,5],[2,null]])"), std::string::npos);
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_EQ(*plan::parse(compact), p);
  const std::string pretty = *plan::pretty(p);
  EXPECT_NE(pretty.find("\n  \"home\": \"/home/u/.codex\",\n"), std::string::npos);
  EXPECT_EQ(*plan::parse(pretty), p);
  // Only the compact form is hashed, so the indented one may be stored without affecting the
  // token. A change in spacing, order or names there would change the token of each plan.
  EXPECT_EQ(*plan::token(p), kovra_core::backup::sha256_hex(compact));

  // Python's reader sees the same members in the same order.
  kovra_test::TempDir dir;
  kovra_test::write_file(dir / "plan.json", pretty);
  // Python keeps members in file order, so joining the keys shows the written order. It prints
  // Null, not None, because the value is a string and not a JSON null.
  const auto r = kovra_test::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys\np=json.load(open(sys.argv[1]))\nprint(','.join(p.keys()), p['cells'][0]['before'])",
       (dir / "plan.json").string()});
  EXPECT_EQ(r.out, "home,edition,target,rewrite_jsonl,config_hash,files,cells,offsets,skipped Null\n") << r.err;

  // Each copy differs from p in one member, so a token that left that member out would fail here.
  plan::Plan other = p;
  other.rewrite_jsonl = false;
  plan::Plan target = p;
  target.target = "other";
  plan::Plan hash = p;
  hash.config_hash.reset();
  for (const plan::Plan* q : {&other, &target, &hash}) EXPECT_NE(*plan::token(*q), *plan::token(p));
  EXPECT_EQ(*plan::token(sample()), *plan::token(p));

  plan::Plan empty;
  empty.home = "/h";
  empty.target = "k";
  // Empty lists and a missing hash are still written out, so the text has the same members for
  // every plan.
  EXPECT_EQ(*plan::compact(empty),
            R"({"home":"/h","edition":"kovrani","target":"k","rewrite_jsonl":false,"config_hash":null,)"
            R"("files":[],"cells":[],"offsets":[],"skipped":0})");
  plan::Plan bad = empty;
  // The byte FF is never valid in UTF-8, so the path can't be written as JSON, and token returns
  // an error instead of hashing altered text.
  bad.home = "/h/\xFF";
  EXPECT_EQ(plan::token(bad).error().code(), kovra_core::ErrorCode::Internal);
}

TEST(PlanRecord, TheReaderIsStrict) {
  const std::string base =
      R"({"home":"/h","edition":"kovrani","target":"k","rewrite_jsonl":false,"files":[],"cells":[CELLS],"offsets":[OFFSETS],"skipped":0EXTRA})";
  // Fills the three marks in the text. The search is case-sensitive, so the member "offsets" isn't
  // hit. Since extra follows the 0 directly, an added member has to bring its own comma.
  const auto make = [&](std::string cells, std::string offsets, std::string extra) {
    std::string s = base;
    s.replace(s.find("CELLS"), 5, cells);
    s.replace(s.find("OFFSETS"), 7, offsets);
    s.replace(s.find("EXTRA"), 5, extra);
    return s;
  };
  // The value is used twice, in the key and as before, so a malformed one is wrong in both places.
  const auto cell = [](std::string before) {
    return R"({"db":"d","table":"t","column":"c","key":[["id",)" + before + R"(]],"before":)" + before +
           R"(,"after":"Null"})";
  };
  const std::string offset = R"({"db":"d","table":"t","column":"c","thread_id":"x","before":[[1,null]],"after":[]})";
  struct Case {
    std::string json;
    bool ok;
  };
  // Unknown members are skipped, but a repeated or missing one is refused, except config_hash,
  // which may be absent. A value has exactly one type, and only Null may stand as a bare string. A
  // plan may also be an array in member order; there config_hash can't be left out, because
  // position alone identifies the members, so 8 or 10 elements fail and 9 pass.
  const Case cases[] = {
      {make("", "", ""), true},                                       // config_hash may be missing
      {make("", "", R"(,"later":{"x":[1,2]})"), true},                // unknown members skipped
      {make("", "", R"(,"skipped":0)"), false},                       // named twice
      {make(cell(R"({"Null":null})"), "", ""), true},
      {make(cell(R"({"Text":"Text"})"), "", ""), true},
      {make(cell(R"("Text")"), "", ""), false},
      {make(cell(R"("Other")"), "", ""), false},
      {make(cell(R"({"Integer":1.5})"), "", ""), false},
      {make(cell(R"({"Integer":1,"Text":"x"})"), "", ""), false},
      {make(cell(R"({"Text":null})"), "", ""), false},
      {make("", offset, ""), true},
      {make("", R"({"db":"d","table":"t","column":"c","thread_id":"x","before":[[1,2,3]],"after":[]})", ""), false},
      {make("", R"({"db":"d","table":"t","column":"c","thread_id":"x","before":[[1,2]],"after":[],"after":[]})", ""), false},
      {R"({"home":"/h","edition":"kovrani","target":"k","rewrite_jsonl":false,"files":[],"cells":[],"offsets":[]})", false},
      {R"({"home":"/h","edition":"kovrani","target":"k","rewrite_jsonl":0,"files":[],"cells":[],"offsets":[],"skipped":0})", false},
      {R"({"home":"/h","edition":"kovrani","target":"k","rewrite_jsonl":false,"files":[],"cells":[],"offsets":[],"skipped":-1})", false},
      {R"(["/h","kovrani","k",false,null,[],[],[],0])", true},
      {R"(["/h","kovrani","k",false,[],[],[],0])", false},
      {R"(["/h","kovrani","k",false,null,[],[],[],0,1])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plan::parse(c.json).ok(), c.ok) << c.json;
  // The object form of null is read as the same value as the bare string, so both are written back
  // alike.
  auto p = plan::parse(make(cell(R"({"Null":null})"), offset, ""));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(plan::value_json(p->cells[0].before), "Null");
  EXPECT_EQ(p->offsets[0].before[0].second, std::nullopt);
}

TEST(PlanRecord, StoredLinesAreStrictBase64) {
  EXPECT_EQ(*plan::decode("eyJhIjoxfQo="), "{\"a\":1}\n");
  // The first lacks its padding. The second ends in p instead of o, which sets a spare bit that
  // must be zero: a lenient decoder would return the same 8 bytes for both. The others hold a
  // space and a trailing newline. Each stored line thus has just one accepted spelling.
  for (const char* bad : {"eyJhIjoxfQo", "eyJhIjoxfQp=", "eyJh Ijox", "eyJhIjoxfQo=\n"}) {
    auto r = plan::decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code(), kovra_core::ErrorCode::ConfigAmbiguous);
    EXPECT_EQ(r.error().message(), "迁移备份的会话元数据无效。");
  }
}

}  // namespace
