#include "desktop/kept_copies.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "agents/ownership.h"
#include "app/configuration/local_providers/local_providers.h"
#include "app/configuration/local_providers/modes.h"
#include "app/configuration/plan.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/recovery.h"
#include "app/local_proxy/manager.h"
#include "app/written_keys.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/formats/json.h"
#include "core/paths.h"

namespace kovra_desktop::agents {

namespace fs = std::filesystem;
namespace cfg = kovra_app::configuration;
using kovra_app::state::App;
using kovra_core::Result;
using kovra_core::json::Json;

namespace {

// Shorter texts are no key of ours and could stand for anything.
constexpr std::size_t kShortestKey = kovra_app::written_keys::kShortestKey;
// Larger files are no copy of a tool's configuration.
constexpr std::uintmax_t kLargestCopy = 64u << 20;

void add_key(std::vector<std::string>& keys, std::string key) {
  if (key.size() < kShortestKey || key.find('\n') != std::string::npos) return;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
}

// A copy as it was read: its text, or why it could not be (a link, not a
// regular file, too large, unreadable); nothing when it is not there.
struct Read {
  std::optional<std::string> text;
  bool unreadable = false;
};
Read read_copy(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) return {};
  if (fs::is_directory(st)) return {};
  if (!fs::is_regular_file(st)) return {std::nullopt, true};
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kLargestCopy) return {std::nullopt, true};
  auto read = kovra_core::atomic::read_optional(path);
  if (!read.ok()) return {std::nullopt, true};
  if (!*read) return {};
  return {std::move(**read), false};
}

std::optional<std::string> read_regular(const fs::path& path) {
  return read_copy(path).text;
}

// The bearer tokens of this system's provider tables in `text`, as keys.
void codex_tokens(std::string_view text, const std::vector<std::string>& providers,
                  std::vector<std::string>& keys) {
  for (std::string& token : kovra_agents::ownership::bearer_tokens(text, providers)) add_key(keys, std::move(token));
}

// A key stands in a file as a whole value: a quoted string, the value of an
// assignment, a header's token. Where it is only part of a longer word (a
// local provider's key "lmstudio" in a model name "lmstudio-community/…" or a
// table name "model_providers.lmstudio") it is not ours to take out.
using kovra_agents::ownership::find_whole;

bool contains(const std::vector<fs::path>& list, const fs::path& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// One copy to look at, whether it is spared, and the files it is a copy of
// (none known: any of the tools' files).
struct Copy {
  fs::path path;
  bool spared = false;
  std::vector<fs::path> of;
};

std::vector<Copy> rolling_copies(const CopyScope& scope) {
  std::vector<Copy> out;
  for (const fs::path& file : scope.tool_files) {
    for (fs::path& copy : kovra_core::backup::rolling_copies(file)) {
      out.push_back({std::move(copy), contains(scope.spared_files, file), {file}});
    }
  }
  return out;
}

void point_files(const fs::path& folder, bool spared, const std::vector<fs::path>& of,
                 std::vector<Copy>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == "ledger.json") continue;
    out.push_back({it->path(), spared, of});
  }
}

std::vector<Copy> point_copies(const CopyScope& scope) {
  std::vector<Copy> out;
  for (const fs::path& folder : scope.folders) point_files(folder, false, {}, out);
  if (!scope.points) return out;
  for (const fs::path& op : cfg::subfolders(kovra_core::paths::backups_dir() / "configuration")) {
    for (const fs::path& point : cfg::subfolders(op)) {
      std::error_code ec;
      // Still the way back of a write start-up could not settle.
      const bool marked =
          fs::exists(fs::symlink_status(point / std::string(cfg::kInProgressName), ec)) &&
          !cfg::point_settled(point);
      // The points of the tools whose files are known by name; any other
      // point may be a copy of any of them.
      const std::string tool = point.filename().string();
      const std::vector<fs::path> files =
          tool == "codex" || tool == "claude" || tool == "gemini" ? cfg::target_paths(tool) : std::vector<fs::path>{};
      const bool spared =
          std::any_of(scope.spared_files.begin(), scope.spared_files.end(), [&](const fs::path& f) {
            return contains(files, f);
          });
      point_files(point, marked || spared, files, out);
    }
  }
  for (const fs::path& point : cfg::subfolders(cfg::local_providers::modes::recovery_root())) {
    point_files(point, false, {}, out);
  }
  return out;
}

// Gives the record of `copy` in its folder's ledger the digest `sha256`;
// nothing to do when no readable ledger names it.
Result<void> record_digest(const fs::path& copy, const std::string& sha256) {
  const fs::path ledger = copy.parent_path() / "ledger.json";
  const std::optional<std::string> text = read_regular(ledger);
  if (!text) return kovra_core::ok();
  auto doc = kovra_core::json::parse(*text);
  if (!doc.ok() || !doc->value().is_object()) return kovra_core::ok();
  Json root = std::move(*doc).take();
  auto files = root.find("files");
  if (files == root.end() || !files->is_array()) return kovra_core::ok();
  bool changed = false;
  for (Json& record : *files) {
    if (!record.is_object() || !record.contains("backup") || !record["backup"].is_string())
      continue;
    if (fs::path(record["backup"].get<std::string>()) != copy) continue;
    record["sha256"] = sha256;
    changed = true;
  }
  if (!changed) return kovra_core::ok();
  const std::string out = KOVRA_TRY(kovra_core::json::to_pretty(root));
  return kovra_core::atomic::write_atomic(ledger, out, /*private_file=*/true);
}

// Gives the manifest's records of the cleaned copies their new digests.
Result<void> record_manifest_digests(const std::vector<std::pair<fs::path, std::string>>& cleaned) {
  if (cleaned.empty()) return kovra_core::ok();
  namespace manifest = kovra_agents::manifest;
  manifest::Manifest m = KOVRA_TRY(manifest::Manifest::load());
  bool changed = false;
  for (auto& [id, entry] : m.files) {
    for (auto* record : {&entry.pinned_original, &entry.last_backup}) {
      if (!*record) continue;
      for (const auto& [copy, sha256] : cleaned) {
        if (fs::path((*record)->backup) == copy && (*record)->sha256 != sha256) {
          (*record)->sha256 = sha256;
          changed = true;
        }
      }
    }
  }
  if (!changed) return kovra_core::ok();
  return m.save();
}

}  // namespace

KeysPutInFiles keys_put_in_files(App& app) {
  KeysPutInFiles out;
  if (auto written = kovra_app::written_keys::recall(*app.vault); written.ok()) {
    for (std::string& key : written->keys) add_key(out.keys, std::move(key));
    out.urls = std::move(written->urls);
  }
  if (auto token = app.vault->get(kovra_app::local_proxy::kAccessTokenEntry);
      token.ok() && *token) {
    add_key(out.keys, std::string((*token)->view()));
  }
  std::vector<std::string> ids;
  if (auto configured = app.configured_codex_provider_id(); configured.ok())
    ids.push_back(*configured);
  ids.push_back(app.site.read()->codex_provider_id);
  ids.push_back(kovra_core::site::SiteConfig::builtin().codex_provider_id);
  ids.emplace_back(cfg::local_providers::kCodexProviderId);
  for (std::string& id : ids) {
    if (!id.empty() && std::find(out.codex_providers.begin(), out.codex_providers.end(), id) ==
                           out.codex_providers.end()) {
      out.codex_providers.push_back(std::move(id));
    }
  }
  // What the manifest records as written is this application's; a token
  // in config.toml is only when the file is such a text.
  if (auto m = kovra_agents::manifest::Manifest::load(); m.ok()) {
    out.written_digests = kovra_agents::ownership::written_digests(*m);
  }
  if (auto live = read_regular(kovra_core::paths::codex_config_path());
      live && kovra_agents::ownership::written_by_us(*live, out.written_digests)) {
    codex_tokens(*live, out.codex_providers, out.keys);
  }
  return out;
}

CopyScope kept_copy_scope(bool codex_spared) {
  CopyScope scope;
  // Gemini CLI keeps no copies beside its files, but what they hold now is
  // the user's too.
  for (std::string_view tool : {"codex", "claude", "gemini"}) {
    for (fs::path& p : cfg::target_paths(tool)) scope.tool_files.push_back(std::move(p));
  }
  if (codex_spared) scope.spared_files = cfg::target_paths("codex");
  return scope;
}

CopyScope tool_copy_scope(std::string_view tool) {
  CopyScope scope;
  scope.tool_files = cfg::target_paths(tool);
  scope.points = false;
  return scope;
}

std::vector<fs::path> clean_tool_copies(App& app, std::string_view tool) {
  return clean_kept_copies(keys_put_in_files(app), tool_copy_scope(tool)).left;
}

std::vector<fs::path> clean_kept_edits(App& app, std::string_view tool, const fs::path& folder) {
  CopyScope scope;
  scope.tool_files = cfg::target_paths(tool);
  scope.points = false;
  scope.folders = {folder};
  return clean_kept_copies(keys_put_in_files(app), scope).left;
}

bool holds_key_of_ours(App& app, std::string_view text, const fs::path& file) {
  std::vector<std::string> users;
  if (auto pinned = read_regular(kovra_core::backup::pinned_copy_path(file)))
    users.push_back(std::move(*pinned));
  const std::vector<std::string> ours =
      kovra_agents::ownership::keys_of_ours(keys_put_in_files(app).keys, users);
  return std::any_of(ours.begin(), ours.end(), [&](const std::string& key) {
    return find_whole(text, key) != std::string_view::npos;
  });
}

void clean_disconnected_tools_at_start(App& app) {
  std::vector<std::string_view> tools;
  {
    auto settings = app.settings.read();
    for (const auto& [tool, key] :
         {std::pair{"codex", "codex"}, std::pair{"claude", "claude_code"}}) {
      if (!settings->agents.contains(key) && !settings->connection_modes.contains(tool))
        tools.push_back(tool);
    }
  }
  // Most starts find no copy at all: nothing to read then, the secure store
  // included.
  std::erase_if(tools, [](std::string_view tool) {
    for (const fs::path& file : cfg::target_paths(tool)) {
      std::error_code ec;
      if (!kovra_core::backup::rolling_copies(file).empty() ||
          fs::exists(fs::symlink_status(kovra_core::backup::pinned_copy_path(file), ec))) {
        return false;
      }
    }
    return true;
  });
  if (tools.empty()) return;
  auto held = app.config_lock.lock();
  const KeysPutInFiles keys = keys_put_in_files(app);
  if (keys.keys.empty()) return;
  for (std::string_view tool : tools) (void)clean_kept_copies(keys, tool_copy_scope(tool));
}

CleanedCopies clean_kept_copies(const KeysPutInFiles& known, const CopyScope& scope) {
  std::vector<Copy> copies = rolling_copies(scope);
  for (Copy& c : point_copies(scope)) copies.push_back(std::move(c));

  // The keys: those known, and the tokens of our provider tables in the
  // copies themselves (a key replaced since is no longer known otherwise).
  std::vector<std::string> keys = known.keys;
  std::vector<std::pair<Copy, std::string>> read;
  // A copy that cannot be read may hold a key as well as any other: it is
  // named as left, unless it is spared.
  CleanedCopies out;
  for (Copy& c : copies) {
    Read got = read_copy(c.path);
    if (got.unreadable && !c.spared) out.left.push_back(c.path);
    if (!got.text) continue;
    codex_tokens(*got.text, known.codex_providers, keys);
    read.emplace_back(std::move(c), std::move(*got.text));
  }
  // The user's own: what the tools' files put back hold now, unless this
  // application recorded writing exactly that text, and what they held
  // before its first write to them (the pinned copies), whatever that says:
  // a relay setup the user made by hand, with a key of the account, even the
  // key this application then wrote, stays theirs and is never cleaned from
  // the copies of that file. In the copies of another file a key this
  // application put there is its own, wherever else the user has it.
  std::vector<std::pair<fs::path, std::string>> own;
  std::set<fs::path> looked_at;
  const auto add_own = [&](const fs::path& file) {
    if (!looked_at.insert(file).second) return;
    if (!contains(scope.spared_files, file)) {
      if (auto text = read_regular(file);
          text && !kovra_agents::ownership::written_by_us(*text, known.written_digests))
        own.emplace_back(file, std::move(*text));
    }
    if (auto text = read_regular(kovra_core::backup::pinned_copy_path(file)))
      own.emplace_back(file, std::move(*text));
  };
  for (const fs::path& file : scope.tool_files) add_own(file);
  for (const auto& [copy, text] : read) {
    for (const fs::path& file : copy.of) add_own(file);
  }
  // The keys of ours in a copy of `of` (of any file when none is known),
  // worked out once for each such set of files.
  std::map<std::vector<fs::path>, std::vector<std::string>> ours_by_files;
  const auto ours_in = [&](const std::vector<fs::path>& of) -> const std::vector<std::string>& {
    auto found = ours_by_files.find(of);
    if (found != ours_by_files.end()) return found->second;
    std::vector<std::string> users;
    for (const auto& [file, text] : own) {
      if (of.empty() || contains(of, file)) users.push_back(text);
    }
    std::vector<std::string> ours = kovra_agents::ownership::keys_of_ours(keys, users);
    return ours_by_files.emplace(of, std::move(ours)).first->second;
  };

  std::vector<std::pair<fs::path, std::string>> digests;
  for (auto& [copy, text] : read) {
    std::string cleaned = text;
    for (const std::string& key : ours_in(copy.of)) {
      for (std::size_t at = find_whole(cleaned, key); at != std::string_view::npos;
           at = find_whole(cleaned, key, at)) {
        cleaned.erase(at, key.size());
      }
    }
    if (cleaned == text) continue;
    if (copy.spared) {
      out.spared.push_back(copy.path);
      continue;
    }
    // Written back with the mode a copy has; the record follows the copy.
    const std::string sha256 = kovra_core::backup::sha256_hex(cleaned);
    Result<void> written =
        kovra_core::atomic::write_atomic(copy.path, cleaned, /*private_file=*/true);
    if (written.ok()) written = record_digest(copy.path, sha256);
    if (written.ok()) digests.emplace_back(copy.path, sha256);
    (written.ok() ? out.cleaned : out.left).push_back(copy.path);
  }
  // A manifest that cannot be written keeps the old digests: a restore from
  // such a copy then refuses on its digest instead of writing it back.
  (void)record_manifest_digests(digests);
  return out;
}

}  // namespace kovra_desktop::agents
