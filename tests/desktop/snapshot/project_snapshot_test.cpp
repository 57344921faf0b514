/*
 * Applies saved project snapshots to a temporary home and checks both the report and the files
 * left behind. The MCP, skill, prompt and project libraries are real, while provider calls go to
 * callbacks that record them. A project is saved with its selection, apply() is given the
 * project's id and those callbacks, and each item comes back as a line under applied, skipped or
 * errors. The long test depends on its order: each run starts from the state the one before it
 * left.
 */
#include "desktop/project_snapshot.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "app/mcp/mcp_support.h"
#include "app/prompts/library.h"
#include "app/skills/library.h"

namespace {

namespace fs = std::filesystem;
namespace ps = kovra_desktop::project_snapshot;
namespace lp = kovra_app::configuration::local_providers;
using kovra_app::projects::ApplyResult;
using kovra_test::file_or_none;
using kovra_test::put_file;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The real MCP, skill, prompt and project libraries on a temporary home; the
// provider side is a stand-in that records what it was asked.
struct SnapshotHome : kovra_test::McpHome {
  // Each switch is kept as id/revision/fingerprint, and changed counts notifications. Both keep
  // growing over several runs on the same home.
  std::vector<std::string> switched;
  int changed = 0;

  // The callbacks hold this object by pointer, so it must outlive the steps it returns.
  ps::ProviderSteps steps() {
    ps::ProviderSteps s;
    s.views = [] {
      // The Codex provider is not marked active, so selecting it calls for a switch; the Gemini
      // one is active and must be skipped.
      std::vector<lp::ProviderView> views(2);
      views[0].profile.id = "p-codex";
      views[0].profile.agent = "codex";
      views[0].profile.revision = "r1";
      views[0].config_fingerprint = "f1";
      views[1].profile.id = "p-gemini";
      views[1].profile.agent = "gemini";
      views[1].status = "active";
      return kovra_core::Result<std::vector<lp::ProviderView>>(std::move(views));
    };
    s.mode_view = [](std::string_view client) -> kovra_core::Result<lp::modes::View> {
      lp::modes::View v;
      v.client = std::string(client);
      v.status = "active";
      v.default_provider = "other";
      return v;
    };
    // The switch is recorded but the views stay as they were, so Codex looks inactive on each
    // later run and is switched again.
    s.switch_provider = [this](const lp::SwitchProvider& r) -> kovra_core::Result<void> {
      switched.push_back(r.id + "/" + r.expected_revision + "/" + r.expected_config);
      return {};
    };
    s.changed = [this] { ++changed; };
    return s;
  }
};

TEST(ProjectSnapshot, AppliesOnceThenEverythingIsAlreadyInLine) {
  SnapshotHome home;
  // An MCP server imported from Codex, a skill, and two Claude prompts with
  // "zeta" enabled.
  put_file(home.codex_file(), "[mcp_servers.docs]\ncommand = \"npx\"\n");
  ASSERT_TRUE(kovra_app::mcp::McpLibrary::standard().import("docs", "codex").ok());
  const fs::path skill_src = home.root() / "src" / "demo";
  put_file(skill_src / "SKILL.md", "---\nname: demo\n---\n");
  const auto skill = kovra_app::skills::SkillLibrary::standard().import(skill_src);
  ASSERT_TRUE(skill.ok()) << skill.error().to_string();
  const kovra_app::prompts::PromptLibrary prompts = kovra_app::prompts::PromptLibrary::standard();
  // This is the user's own text from before any prompt was enabled. The last run must bring it
  // back.
  put_file(home.home() / ".claude" / "CLAUDE.md", "mine");
  const auto zeta = prompts.save_prompt({std::nullopt, "zeta", "claude", "zeta", "", "Z"});
  const auto beta = prompts.save_prompt({std::nullopt, "beta", "claude", "beta", "", "B"});
  ASSERT_TRUE(zeta.ok() && beta.ok());
  ASSERT_TRUE(prompts.set_enabled("claude", "zeta", true).ok());

  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  kovra_app::projects::ProjectSnapshot snap;
  // One outcome per client: codex needs a switch, gemini is in use already, and opencode names a
  // provider that does not exist. claude is left out on purpose to get the line for a missing
  // choice.
  snap.providers = {{"codex", "p-codex"}, {"gemini", "p-gemini"}, {"opencode", "gone"}, {"cursor", "x"}};
  // The import left docs enabled for Codex, so it is already in line, while claude:nothing names
  // no known server.
  snap.mcp = {"codex:docs", "codex:docs", "claude:nothing"};
  snap.skills = {"claude:" + skill->id, "cursor:" + skill->id};
  snap.prompts = {"claude:beta", "codex:missing"};
  const auto project = kovra_app::projects::ProjectLibrary::standard().save(
      {std::nullopt, "work", work.string(), snap});
  ASSERT_TRUE(project.ok()) << project.error().to_string();

  auto first = ps::apply(project->id, home.steps());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  // The whole list is compared, so there was one switch, and it carried the revision and
  // fingerprint from the view.
  EXPECT_EQ(home.switched, std::vector<std::string>{"p-codex/r1/f1"});
  EXPECT_EQ(home.changed, 1);
  EXPECT_TRUE(has(first->applied, "codex：服务商"));
  EXPECT_TRUE(has(first->skipped, "claude：快照未保存服务商选择"));
  EXPECT_TRUE(has(first->skipped, "gemini：服务商已在使用"));
  EXPECT_TRUE(has(first->errors, "opencode：快照中的服务商已不存在"));
  EXPECT_TRUE(has(first->skipped, "MCP codex:docs：状态已一致"));
  EXPECT_TRUE(has(first->errors, "快照中的 MCP claude:nothing 已不存在"));
  EXPECT_TRUE(has(first->applied, "技能 claude:" + skill->id));
  EXPECT_TRUE(has(first->errors, "快照中的技能 cursor:" + skill->id + " 已不存在或未纳入本地管理"));
  // Zeta off and beta on in one run, in catalogue order.
  EXPECT_TRUE(has(first->applied, "提示词 claude:zeta"));
  EXPECT_TRUE(has(first->applied, "提示词 claude:beta"));
  EXPECT_TRUE(has(first->errors, "快照中的提示词 codex:missing 已不存在"));
  // Beta's text has replaced zeta's in the one file they share.
  EXPECT_EQ(file_or_none(home.home() / ".claude" / "CLAUDE.md"), "B");
  EXPECT_TRUE(fs::exists(home.home() / ".claude" / "skills" / "demo" / "SKILL.md"));

  // The second run changes nothing and says so for every item.
  auto second = ps::apply(project->id, home.steps());
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(home.changed, 2);
  for (const std::string& line : second->applied) EXPECT_NE(line.rfind("codex：", 0), std::string::npos) << line;
  EXPECT_TRUE(has(second->skipped, "技能 claude:" + skill->id + "：状态已一致"));
  // Codex was not selected for this skill and does not have it, and being off as wanted also
  // counts as in line.
  EXPECT_TRUE(has(second->skipped, "技能 codex:" + skill->id + "：状态已一致"));
  EXPECT_TRUE(has(second->skipped, "提示词 claude:zeta：状态已一致"));
  EXPECT_TRUE(has(second->skipped, "提示词 claude:beta：状态已一致"));
  EXPECT_TRUE(has(second->skipped, "MCP codex:docs：状态已一致"));

  // An empty selection disables everything managed.
  const auto cleared = kovra_app::projects::ProjectLibrary::standard().save(
      {project->id, "work", work.string(), kovra_app::projects::ProjectSnapshot{}});
  ASSERT_TRUE(cleared.ok());
  // This snapshot is present but empty, which means that nothing is wanted, so what the first run
  // enabled is now reported as applied by being switched off.
  auto third = ps::apply(project->id, home.steps());
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_TRUE(has(third->applied, "MCP codex:docs"));
  EXPECT_TRUE(has(third->applied, "技能 claude:" + skill->id));
  EXPECT_TRUE(has(third->applied, "提示词 claude:beta"));
  EXPECT_EQ(file_or_none(home.home() / ".claude" / "CLAUDE.md"), "mine");
}

TEST(ProjectSnapshot, WithoutSnapshotNothingRuns) {
  SnapshotHome home;
  const fs::path work = home.root() / "work";
  fs::create_directories(work);
  // Here the project has no snapshot at all. Unlike the empty one above, it must be refused and
  // not read as a wish to disable everything.
  const auto project = kovra_app::projects::ProjectLibrary::standard().save(
      {std::nullopt, "", work.string(), std::nullopt});
  ASSERT_TRUE(project.ok());
  auto r = ps::apply(project->id, home.steps());
  EXPECT_TRUE(kovra_test::refused_with(r, ps::kNoSnapshotMessage));
  // The refusal comes before the provider steps, so not even the change notification is sent.
  EXPECT_EQ(home.changed, 0);
}

}  // namespace
