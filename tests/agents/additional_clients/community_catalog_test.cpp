#include "agents/additional_clients/community_catalog.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/formats/jsonc.h"
#include "core/formats/yaml.h"
#include "support/oracles.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_agents::additional_clients::community_catalog {
namespace {

// Writes a file, creating its folders.
void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  kovra_test::write_file(p, bytes);
}

namespace fs = std::filesystem;
using kovra_core::json::Json;

constexpr const char* kBase = "https://Relay.Example:443/api/";
constexpr const char* kKey = "sk-1";

std::string planned(std::string_view client, const Text& current, bool replace = false,
                    std::string_view format = "openai_chat") {
  auto r = plan(client, current, kBase, kKey, "m1", format, replace);
  EXPECT_TRUE(r.ok()) << client << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : std::string();
}

std::string refusal_of(std::string_view client, const Text& current, std::string_view base = kBase,
                       std::string_view key = kKey, std::string_view format = "openai_chat", bool replace = false) {
  auto r = plan(client, current, base, key, "m1", format, replace);
  EXPECT_FALSE(r.ok()) << client << " accepted";
  return r.ok() ? std::string() : r.error().message();
}

TEST(CatalogPlan, GoldenFreshFiles) {
  // A missing file is planned from "{}", laid out by the JSONC editor.
  EXPECT_EQ(planned("pi", std::nullopt), R"({"providers": {
    "kovra-kovrani": {
      "baseUrl": "https://relay.example/api",
      "apiKey": "sk-1",
      "api": "openai-completions",
      "models": [
        {
          "id": "m1",
          "name": "m1"
        }
      ]
    }
  }})");
  EXPECT_EQ(planned("openclaw", std::nullopt, false, "anthropic"), R"({"models": {
    "mode": "merge",
    "providers": {
      "kovra-kovrani": {
        "baseUrl": "https://relay.example/api",
        "apiKey": "sk-1",
        "api": "anthropic-messages",
        "models": [
          {
            "id": "m1",
            "name": "m1"
          }
        ]
      }
    }
  }})");
  EXPECT_EQ(planned("omp", std::nullopt, false, "gemini_native"),
            "providers:\n"
            "  kovra-kovrani:\n"
            "    baseUrl: \"https://relay.example/api\"\n"
            "    apiKey: \"sk-1\"\n"
            "    api: \"google-generative-ai\"\n"
            "    models:\n"
            "      - id: \"m1\"\n"
            "        name: \"m1\"\n");
  EXPECT_EQ(planned("hermes", std::string("model: x\n"), false, "openai_responses"),
            "model: x\n"
            "custom_providers:\n"
            "  - name: \"kovra-kovrani\"\n"
            "    base_url: \"https://relay.example/api\"\n"
            "    api_key: \"sk-1\"\n"
            "    api_mode: \"codex_responses\"\n"
            "    model: \"m1\"\n");
}

TEST(CatalogPlan, CommonRefusals) {
  EXPECT_EQ(refusal_of("kimi", std::nullopt), "不支持此客户端。");
  for (const char* base : {"http://relay.example", "https://u@relay.example", "https://relay.example/?q",
                           "https://relay.example/#f", "relay.example"}) {
    EXPECT_EQ(refusal_of("pi", std::nullopt, base), "客户端线路地址无效。") << base;
  }
  for (const char* key : {"$KEY", "!cmd", " ", "a\x01"}) {
    EXPECT_EQ(refusal_of("pi", std::nullopt, kBase, key), "客户端密钥或模型无效。") << key;
  }
  EXPECT_TRUE(plan("pi", std::nullopt, kBase, " sk", "m", "anthropic", false).ok());
  EXPECT_EQ(refusal_of("pi", std::nullopt, kBase, kKey, "gemini"), "客户端协议格式不支持。");
  EXPECT_EQ(refusal_of("hermes", std::nullopt, kBase, kKey, "gemini_native"), "客户端协议格式不支持。");
  EXPECT_EQ(refusal_of("pi", std::string(kMaxFileBytes + 1, ' ')), "客户端配置过大，已保留原文件。");
  EXPECT_EQ(refusal_of("omp", std::string("a: \xff\n")), "客户端配置不是 UTF-8，已保留原文件。");
}

TEST(CatalogPlan, JsonClientsKeepCommentsAndRefuseForeignShapes) {
  const std::string pi = "// mine\n{\n  \"providers\": {\n    \"other\": {} // keep\n  },\n}\n";
  const std::string out = planned("pi", pi);
  EXPECT_NE(out.find("// mine"), std::string::npos) << out;
  EXPECT_NE(out.find("// keep"), std::string::npos) << out;
  EXPECT_EQ(refusal_of("pi", std::string(R"({"providers":[]})")), "客户端供应商配置格式不支持，已保留原文件。");
  const std::string mine = planned("pi", std::nullopt);
  EXPECT_EQ(refusal_of("pi", mine), "客户端中已有同名供应商，已保留原配置。");
  EXPECT_EQ(refusal_of("pi", std::string(R"({"providers":{"kovra-kovrani":1}})"), kBase, kKey, "openai_chat", true),
            "客户端供应商格式无效，已保留原配置。");
  EXPECT_EQ(refusal_of("pi", std::string(R"({"providers":{"kovra-kovrani":{"headers":{"x":"1"}}}})"), kBase, kKey,
                       "openai_chat", true),
            "客户端供应商已有自定义请求头，请先检查原配置。");
  // Replacing keeps the entry's own members and its place.
  const std::string text = R"({"providers":{"a":{},"kovra-kovrani":{"note":"n","baseUrl":"x"},"b":{}}})";
  const auto v = kovra_core::json::parse(planned("pi", text, true))->value();
  const Json& providers = v["providers"];
  EXPECT_EQ(std::next(providers.begin()).key(), "kovra-kovrani");
  EXPECT_EQ(providers["kovra-kovrani"]["note"], "n");
  EXPECT_EQ(providers["kovra-kovrani"]["baseUrl"], "https://relay.example/api");
  // openclaw keeps an existing mode.
  const auto oc = kovra_core::json::parse(planned("openclaw", std::string(R"({"models":{"mode":"replace"}})")))->value();
  EXPECT_EQ(oc["models"]["mode"], "replace");
}

TEST(CatalogPlan, YamlSpliceKeepsEverythingElse) {
  const std::string omp = "# top comment\nother: 1   # stays\nproviders:\n  x:\n    baseUrl: \"https://x\"\nlast: [1, 2]\n";
  const std::string out = planned("omp", omp);
  EXPECT_TRUE(out.starts_with("# top comment\nother: 1   # stays\nproviders:\n  x:\n    baseUrl: \"https://x\"\n"))
      << out;
  EXPECT_TRUE(out.ends_with("        name: m1\nlast: [1, 2]\n")) << out;
  // A block at the end of the file is replaced to the end.
  const std::string hermes = "custom_providers:\n  - name: mine\n    base_url: https://m\n";
  const std::string h = planned("hermes", hermes);
  EXPECT_TRUE(h.starts_with("custom_providers:\n  - name: mine\n    base_url: https://m\n  - name: kovra-kovrani\n")) << h;
  const std::pair<std::string, const char*> refused[] = {
      {"custom_providers: []\n", kYamlRefusal.data()},
      {"custom_providers:\n  # note\n  - name: a\n", kYamlRefusal.data()},
      {"a: \"\t\"\n", kYamlRefusal.data()},
      {"a: 1\n---\nb: 2\n", kYamlRefusal.data()},
      {"- 1\n", kYamlRefusal.data()},
      {"custom_providers:\n  - name: kovra-kovrani\n  - name: kovra-kovrani\n", "客户端中已有同名供应商，已保留原配置。"},
      {"providers:\n  kovra-kovrani: {}\n", "Hermes 已在 providers 配置同名供应商，请先检查。"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(refusal_of("hermes", text, kBase, kKey, "openai_chat", true), message) << text;
  }
  EXPECT_EQ(refusal_of("omp", std::string("providers:\n  kovra-kovrani:\n    headers:\n      a: b\n"), kBase, kKey,
                       "openai_chat", true),
            kYamlRefusal);
  // Every output reads back as YAML.
  for (const std::string& text : {out, h}) EXPECT_TRUE(kovra_core::yaml::read_json(text).ok()) << text;
}

// Values a YAML 1.1 reader (the Python tools that load these files) reads
// otherwise than a YAML 1.2 one: the user's own entries must keep their bytes
// through the plan and through a restore after an unrelated edit.
TEST(CatalogYaml, UsersEntriesKeepTheirBytesForEitherReader) {
  const std::string user_lines =
      "    enabled: no\n    stream: on\n    retries: 010\n    timeout: 1:30\n    budget: 1_000\n"
      "    since: 2001-12-14t21:59:43.10-05:00\n    day: 2002-12-14\n";
  struct Case {
    const char* client;
    std::string original;
    bool replace;
  };
  const Case cases[] = {
      {"hermes", "model: x\ncustom_providers:\n  - name: mine\n" + user_lines + "other: 1\n", false},
      {"hermes", "custom_providers:\n- name: mine\n  enabled: off\n  retries: 0x1F\nother: 1", false},
      // Its own entry taken over in place keeps the members this system does not write.
      {"hermes",
       "other: 1\ncustom_providers:\n  - name: kovra-kovrani\n    base_url: https://old.example\n" + user_lines +
           "  - name: mine\n    enabled: yes\n",
       true},
      {"omp", "providers:\n  mine:\n    baseUrl: https://m.example\n" + user_lines + "other: 1\n", false},
      {"omp", "other: 1\nproviders:\n  kovra-kovrani:\n    api: old\n" + user_lines, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string applied = planned(c.client, c.original, c.replace);
    // Read by either reader, the plan is the original with this system's entry set.
    const std::string entry_path = std::string_view(c.client) == "omp" ? "providers" : "custom_providers";
    const Json ours = kovra_core::yaml::read_json(applied).value();
    for (const auto& [before, after] : {std::pair{kovra_test::pyyaml(c.original), kovra_test::pyyaml(applied)},
                                        std::pair{kovra_test::yaml_npm(c.original), kovra_test::yaml_npm(applied)}}) {
      ASSERT_TRUE(before.has_value() && after.has_value()) << applied;
      Json want = *before;
      Json& block = want[entry_path];
      if (std::string_view(c.client) == "omp") {
        Json entry = block.value(std::string(kProviderName), Json::object());
        for (const char* k : {"baseUrl", "apiKey", "api", "models"}) {
          entry[k] = ours["providers"][std::string(kProviderName)][k];
        }
        block[std::string(kProviderName)] = entry;
      } else {
        Json element = Json::object();
        std::size_t at = block.size();
        for (std::size_t i = 0; i < block.size(); ++i) {
          if (block[i]["name"] == kProviderName) element = block[at = i];
        }
        for (const char* k : {"name", "base_url", "api_key", "api_mode", "model"}) {
          element[k] = ours["custom_providers"][at][k];
        }
        if (at == block.size()) block.push_back(element); else block[at] = element;
      }
      EXPECT_TRUE(kovra_core::yaml::same_value(*after, want)) << applied << "\n" << after->dump() << "\n" << want.dump();
    }
    // Planned again, a member that already holds its value is not written anew.
    EXPECT_EQ(planned(c.client, applied, true), applied);
    // After an unrelated edit the restore gives back the original's bytes with that edit.
    std::string edited = applied;
    edited.replace(edited.find("other: 1"), 8, "other: 2");
    std::string want = c.original;
    want.replace(want.find("other: 1"), 8, "other: 2");
    auto back = restore(c.client, edited, c.original, applied);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(**back, want);
  }
}

// A block the user laid out anew after the apply (same values, other bytes):
// only this system's entry is taken out, the user's lines stay as they now are.
TEST(CatalogYaml, RestoreOfARelaidBlockTakesOutOnlyTheEntry) {
  struct Case {
    const char* client;
    std::string original;
    bool replace;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"hermes", "custom_providers:\n  - name: mine\n    enabled: no\n", false, "name: mine", "name: 'mine'"},
      {"hermes", "custom_providers:\n  - name: kovra-kovrani\n    retries: 010\n    model: old\n", true, "retries: 010",
       "retries:   010"},
      {"omp", "providers:\n  mine:\n    enabled: no\n", false, "enabled: no", "enabled:  no"},
      {"omp", "providers:\n  kovra-kovrani:\n    retries: 010\n    api: old\n", true, "retries: 010", "retries:  010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string applied = planned(c.client, c.original, c.replace);
    std::string relaid = applied;
    relaid.replace(relaid.find(c.from), c.from.size(), c.to);
    auto back = restore(c.client, relaid, c.original, applied);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    for (const auto& [read_back, read_original] :
         {std::pair{kovra_test::pyyaml(**back), kovra_test::pyyaml(c.original)},
          std::pair{kovra_test::yaml_npm(**back), kovra_test::yaml_npm(c.original)}}) {
      ASSERT_TRUE(read_back.has_value() && read_original.has_value()) << **back;
      EXPECT_TRUE(kovra_core::yaml::same_value(*read_back, *read_original)) << **back;
    }
    EXPECT_NE(back->value().find(c.to), std::string::npos) << **back;
  }
}

TEST(CatalogRestore, UntouchedFilesGiveBackTheOriginal) {
  for (const char* client : {"pi", "omp", "hermes", "openclaw"}) {
    const std::string applied = planned(client, std::nullopt);
    EXPECT_EQ(*restore(client, applied, std::nullopt, applied), std::nullopt) << client;
    EXPECT_EQ(*restore(client, applied, std::string("orig"), applied), std::string("orig")) << client;
    EXPECT_EQ(restore(client, std::nullopt, std::nullopt, applied).error().message(), kChangedRefusal) << client;
  }
}

TEST(CatalogRestore, ChangesAroundTheEntry) {
  // pi: another provider changed; the entry is taken out, the last member moves into its place.
  const std::string original = R"({"providers":{"a":{},"b":{}}})";
  const std::string applied = planned("pi", original);
  const std::string user = R"({"providers":{"a":{"x":1},"b":{},"kovra-kovrani":)" +
                           kovra_core::json::parse(applied)->value()["providers"]["kovra-kovrani"].dump() + R"(,"c":{}}})";
  auto back = restore("pi", user, original, applied);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  const Json v = kovra_core::json::parse(**back)->value();
  EXPECT_EQ(v["providers"].dump(), R"({"a":{"x":1},"b":{},"c":{}})");
  // omp: any change inside the providers block stops the restore.
  const std::string omp_applied = planned("omp", std::string("providers:\n  x: 1\n"));
  std::string omp_user = omp_applied;
  omp_user.replace(omp_user.find("x: 1"), 4, "x: 2");
  EXPECT_EQ(restore("omp", omp_user, std::string("providers:\n  x: 1\n"), omp_applied).error().message(),
            kChangedRefusal);
  // hermes: the block is removed when the original had none; an empty result with no original is no file.
  const std::string h_applied = planned("hermes", std::nullopt);
  auto kept = restore("hermes", h_applied + "later: 1\n", std::nullopt, h_applied);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_EQ(**kept, "later: 1\n");
  auto gone = restore("hermes", h_applied + "\n", std::nullopt, h_applied);
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_EQ(*gone, std::nullopt);
  // A comment after the block belongs to its span: the restore stops.
  EXPECT_EQ(restore("hermes", h_applied + "# later\n", std::nullopt, h_applied).error().message(), kChangedRefusal);
  const std::string with_model = "model: x\n";
  const std::string h2 = planned("hermes", with_model);
  EXPECT_EQ(**restore("hermes", "top: 1\n" + h2, with_model, h2), "top: 1\nmodel: x\n");
}

TEST(CatalogPath, EnvironmentRules) {
  kovra_test::TempDir home;
  kovra_test::EnvGuard h("HOME", home.path().string());
  kovra_test::EnvGuard a("PI_CODING_AGENT_DIR", "");
  kovra_test::EnvGuard b("OMP_PROFILE", std::nullopt);
  kovra_test::EnvGuard c("PI_PROFILE", std::nullopt);
  kovra_test::EnvGuard d("PI_CONFIG_DIR", std::nullopt);
  kovra_test::EnvGuard e("HERMES_HOME", "  ");
  const fs::path H = home.path();
  EXPECT_EQ(*path("pi"), (H / ".pi/agent/models.json").string());
  EXPECT_EQ(*path("hermes"), (H / ".hermes/config.yaml").string());
  EXPECT_EQ(*path("openclaw"), (H / ".openclaw/openclaw.json").string());
  EXPECT_EQ(*path("omp"), (H / ".omp/agent/models.yml").string());
  {
    kovra_test::EnvGuard p("OMP_PROFILE", " default ");
    EXPECT_EQ(*path("omp"), (H / ".omp/agent/models.yml").string());
  }
  {
    kovra_test::EnvGuard p("PI_PROFILE", "work");
    EXPECT_EQ(*path("omp"), (H / ".omp/profiles/work/agent/models.yml").string());
  }
  {
    kovra_test::EnvGuard p("PI_CONFIG_DIR", "//etc/omp");
    EXPECT_EQ(*path("omp"), (H / "etc/omp/agent/models.yml").string());
  }
  for (const char* bad : {"con", "Lpt9.x", "nul.txt", "a.", "-a", "_a", ".a", "A"}) {
    kovra_test::EnvGuard p("OMP_PROFILE", bad);
    EXPECT_EQ(path("omp").error().message(), "Oh My Pi 配置名称无效。") << bad;
  }
  for (const char* good : {"com10", "con1", "a.b"}) {
    kovra_test::EnvGuard p("OMP_PROFILE", good);
    EXPECT_TRUE(path("omp").ok()) << good;
  }
  {
    kovra_test::EnvGuard p("OMP_PROFILE", std::string(65, 'a'));
    EXPECT_FALSE(path("omp").ok());
  }
  put(H / ".omp/agent/models.json", "{}");
  EXPECT_EQ(path("omp").error().message(), "Oh My Pi 尚未迁移旧模型文件，请先在客户端完成迁移。");
  put(H / ".omp/agent/models.yaml", "");
  EXPECT_EQ(*path("omp"), (H / ".omp/agent/models.yaml").string());
  {
    kovra_test::EnvGuard p("PI_CODING_AGENT_DIR", "relative/dir");
    EXPECT_EQ(path("pi").error().message(), "客户端配置目录必须是绝对路径。");
  }
}

TEST(CatalogOracles, OutsideReadersReadWhatWasPlanned) {
  const std::pair<const char*, Text> inputs[] = {
      {"pi", std::nullopt},
      {"pi", std::string("// mine\n{\"providers\": {\"a\": {},},}\n")},
      {"openclaw", std::nullopt},
      {"openclaw", std::string(R"({"models":{"mode":"replace","x":[1,2]}})")},
      {"omp", std::nullopt},
      {"omp", std::string("# c\nproviders:\n  x:\n    baseUrl: \"https://x\"\nlast: 1\n")},
      {"hermes", std::nullopt},
      {"hermes", std::string("model: x\ncustom_providers:\n  - name: a\n    base_url: https://a\n")},
  };
  for (const auto& [client, current] : inputs) {
    SCOPED_TRACE(client);
    const std::string text = planned(client, current);
    if (std::string_view(client) == "pi" || std::string_view(client) == "openclaw") {
      const auto ours = kovra_core::jsonc::JsoncDocument::parse(text);
      ASSERT_TRUE(ours.ok());
      const auto theirs = kovra_test::json5_read(text);
      ASSERT_TRUE(theirs.has_value()) << text;
      EXPECT_EQ(*theirs, ours->value()) << text;
    } else {
      const auto ours = kovra_core::yaml::read_json(text);
      ASSERT_TRUE(ours.ok());
      for (const auto& theirs : {kovra_test::yaml_npm(text), kovra_test::pyyaml(text)}) {
        ASSERT_TRUE(theirs.has_value()) << text;
        EXPECT_TRUE(kovra_core::yaml::same_value(*theirs, *ours)) << text;
      }
    }
  }
}

TEST(CatalogOracles, BaseUrlIsWhatNodeUrlWrites) {
  const std::vector<std::string> bases = {
      "https://Relay.Example:443/api/", "https://relay.example",        "https://relay.example:8443/v1//",
      "https://relay.example/a/../b/",  "https://relay.example/%7efoo", "https://[0:0::1]:443/x/",
      "https://127.0.0.1/",             "https://RELAY.example./p",    "  https://relay.example/sp ace  ",
  };
  std::string list = "[";
  for (const std::string& b : bases) list += (list.size() > 1 ? "," : "") + Json(b).dump();
  list += "]";
  const auto r = kovra_test::run_process(
      {"/usr/bin/env", "node", "-e",
       "const l = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
       "process.stdout.write(JSON.stringify(l.map(b => new URL(b).href.replace(/\\/+$/, ''))));"},
      {}, list);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const Json node = kovra_core::json::parse(r.out)->value();
  for (std::size_t i = 0; i < bases.size(); ++i) {
    const auto ours = normalised_base(bases[i]);
    ASSERT_TRUE(ours.ok()) << bases[i];
    EXPECT_EQ(*ours, node[i].get<std::string>()) << bases[i];
  }
}

}  // namespace
}  // namespace kovra_agents::additional_clients::community_catalog
