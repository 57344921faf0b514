// An installation for backup tests: a data directory of its own, a
// file-backed secure store in it, and helpers that put providers, library
// entries and skills there.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/mcp/library.h"
#include "app/mcp/store.h"
#include "app/projects/library.h"
#include "app/prompts/library.h"
#include "app/resource_backup/resource_backup.h"
#include "core/formats/json.h"
#include "core/store/settings.h"
#include "core/store/vault.h"
#include "support/temp_dir.h"

namespace kovra_test::backup {

namespace fs = std::filesystem;
namespace rb = kovra_app::resource_backup;
using kovra_core::json::Json;
using kovra_core::settings::LocalProvider;
using kovra_core::settings::PlatformBinding;
using kovra_core::settings::ProviderGateway;
using kovra_core::settings::Settings;
using kovra_core::vault::Vault;

// At 21 bytes this lies inside the 12 to 1024 byte range that the export accepts.
inline constexpr std::string_view kPassphrase = "correct horse battery";

// The temporary stream is closed at the end of its statement, so the bytes are on disk before
// chmod runs. Setting the mode afterwards makes it exact whatever the umask is, and applies it to
// a file that already existed as well.
inline void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                 static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a path that does not exist gives mode 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  // Since lstat is used, a symbolic link reports its own mode.
  return st.st_mode & 07777;
}

// The names follow from the id: "p1" gives the vault handle "local-provider-key-p1" and the name
// "Relay p1". With bound set to false the platform binding stays empty, which a restore treats as
// a historical entry and skips.
inline LocalProvider provider(std::string id, std::string agent = "codex", bool bound = true) {
  LocalProvider p;
  p.id = id;
  p.agent = std::move(agent);
  p.name = "Relay " + id;
  p.base_url = "https://relay.example.com/v1";
  p.model = "gpt-5";
  if (p.agent == "codex") p.api_format = "openai_responses";
  p.revision = "r1";
  p.masked_key = "sk-…abcd";
  p.vault_handle = "local-provider-key-" + id;
  if (bound) {
    PlatformBinding b;
    b.issuer = Settings::defaults().issuer;
    b.subject = "user-1";
    b.key_id = 7;
    b.line_id = "main";
    p.platform = b;
  }
  return p;
}

// One installation with its own data directory and secure store.
class Install {
 public:
  // The initialisers run in the order the members are declared: the directory, the two environment
  // guards, then the store. The variables must be set before Vault::open runs. With two
  // installations alive, the environment points at the one built last.
  Install()
      : data_guard_("KOVRA_DATA_DIR", (dir_.path() / "data").string()),
        vault_guard_("KOVRA_VAULT_FILE", (dir_.path() / "vault.json").string()),
        vault_(new Vault(Vault::open())) {
    fs::create_directories(data());
    settings = Settings::defaults();
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  const Vault& vault() const { return *vault_; }
  // Guards that point the environment at this installation again.
  void activate() {
    ::setenv("KOVRA_DATA_DIR", data().c_str(), 1);
    ::setenv("KOVRA_VAULT_FILE", (dir_.path() / "vault.json").c_str(), 1);
  }

  // Changes the settings in memory and the secure store; settings.json stays as it is until
  // save_settings is called.
  void add_provider(const LocalProvider& p, std::string_view key) {
    settings.local_providers[p.id] = p;
    ASSERT_TRUE(vault_->set(p.vault_handle, key).ok());
  }
  void save_settings() const { write_file(data() / "settings.json", *kovra_core::json::to_pretty(kovra_core::settings::sort_value(kovra_core::json::write(settings)))); }

  void add_prompt(const std::string& id, const std::string& name) {
    kovra_app::prompts::Store s;
    // An existing store is read first, with a limit of 64 MiB, so repeated calls add up. Without a
    // store the new record starts an empty one.
    if (auto text = rb::read(data() / rb::kPromptStore, 1 << 26); text.ok() && *text) {
      s = *kovra_core::json::read_text<kovra_app::prompts::Store>(**text);
    }
    kovra_app::prompts::Record r;
    r.id = id;
    r.client = "codex";
    r.name = name;
    r.description = "d";
    r.content = "hello";
    // The revision has to match the fields it is built from, here "Hello:d:hello" for a prompt
    // named Hello.
    r.revision = kovra_app::prompts::revision(r.name + ":" + r.description + ":" + r.content);
    s.prompts[kovra_app::prompts::store_key("codex", id)] = r;
    write_file(data() / rb::kPromptStore, *kovra_app::prompts::PromptLibrary::store_bytes(s));
  }

  // Starts from an empty store, so a second call leaves just its own server in the file.
  void add_mcp(const std::string& id) {
    kovra_app::mcp::Store s;
    kovra_app::mcp::ManagedServer m;
    m.id = id;
    m.source = "codex";
    m.spec = Json::object({{"command", "node"}});
    m.targets = {{"codex", true}, {"claude", true}};
    m.revision = kovra_app::mcp::revision(m.spec);
    s.servers[kovra_app::mcp::store_key("codex", id)] = m;
    write_file(data() / rb::kMcpStore, *kovra_app::mcp::McpLibrary::store_bytes(s));
  }

  // An empty name gives the installed folder itself, which lets a test put a stray file beside the
  // skills.
  fs::path skill(const std::string& name) const { return data() / "skill-library" / "installed" / name; }
  // Two files per skill, one of them with execute permission, so that a backup has a mode to carry
  // over.
  void add_skill(const std::string& name) {
    write_file(skill(name) / "SKILL.md", "---\nname: " + name + "\n---\nUse it.\n");
    write_file(skill(name) / "scripts" / "run.sh", "#!/bin/sh\necho hi\n", 0755);
  }

  Settings settings;

 private:
  // Declared ahead of the guards and the store because their paths come from it; it is also
  // destroyed after them.
  TempDir dir_;
  EnvGuard data_guard_;
  EnvGuard vault_guard_;
  std::unique_ptr<Vault> vault_;
};

inline std::string message_of(const kovra_core::KovraError& e) { return e.message(); }

}  // namespace kovra_test::backup
