#include "desktop/project_snapshot.h"

#include <algorithm>
#include <set>
#include <utility>

#include "app/mcp/library.h"
#include "app/prompts/library.h"
#include "app/skills/library.h"
#include "desktop/mode_commands.h"
#include "desktop/resource_frame.h"

namespace kovra_desktop::project_snapshot {

using kovra_app::projects::ApplyResult;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

constexpr std::string_view kClients[] = {"codex", "claude", "gemini", "opencode"};

template <class T>
Result<T> blocking(std::function<Result<T>()> job) {
  return resource_frame::on_blocking_pool<T>(std::move(job));
}

Result<void> blocking_void(std::function<Result<void>()> job) {
  Result<bool> done = resource_frame::on_blocking_pool<bool>([job = std::move(job)]() -> Result<bool> {
    KOVRA_TRY(job());
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

void providers(const kovra_app::projects::ProjectSnapshot& snapshot,
               const std::vector<lp::ProviderView>& views, const ProviderSteps& steps, ApplyResult& out) {
  for (std::string_view client_view : kClients) {
    const std::string client(client_view);
    const auto wanted = snapshot.providers.find(client);
    if (wanted == snapshot.providers.end()) {
      out.skipped.push_back(client + "：快照未保存服务商选择");
      continue;
    }
    const lp::ProviderView* view = nullptr;
    for (const lp::ProviderView& v : views) {
      if (v.profile.agent == client && v.profile.id == wanted->second) {
        view = &v;
        break;
      }
    }
    if (view == nullptr) {
      out.errors.push_back(client + "：快照中的服务商已不存在");
      continue;
    }
    bool in_use = false;
    if (client == "codex" || client == "claude") {
      Result<lp::modes::View> mode = steps.mode_view(client);
      if (!mode.ok()) {
        out.errors.push_back(client + "：无法确认接入状态：" + mode.error().message());
        continue;
      }
      in_use = mode->status == "active" && mode->default_provider == wanted->second;
    } else {
      in_use = view->status == "active";
    }
    if (in_use) {
      out.skipped.push_back(client + "：服务商已在使用");
      continue;
    }
    Result<void> switched = steps.switch_provider(
        lp::SwitchProvider{view->profile.id, view->profile.revision, view->config_fingerprint});
    if (switched.ok()) {
      out.applied.push_back(client + "：服务商");
    } else {
      out.errors.push_back(client + "：服务商切换失败：" + switched.error().message());
    }
  }
}

Result<void> mcp_servers(const std::set<std::string>& wanted, ApplyResult& out) {
  const kovra_app::mcp::Catalog catalog = KOVRA_TRY(blocking<kovra_app::mcp::Catalog>(
      [] { return kovra_app::mcp::McpLibrary::standard().list(); }));
  std::set<std::string> known;
  std::set<std::string> managed;
  for (const kovra_app::mcp::Server& row : catalog.servers) {
    const std::string key = row.source + ":" + row.id;
    known.insert(key);
    if (!row.managed) continue;
    managed.insert(key);
    const bool want = wanted.contains(key);
    if (want == row.configured) {
      out.skipped.push_back("MCP " + key + "：状态已一致");
      continue;
    }
    Result<void> done = blocking_void([id = row.id, source = row.source, want] {
      return kovra_app::mcp::McpLibrary::standard().set_enabled(id, source, want);
    });
    if (done.ok()) {
      out.applied.push_back("MCP " + key);
    } else {
      out.errors.push_back("MCP " + key + "：" + done.error().message());
    }
  }
  for (const std::string& key : wanted) {
    if (managed.contains(key)) continue;
    if (known.contains(key)) {
      out.skipped.push_back("MCP " + key + "：资源未纳入本地管理，保持现状");
    } else {
      out.errors.push_back("快照中的 MCP " + key + " 已不存在");
    }
  }
  return {};
}

Result<void> skills(const std::set<std::string>& wanted, ApplyResult& out) {
  const kovra_app::skills::Catalog catalog = KOVRA_TRY(blocking<kovra_app::skills::Catalog>(
      [] { return kovra_app::skills::SkillLibrary::standard().list(); }));
  std::set<std::string> known;
  for (const kovra_app::skills::Skill& skill : catalog.managed) {
    for (std::string_view client_view : kClients) {
      const std::string client(client_view);
      const std::string key = client + ":" + skill.id;
      known.insert(key);
      const bool want = wanted.contains(key);
      const auto state = skill.targets.find(client);
      if (state == skill.targets.end()) continue;
      if (state->second == "changed" || state->second == "unmanaged") {
        out.skipped.push_back("技能 " + key + "：客户端副本已变化");
        continue;
      }
      if (want == (state->second == "enabled")) {
        out.skipped.push_back("技能 " + key + "：状态已一致");
        continue;
      }
      Result<void> done = blocking_void([id = skill.id, revision = skill.revision, client, want] {
        return kovra_app::skills::SkillLibrary::standard().toggle(id, revision, client, want);
      });
      if (done.ok()) {
        out.applied.push_back("技能 " + key);
      } else {
        out.errors.push_back("技能 " + key + "：" + done.error().message());
      }
    }
  }
  for (const std::string& key : wanted) {
    if (!known.contains(key)) out.errors.push_back("快照中的技能 " + key + " 已不存在或未纳入本地管理");
  }
  return {};
}

Result<void> prompts(const std::set<std::string>& wanted, ApplyResult& out) {
  const kovra_app::prompts::Catalog catalog = KOVRA_TRY(blocking<kovra_app::prompts::Catalog>(
      [] { return kovra_app::prompts::PromptLibrary::standard().list(); }));
  std::set<std::string> known;
  // Lines keep the catalogue's order; the changes run disables first.
  struct Change {
    std::size_t line;
    std::string client;
    std::string id;
    std::string key;
    bool want;
  };
  std::vector<std::pair<std::string, int>> lines;  // text, 0 skipped / 1 pending change
  std::vector<Change> changes;
  for (const kovra_app::prompts::Prompt& prompt : catalog.prompts) {
    const std::string key = prompt.client + ":" + prompt.id;
    known.insert(key);
    const bool want = wanted.contains(key);
    if (prompt.state == "changed") {
      lines.emplace_back("提示词 " + key + "：目标文件已变化", 0);
      continue;
    }
    if (want == (prompt.state == "enabled")) {
      lines.emplace_back("提示词 " + key + "：状态已一致", 0);
      continue;
    }
    changes.push_back(Change{lines.size(), prompt.client, prompt.id, key, want});
    lines.emplace_back("", 1);
  }
  std::stable_partition(changes.begin(), changes.end(), [](const Change& c) { return !c.want; });
  std::vector<std::pair<bool, std::string>> outcome(lines.size());
  for (const Change& c : changes) {
    Result<void> done = blocking_void([client = c.client, id = c.id, want = c.want] {
      return kovra_app::prompts::PromptLibrary::standard().set_enabled(client, id, want);
    });
    outcome[c.line] = done.ok() ? std::pair{true, "提示词 " + c.key}
                                : std::pair{false, "提示词 " + c.key + "：" + done.error().message()};
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].second == 0) {
      out.skipped.push_back(lines[i].first);
    } else if (outcome[i].first) {
      out.applied.push_back(outcome[i].second);
    } else {
      out.errors.push_back(outcome[i].second);
    }
  }
  for (const std::string& key : wanted) {
    if (!known.contains(key)) out.errors.push_back("快照中的提示词 " + key + " 已不存在");
  }
  return {};
}

}  // namespace

Result<ApplyResult> apply(std::string_view project_id, const ProviderSteps& steps) {
  const kovra_app::projects::Project project = KOVRA_TRY(blocking<kovra_app::projects::Project>(
      [id = std::string(project_id)] { return kovra_app::projects::ProjectLibrary::standard().get(id); }));
  if (!project.snapshot) return KovraError(ErrorCode::ConfigAmbiguous, std::string(kNoSnapshotMessage));
  const kovra_app::projects::ProjectSnapshot& snapshot = *project.snapshot;
  ApplyResult out;
  const std::vector<lp::ProviderView> views = KOVRA_TRY(steps.views());
  providers(snapshot, views, steps, out);
  if (steps.changed) steps.changed();
  KOVRA_TRY(mcp_servers(std::set<std::string>(snapshot.mcp.begin(), snapshot.mcp.end()), out));
  KOVRA_TRY(skills(std::set<std::string>(snapshot.skills.begin(), snapshot.skills.end()), out));
  KOVRA_TRY(prompts(std::set<std::string>(snapshot.prompts.begin(), snapshot.prompts.end()), out));
  return out;
}

ProviderSteps live_provider_steps(std::shared_ptr<kovra_app::state::App> app,
                                  std::shared_ptr<ProxyCommandsHost> host,
                                  std::function<void()> tray_refresh) {
  ProviderSteps steps;
  steps.views = [app] { return lp::list_for_client(*app, std::nullopt); };
  steps.mode_view = [app, host](std::string_view client) { return lp::modes::view(*app, *host->manager, client); };
  steps.switch_provider = [app, host](const lp::SwitchProvider& request) -> kovra_core::Result<void> {
    KOVRA_TRY(switch_profile(*app, *host->manager, request));
    return {};
  };
  steps.changed = [host, tray_refresh = std::move(tray_refresh)] {
    if (tray_refresh) tray_refresh();
    if (host->emit) host->emit(kLocalProvidersChanged, commands::Json(nullptr));
  };
  return steps;
}

}  // namespace kovra_desktop::project_snapshot
