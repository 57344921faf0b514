// Restore planning: the additive merge of a backup into this installation,
// the rows and warnings the page shows, and the token that ties a preview to
// the restore that follows it.
#include <openssl/evp.h>

#include <memory>

#include "app/resource_backup/resource_backup.h"
#include "core/encoding.h"
#include "core/site/site.h"

namespace kovra_app::resource_backup {
namespace {

namespace encoding = kovra_core::encoding;
namespace json = kovra_core::json;

constexpr std::string_view kMergeWarning =
    "仅合并缺失资源；同标识资源保留本机版本。导入后请按需切换服务商或启用资源。";
constexpr std::string_view kScopeWarning =
    "不包含账户登录、会话历史、客户端原配置与启用恢复记录、技能卸载备份及远程更新来源。项目目录仅恢复登记，不复制文件。";
constexpr std::string_view kMaskedKey = "••••••••";

// Running SHA-256 over the pieces plan() feeds it. The order of the feeds is part of the result,
// so moving one changes the token for the same state.
class TokenHash {
 public:
  TokenHash() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void feed(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Ends the digest, so it is called once, after the last feed().
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &n);
    return encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Replaces only the first "{}" and does not scan the inserted name, so a name that itself contains
// "{}" appears as it stands.
std::string fill(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

Result<std::string> compact(const Json& v) {
  try {
    // The strict handler throws on text that is not UTF-8. The catch turns that into an ordinary
    // error, so the token is not built from altered text.
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
}

// Step 1: the settings file must be what this process loaded, after the
// repair the loader makes in memory.
Result<void> check_settings_file(const fs::path& data_dir, const Settings& settings) {
  const fs::path path = KOVRA_TRY(resolve(data_dir, "settings.json"));
  std::optional<std::string> bytes = KOVRA_TRY(read(path, kMaxStoreFileBytes));
  // With no settings file there is nothing that could differ from the loaded settings, so planning
  // goes on.
  if (!bytes) return {};
  Result<Settings> stored = json::read_text<Settings>(*bytes);
  if (!stored.ok()) return refuse("本机设置格式无效。");
  Settings on_disk = std::move(stored).value();
  const kovra_core::site::SiteConfig site = kovra_core::site::SiteConfig::builtin();
  // Without the same repair here, a file the loader had corrected in memory would look like a
  // change by another process.
  kovra_core::settings::repair_client_id(on_disk, site.issuer, site.client_id);
  if (!(on_disk == settings)) return refuse("本机设置已被其他进程修改，请重新启动后重试。");
  return {};
}

}  // namespace

// Works out the merge without writing anything: new file bytes go to `contents`, API keys to
// `secrets`, and the rows and warnings to `preview`. Local entries win over those of the backup.
// The token takes in the backup's digest, the current settings, the local stores and whether each
// skill name is taken, so a change in one of these after the preview gives another token.
Result<RestorePlan> plan(const fs::path& data_dir, const Settings& settings,
                         const Archive& archive, std::string_view backup_digest) {
  KOVRA_TRY(check_settings_file(data_dir, settings));

  RestorePlan out;
  out.preview.created_at = archive.created_at;
  out.preview.warnings = {std::string(kMergeWarning), std::string(kScopeWarning)};
  out.settings = settings;
  TokenHash token;
  token.feed(backup_digest);
  // Feeds the settings as they are before the merge; `out.settings` changes further down.
  token.feed(KOVRA_TRY(json::to_compact(json::write(settings))));

  // Providers: only those bound to the platform, and only new ones.
  for (const auto& [id, p] : archive.providers) {
    const bool registered = settings.local_providers.contains(id);
    bool add = false;
    // A provider without a platform binding is skipped in either case; the warning appears only
    // when this installation does not have it.
    if (!p.profile.platform) {
      if (!registered) {
        out.preview.warnings.push_back(
            fill("历史第三方配置「{}」未在本机登记，已跳过；新配置仅接受平台绑定。", p.profile.name));
      }
    } else {
      add = !registered;
      if (p.profile.platform->issuer != settings.issuer) {
        out.preview.warnings.push_back(
            fill("「{}」的平台身份不同，恢复后需切换平台并重新绑定；不会自动启用。", p.profile.name));
      }
    }
    out.preview.entries.push_back({"服务商", p.profile.name, add ? "add" : "skip"});
    if (!add) continue;
    LocalProvider profile = p.profile;
    // The archived handle belongs to the installation that made the backup, so a new one is
    // derived from the backup's digest and the provider id. Planning the same backup again gives
    // the same handle, and another backup gives a different one.
    profile.vault_handle =
        std::string(kHandlePrefix) + digest(std::string(backup_digest) + ":" + id);
    profile.masked_key = std::string(kMaskedKey);
    out.secrets.insert_or_assign(profile.vault_handle, SecretString(p.key.view()));
    out.settings.local_providers.insert_or_assign(id, std::move(profile));
  }

  // Gateways: only together with every provider they name, all new.
  for (const auto& [id, g] : archive.gateways) {
    bool add = !settings.provider_gateways.contains(id);
    for (const auto& [client, provider] : g.profiles) {
      // Needs the providers loop to have run. Being in the merged settings but not in the original
      // ones means the provider was added just now. A gateway naming A, newly added, and B,
      // already here, is skipped, because the local B may be a different configuration under the
      // same id.
      if (!out.settings.local_providers.contains(provider) ||
          settings.local_providers.contains(provider)) {
        add = false;
      }
    }
    if (add) out.settings.provider_gateways.insert_or_assign(id, g);
    out.preview.entries.push_back({"统一网关", g.name, add ? "add" : "skip"});
  }

  // Library stores: append the entries this installation lacks.
  struct StoreFile {
    std::string_view file;
    std::string_view member;
    std::size_t limit;
  };
  // The MCP store is limited to 8 MiB, the other two to 64 MiB.
  static constexpr StoreFile kStores[] = {{kMcpStore, "servers", 8388608},
                                          {kPromptStore, "prompts", kMaxStoreFileBytes},
                                          {kProjectStore, "projects", kMaxStoreFileBytes}};
  for (const StoreFile& f : kStores) {
    Json local = KOVRA_TRY(store(data_dir, f.file, f.member));
    token.feed(f.file);
    // Must come before the merge below, which changes `local` in place through `entries`.
    token.feed(KOVRA_TRY(compact(local)));
    const std::string member(f.member);
    if (!local.is_object() || !local.contains(member) || !local[member].is_object()) {
      return refuse("本机资源库结构无效。");
    }
    const Json normal = KOVRA_TRY(normalize(f.file, archive.stores.at(std::string(f.file))));
    if (!normal.is_object() || !normal.contains(member) || !normal[member].is_object()) {
      return refuse("备份资源库结构无效。");
    }
    Json& entries = local[member];
    bool appended = false;
    for (const auto& [key, value] : normal[member].items()) {
      bool foreign = false;
      if (f.file == kProjectStore) {
        const auto path = value.is_object() ? value.find("path") : value.end();
        // Only paths starting with "/" can be registered here: "/home/me/app" is kept, while
        // "C:\work\app" is foreign. An entry with no text path is treated the same way.
        foreign = !value.is_object() || path == value.end() || !path->is_string() ||
                  !path->get_ref<const std::string&>().starts_with("/");
      }
      // Presence is decided by key alone, so a local entry is kept even if the backup holds
      // different content for it.
      const bool present = entries.contains(key);
      const auto name = value.is_object() ? value.find("name") : value.end();
      // An entry without a text name is shown under its key.
      const std::string shown =
          value.is_object() && name != value.end() && name->is_string() ? name->get<std::string>() : key;
      out.preview.entries.push_back({member, shown, foreign || present ? "skip" : "add"});
      if (foreign) out.preview.warnings.push_back("已跳过其他操作系统的项目路径，请在本机重新登记。");
      if (!foreign && !present) {
        entries[key] = value;
        appended = true;
      }
    }
    // A store that gains nothing stays out of `contents`, so the plan holds no rewrite for it.
    if (appended) {
      std::string bytes = KOVRA_TRY(json::to_pretty(local));
      // The limit applies to the merged, indented text. A store and a backup that each fit can
      // still fail together, such as 5 MiB of local servers and 4 MiB of new ones.
      if (bytes.size() > f.limit) return refuse("合并后的资源库超过容量限制。");
      out.contents.insert_or_assign(std::string(f.file), std::move(bytes));
    }
  }

  // Skills: a new folder for each one whose name is not taken, ignoring case.
  const fs::path boundary = KOVRA_TRY(resolve(data_dir, std::string(kInstalledPrefix) + ".boundary"));
  const fs::path installed = boundary.parent_path();
  std::set<std::string> names;
  std::error_code ec;
  // A missing folder sets `ec` and leaves `names` empty, so the skills in the backup count as new.
  // The comma expression drops the status and tests only the error.
  if ((void)fs::status(installed, ec), !ec) {
    fs::directory_iterator it(installed, ec);
    if (ec) return KovraError::io(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return KovraError::io(ec);
      // Takes in entries of any type, because a plain file occupies the name just as a folder
      // does.
      names.insert(portable_key(it->path().filename().string()));
    }
    if (ec) return KovraError::io(ec);
  }
  for (const auto& [name, files] : archive.skills) {
    const bool present = names.contains(portable_key(name));
    out.preview.entries.push_back({"技能", name, present ? "skip" : "add"});
    token.feed(name);
    // The length is given because "\x00" read as a C string would be empty and feed nothing.
    token.feed(present ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
    if (present) continue;
    for (const auto& [path, content] : files) {
      const std::string relative = std::string(kInstalledPrefix) + name + "/" + path;
      // Called only for its checks; the returned path is dropped. It stops the plan if a
      // destination is malformed or passes through a symbolic link.
      KOVRA_TRY(resolve(data_dir, relative));
      if (archive.executable.contains(name + "/" + path)) out.executable.insert(relative);
      std::optional<std::string> bytes = encoding::base64_decode(content);
      if (!bytes) return refuse("技能内容无效。");
      out.contents.insert_or_assign(relative, std::move(*bytes));
    }
  }

  const std::string merged =
      KOVRA_TRY(json::to_pretty(kovra_core::settings::sort_value(json::write(out.settings))));
  // Present in each plan, even when nothing was added.
  out.contents.insert_or_assign("settings.json", merged);
  out.preview.token = token.finish();
  return out;
}

// Reads and decrypts the backup before taking the locks, so a wrong passphrase or slow key
// derivation does not hold up the libraries. Only planning runs under them.
Result<Preview> preview(const fs::path& data_dir, const Settings& settings,
                        const fs::path& backup, std::string_view passphrase) {
  std::optional<std::string> bytes = KOVRA_TRY(read(backup, kMaxFileBytes));
  if (!bytes) return refuse("备份文件不存在。");
  // Must be taken before the next line moves the bytes away. plan() uses it for the token and the
  // new key handles.
  const std::string backup_digest = digest(*bytes);
  const Archive archive = KOVRA_TRY(open(std::move(*bytes), passphrase));
  RestorePlan result = KOVRA_TRY(locked(data_dir, [&]() -> Result<RestorePlan> {
    return plan(data_dir, settings, archive, backup_digest);
  }));
  // Only the preview leaves this function; the rest of the plan, API keys included, is destroyed
  // on return.
  return std::move(result.preview);
}

}  // namespace kovra_app::resource_backup
