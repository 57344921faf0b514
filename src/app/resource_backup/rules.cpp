// The rules every archive meets on both sides: counts, providers, gateways,
// library stores in their normal form, and skill names and paths that can be
// restored on every desktop system.
#include <algorithm>

#include "app/configuration/local_providers/local_providers.h"
#include "app/mcp/library.h"
#include "app/mcp/store.h"
#include "app/projects/library.h"
#include "app/prompts/library.h"
#include "app/resource_backup/resource_backup.h"
#include "app/skills/portable_names.h"
#include "core/encoding.h"
#include "core/text.h"

namespace kovra_app::resource_backup {
namespace {

namespace json = kovra_core::json;
namespace encoding = kovra_core::encoding;

// An empty string passes, because all_of over no characters is true; a caller that needs a
// non-empty id tests that separately, as normalize_mcp does.
bool identifier(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

// Reads the bytes into the typed store, overwrites the fields that must not come from another
// machine, and writes the result back through the library's own writer before parsing it into a
// tree. Parsing first means a badly shaped store is refused before any field is touched.
Result<Json> normalize_mcp(const std::string& bytes) {
  Result<mcp::Store> parsed = json::read_text<mcp::Store>(bytes);
  if (!parsed.ok()) return refuse("备份中的 MCP 库格式无效。");
  mcp::Store s = std::move(parsed).value();
  if (s.servers.size() > 2000) return refuse("MCP 备份条目过多。");
  static constexpr std::string_view kSources[] = {"codex", "claude", "gemini", "opencode"};
  for (auto& [key, server] : s.servers) {
    // The map key has to equal the key built from the entry's own source and id, so an entry
    // cannot be filed under another entry's name.
    const bool ok = std::find(std::begin(kSources), std::end(kSources), server.source) !=
                        std::end(kSources) &&
                    !server.id.empty() && server.id.size() <= 80 && identifier(server.id) &&
                    key == mcp::store_key(server.source, server.id) && server.spec.is_object();
    if (!ok) return refuse("备份中的 MCP 标识或配置无效。");
    // Whatever targets the archive carried are replaced by a single entry for the server's own
    // source, set to false.
    server.targets = {{server.source, false}};
    // Computed again from the spec instead of being taken from the archive, so revision and spec
    // agree.
    server.revision = mcp::revision(server.spec);
    // The cut of a disable describes one machine's file only.
    server.disabled.reset();
  }
  const std::string text = KOVRA_TRY(mcp::McpLibrary::store_bytes(s));
  Result<json::Doc> doc = json::parse(text);
  if (!doc.ok()) return KovraError::from_json(doc.error().message());
  return std::move(doc).value().take();
}

}  // namespace

std::string portable_key(std::string_view text) { return skills::portable_key(text); }

bool safe_skill_file(std::string_view path) { return skills::portable_file(path); }

bool skill_name(std::string_view name) { return skills::portable_skill_name(name); }

// Dispatches on the store name and returns the normal form, or the error of the library concerned.
// Each branch starts from the same compact text.
Result<Json> normalize(std::string_view name, const Json& value) {
  std::string bytes;
  try {
    // The strict handler throws on invalid UTF-8 where the others would replace or drop bytes; the
    // catch below turns that into an ordinary error.
    bytes = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return KovraError::from_json(e);
  }
  if (name == kProjectStore) return projects::portable::normalize(bytes);
  if (name == kPromptStore) return prompts::portable::normalize(bytes);
  if (name == kMcpStore) return normalize_mcp(bytes);
  return refuse("未知资源库。");
}

// Providers are checked before gateways, which refer to them, and the costly decoding of skill
// contents comes last. The first broken rule ends the check.
Result<void> validate(const Archive& a, std::size_t skill_limit) {
  // Exactly three stores here, together with the lookup of three names further down, rules out a
  // store with an unknown name.
  if (a.version != 1 || a.stores.size() != 3 || a.skills.size() > 1000 || a.gateways.size() > 1000 ||
      a.providers.size() > 2000) {
    return refuse("备份版本或资源数量无效。");
  }
  for (const auto& [id, p] : a.providers) {
    const std::string_view key = p.key.view();
    const bool ok = id == p.profile.id && !id.empty() && id.size() <= 150 && identifier(id) &&
                    !kovra_core::text::trim(key).empty() && key.size() <= 8192 &&
                    !kovra_core::text::has_control(key);
    if (!ok) return refuse("备份服务商或密钥格式无效。");
    configuration::local_providers::SaveProvider request;
    // An empty format is the client's own protocol, which the check knows
    // as "no format asked for".
    if (!p.profile.api_format.empty()) request.api_format = p.profile.api_format;
    request.agent = p.profile.agent;
    request.name = p.profile.name;
    request.base_url = p.profile.base_url;
    request.model = p.profile.model;
    Result<std::string> checked = configuration::local_providers::validate(request);
    if (!checked.ok()) return std::move(checked).error();
  }
  for (const auto& [id, g] : a.gateways) {
    bool ok = id == g.id && id.size() <= 150 && identifier(id) && !g.name.empty() &&
              g.name.size() <= 80 && !g.profiles.empty() && g.profiles.size() <= 4;
    // Each turn assigns ok afresh, so without the break a later good reference would hide an
    // earlier bad one.
    for (const auto& [client, provider] : g.profiles) {
      if (!ok) break;
      auto it = a.providers.find(provider);
      ok = it != a.providers.end() && it->second.profile.agent == client;
    }
    if (!ok) return refuse("备份统一网关引用无效。");
  }
  // The normal form is thrown away: this only proves that each store can be normalized, and the
  // archive keeps its own values.
  for (std::string_view name : {kMcpStore, kPromptStore, kProjectStore}) {
    auto it = a.stores.find(std::string(name));
    if (it == a.stores.end()) return refuse("备份缺少资源库。");
    KOVRA_TRY(normalize(name, it->second));
  }
  for (const std::string& entry : a.executable) {
    // Split at the first slash, since the path may hold more: "demo/bin/run.sh" is file
    // "bin/run.sh" of skill "demo".
    const std::size_t slash = entry.find('/');
    if (slash == std::string::npos) return refuse("技能执行权限记录无效。");
    auto skill = a.skills.find(entry.substr(0, slash));
    if (skill == a.skills.end() || !skill->second.contains(entry.substr(slash + 1))) {
      return refuse("技能执行权限指向不存在的文件。");
    }
  }
  std::set<std::string> names;
  std::uint64_t total = 0;
  std::size_t file_count = 0;
  for (const auto& [name, files] : a.skills) {
    // Two map keys can differ and still share a portable key, so uniqueness is tested on that key.
    if (!names.insert(portable_key(name)).second || !skill_name(name) ||
        !files.contains("SKILL.md") || files.size() > 1000) {
      return refuse("备份技能目录或说明无效。");
    }
    std::set<std::string> paths;
    std::uint64_t skill_total = 0;
    for (const auto& [path, content] : files) {
      if (!safe_skill_file(path) || !paths.insert(portable_key(path)).second) {
        return refuse("备份技能路径无效或存在大小写冲突。");
      }
      std::optional<std::string> decoded = encoding::base64_decode(content);
      if (!decoded) return refuse("备份技能内容编码无效。");
      if (path == "SKILL.md" && (decoded->size() > 524288 || !encoding::is_valid_utf8(*decoded))) {
        return refuse("技能说明必须是 512 KiB 以内的 UTF-8 文本。");
      }
      total += decoded->size();
      skill_total += decoded->size();
      ++file_count;
      kovra_core::wipe(*decoded);
      // Tested after each file, so decoding stops at the file that crosses a limit. The total and
      // the file count run over all skills, skill_total over one.
      if (total > kMaxStoreFileBytes || skill_total > skill_limit || file_count > 10000) {
        return refuse("备份技能内容超出容量限制。");
      }
    }
    for (const std::string& path : paths) {
      // Walks up the parents: "a/b/c.txt" looks for a file "a/b", then "a". The test slash > 0
      // matters because 0 - 1 would wrap to npos and start the search from the end again.
      for (std::size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
           slash = path.rfind('/', slash - 1)) {
        if (paths.contains(path.substr(0, slash))) return refuse("技能文件与目录发生冲突。");
      }
    }
  }
  return {};
}

}  // namespace kovra_app::resource_backup
