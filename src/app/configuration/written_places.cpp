#include "app/configuration/written_places.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "agents/additional_clients/antigravity.h"
#include "agents/additional_clients/claude_desktop.h"
#include "agents/additional_clients/workbuddy.h"
#include "agents/manifest.h"
#include "agents/path_setup.h"
#include "app/community_clients.h"
#include "app/configuration/local_providers/community.h"
#include "app/tool_roots.h"
#include "app/transactions/client_lock.h"
#include "core/paths.h"

namespace kovra_app::configuration {

namespace fs = std::filesystem;

namespace {

class Places {
 public:
  void folder(const fs::path& f, int depth = 0) {
    if (f.empty() || !f.is_absolute()) return;
    const fs::path clean = f.lexically_normal();
    auto it = std::find_if(out_.begin(), out_.end(), [&](const WrittenPlace& p) { return p.folder == clean; });
    if (it == out_.end()) {
      out_.push_back({clean, depth});
    } else {
      it->depth = std::max(it->depth, depth);
    }
  }
  void file(const fs::path& f) { folder(f.parent_path()); }
  template <typename T>
  void file(const kovra_core::Result<T>& f) {
    if (f.ok()) file(fs::path(*f));
  }
  std::vector<WrittenPlace> take() { return std::move(out_); }

 private:
  std::vector<WrittenPlace> out_;
};

}  // namespace

std::vector<WrittenPlace> written_places(const kovra_core::vault::Vault& vault) {
  namespace paths = kovra_core::paths;
  namespace clients = kovra_agents::additional_clients;
  Places at;
  // Codex's and Claude Code's files, the copies kept beside them and the
  // instruction files of the prompt library; one level down, what the
  // resource libraries write.
  at.folder(paths::codex_home(), 1);
  at.folder(paths::claude_dir(), 1);
  // The MCP servers' file: in the home folder unless CLAUDE_CONFIG_DIR is set.
  at.file(tool_roots::claude_file());
  // Gemini CLI's settings and .env, the launcher in the product's bin folder.
  at.folder(paths::gemini_dir());
  at.folder(paths::kovra_bin_dir());
  // OpenCode's file (OPENCODE_CONFIG may put it anywhere) and its folder.
  at.file(paths::opencode_config_path());
  at.folder(tool_roots::opencode_dir());
  // The shell profiles a PATH line goes to.
  const auto manifest = kovra_agents::manifest::Manifest::load();
  const kovra_agents::manifest::Manifest none;
  for (const fs::path& p : kovra_agents::path_setup::profile_files(manifest.ok() ? *manifest : none)) at.file(p);
  // The additional clients' files.
  if (auto desktop = clients::desktop_paths(); desktop.ok()) {
    for (const fs::path& p : *desktop) at.file(p);
  }
  at.file(clients::antigravity::config_path());
  at.folder(clients::workbuddy::directory());
  if (auto resolved = clients::workbuddy::resolved_directory(clients::workbuddy::directory()); resolved.ok()) {
    at.folder(*resolved);
  }
  // The community clients' files and the shared folder of their locks.
  for (std::string_view client : community_clients::clients()) {
    auto files = local_providers::community::target(client);
    if (!files.ok()) continue;
    for (const std::string& file : *files) at.file(fs::path(file));
  }
  at.folder(paths::home_dir() / secure_client_transaction::kLockFolder);
  // The data folder: settings, manifest, stores, recovery points and copies.
  at.folder(paths::app_data_dir(), 4);
  // A secure-store file kept outside the data folder.
  if (vault.backend() == kovra_core::vault::Vault::Backend::File) at.file(vault.file_path());
  return at.take();
}

}  // namespace kovra_app::configuration
