#include "agents/additional_clients/community_catalog.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <vector>

#include "agents/additional_clients/client_json.h"
#include "core/encoding.h"
#include "core/formats/jsonc.h"
#include "core/formats/yaml.h"
#include "core/net/url.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_agents::additional_clients::community_catalog {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::json::Json;

namespace {

constexpr std::string_view kUnsupported = "不支持此客户端。";

enum class Kind { Json, Yaml };

bool is_json_client(std::string_view client) { return client == "pi" || client == "openclaw"; }

// The variable's raw bytes, when set.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_utf8(const char* name) {
  auto v = env(name);
  if (v && !kovra_core::encoding::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool profile_chars(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  if (!lower_or_digit(name.front()) || name.back() == '.') return false;
  for (char c : name) {
    if (!lower_or_digit(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool reserved_device(std::string_view name) {
  std::string stem = kovra_core::text::ascii_lower(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

Result<fs::path> omp_agent_directory(const fs::path& home) {
  std::string profile;
  if (auto v = env_utf8("OMP_PROFILE")) {
    profile = *v;
  } else if (auto p = env_utf8("PI_PROFILE")) {
    profile = *p;
  }
  profile = std::string(kovra_core::text::trim(profile));
  fs::path root = home / ".omp";
  if (auto dir = env_utf8("PI_CONFIG_DIR"); dir && !dir->empty()) {
    std::string_view rel = *dir;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    root = home / fs::path(std::string(rel));
  }
  if (!profile.empty() && profile != "default") {
    if (!profile_chars(profile) || reserved_device(profile)) return refusal("Oh My Pi 配置名称无效。");
    return root / "profiles" / profile / "agent";
  }
  const auto agent_dir = env("PI_CODING_AGENT_DIR");
  if (!agent_dir || agent_dir->empty()) return root / "agent";
  if (auto p = env_utf8("PI_PROFILE")) {
    const std::string named(kovra_core::text::trim(*p));
    if (named != "default" && profile_chars(named) && fs::path(*agent_dir) == root / "profiles" / named / "agent") {
      return root / "agent";
    }
  }
  return fs::path(*agent_dir);
}

Result<fs::path> file_path(std::string_view client) {
  const fs::path home = kovra_core::paths::home_dir();
  if (client == "pi") {
    auto dir = env("PI_CODING_AGENT_DIR");
    return (dir && !dir->empty() ? fs::path(*dir) : home / ".pi" / "agent") / "models.json";
  }
  if (client == "omp") {
    const fs::path agent = KOVRA_TRY(omp_agent_directory(home));
    if (present(agent / "models.yml")) return agent / "models.yml";
    if (present(agent / "models.yaml")) return agent / "models.yaml";
    if (present(agent / "models.json")) return refusal("Oh My Pi 尚未迁移旧模型文件，请先在客户端完成迁移。");
    return agent / "models.yml";
  }
  if (client == "hermes") {
    auto dir = env("HERMES_HOME");
    const bool set = dir && !kovra_core::text::is_blank(kovra_core::encoding::utf8_lossy(*dir));
    return (set ? fs::path(*dir) : home / ".hermes") / "config.yaml";
  }
  if (client == "openclaw") return home / ".openclaw" / "openclaw.json";
  return refusal(kUnsupported);
}

// The `api` member (pi, omp, openclaw) or `api_mode` (hermes) of a format.
std::optional<std::string_view> mapped_format(bool hermes, std::string_view format) {
  static constexpr std::array<std::array<std::string_view, 3>, 4> table = {{
      {"anthropic", "anthropic-messages", "anthropic_messages"},
      {"openai_chat", "openai-completions", "chat_completions"},
      {"gemini_native", "google-generative-ai", ""},
      {"openai_responses", "openai-responses", "codex_responses"},
  }};
  for (const auto& row : table) {
    if (row[0] != format) continue;
    const std::string_view out = hermes ? row[2] : row[1];
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool usable_key_or_model(std::string_view s) {
  return !kovra_core::text::is_blank(s) && !kovra_core::text::has_control(s);
}

Json models_list(std::string_view model) {
  Json one = Json::object();
  one["id"] = std::string(model);
  one["name"] = std::string(model);
  return Json::array({one});
}

// The JSON-client entry: members set in their order, others kept.
void fill_entry(Json& entry, const std::string& base, std::string_view key, std::string_view api,
                std::string_view model) {
  entry["baseUrl"] = base;
  entry["apiKey"] = std::string(key);
  entry["api"] = std::string(api);
  entry["models"] = models_list(model);
}

bool empty_object(const Json& v) { return v.is_object() && v.empty(); }

// ---- YAML ----------------------------------------------------------------

Result<Json> yaml_tree(std::string_view text, std::string_view refusal_text) {
  if (kovra_core::text::is_blank(text)) return Json::object();
  auto parsed = kovra_core::yaml::read_json(text);
  if (!parsed.ok()) return refusal(refusal_text);
  Json tree = std::move(parsed).value();
  if (tree.is_null()) return Json::object();
  if (!tree.is_object()) return refusal(refusal_text);
  return tree;
}

// A string value as a double-quoted scalar (JSON's escapes are YAML's);
// keys stay plain where that reads back the same.
void emit(std::string& out, const Json& v, std::size_t indent, bool inline_first) {
  const std::string pad(indent, ' ');
  bool first = true;
  auto lead = [&] {
    if (!(first && inline_first)) out += pad;
    first = false;
  };
  auto scalar = [](const Json& s) {
    if (s.is_string()) return s.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (s.is_object() && s.empty()) return std::string("{}");
    if (s.is_array() && s.empty()) return std::string("[]");
    return s.dump();
  };
  auto nested = [](const Json& s) { return (s.is_object() || s.is_array()) && !s.empty(); };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      lead();
      out += kovra_core::yaml::quote_string(it.key());
      if (nested(it.value())) {
        out += ":\n";
        emit(out, it.value(), indent + 2, false);
      } else {
        out += ": " + scalar(it.value()) + "\n";
      }
    }
  } else {
    for (const Json& e : v) {
      lead();
      if (nested(e)) {
        out += "- ";
        emit(out, e, indent + 2, true);
      } else {
        out += "- " + scalar(e) + "\n";
      }
    }
  }
}

std::string block_text(std::string_view key, const Json& value) {
  Json one = Json::object();
  one[std::string(key)] = value;
  std::string out;
  emit(out, one, 0, false);
  return out;
}

struct Block {
  bool found = false;
  std::size_t start = 0;
  std::size_t end = 0;
};

// Finds the top-level block of `key`. `check_inline`: refuse a value or a
// comment on the key's own line.
Result<Block> find_block(std::string_view text, std::string_view key, bool check_inline, std::string_view refusal_text) {
  Block block;
  bool ended = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at);
    const bool skipped = line.empty() || kovra_core::text::is_ascii_space(line.front()) || line.front() == '#' ||
                         line.front() == '-' || kovra_core::text::is_blank(line);
    if (!skipped) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && line.substr(0, colon) == key) {
        if (block.found) return refusal(refusal_text);
        if (check_inline && !kovra_core::text::is_blank(line.substr(colon + 1))) return refusal(refusal_text);
        block.found = true;
        block.start = at;
      } else if (block.found && !ended) {
        block.end = at;
        ended = true;
      }
    }
    at = next;
  }
  if (block.found && !ended) block.end = text.size();
  return block;
}

bool unsafe_block(std::string_view block) {
  return block.find_first_of("#&*!{}") != std::string_view::npos;
}

// Sets the named members of the mapping at `at` to the entry's values; a
// member that already holds its value is left as it is written.
Result<void> set_members(kovra_core::yaml::Document& doc, const kovra_core::yaml::Path& at, const Json& entry,
                         std::initializer_list<const char*> members) {
  for (const char* m : members) {
    kovra_core::yaml::Path to = at;
    to.emplace_back(std::string(m));
    if (const kovra_core::yaml::Node* now = doc.at(to)) {
      auto value = kovra_core::yaml::to_json(now);
      if (value.ok() && kovra_core::yaml::same_value(*value, entry[m])) continue;
    }
    KOVRA_TRY(doc.set(at, m, entry[m]));
  }
  return kovra_core::ok();
}

// The planned change of the block already in the text, made through the
// YAML editor so that the user's own entries keep their bytes: written anew
// from the tree, a YAML 1.1 reader would read them otherwise (`no` quoted as
// a string, `010` and `1:30` as decimals).
using BlockEdit = std::function<Result<void>(kovra_core::yaml::Document&)>;

Result<std::string> edit_block(std::string_view text, std::string_view key, const Json& value, const BlockEdit& edit,
                               std::string_view refusal_text) {
  const Block block = KOVRA_TRY(find_block(text, key, true, refusal_text));
  if (!block.found) {
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    return out + block_text(key, value);
  }
  if (unsafe_block(text.substr(block.start, block.end - block.start))) return refusal(refusal_text);
  auto doc = kovra_core::yaml::Document::parse(text);
  if (!doc.ok() || !edit(*doc).ok()) return refusal(refusal_text);
  return doc->text();
}

Result<std::string> plan_yaml(std::string_view client, std::string_view text, const std::string& base,
                              std::string_view key, std::string_view model, std::string_view api_format,
                              bool replace) {
  if (text.find('\t') != std::string_view::npos) return refusal(kYamlRefusal);
  {
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t nl = text.find('\n', at);
      const std::string_view line = kovra_core::text::trim(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
      if (line == "---" || line == "...") return refusal(kYamlRefusal);
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  Json tree = KOVRA_TRY(yaml_tree(text, kYamlRefusal));
  std::string_view root_key;
  BlockEdit edit;
  if (client == "omp") {
    root_key = "providers";
    const auto api = mapped_format(false, api_format);
    if (!api) return refusal("客户端协议格式不支持。");
    if (!tree.contains("providers")) tree["providers"] = Json::object();
    Json& providers = tree["providers"];
    if (!providers.is_object()) return refusal(kYamlRefusal);
    Json entry = Json::object();
    if (const Json* existing = member(providers, kProviderName)) {
      if (!replace) return refusal("客户端中已有同名供应商，已保留原配置。");
      if (!existing->is_object()) return refusal(kYamlRefusal);
      entry = *existing;
    }
    if (const Json* headers = member(entry, "headers"); headers != nullptr && !empty_object(*headers)) {
      return refusal(kYamlRefusal);
    }
    const bool fresh = !providers.contains(kProviderName);
    fill_entry(entry, base, key, *api, model);
    providers[std::string(kProviderName)] = entry;
    edit = [entry, fresh](kovra_core::yaml::Document& doc) -> Result<void> {
      if (fresh) return doc.set({"providers"}, kProviderName, entry);
      // The members this system writes; the entry's others stay as they are.
      return set_members(doc, {"providers", std::string(kProviderName)}, entry, {"baseUrl", "apiKey", "api", "models"});
    };
  } else {
    root_key = "custom_providers";
    const auto api = mapped_format(true, api_format);
    if (!api) return refusal("客户端协议格式不支持。");
    if (const Json* own = member(tree, "providers"); own != nullptr && own->is_object() && own->contains(kProviderName)) {
      return refusal("Hermes 已在 providers 配置同名供应商，请先检查。");
    }
    if (!tree.contains("custom_providers")) tree["custom_providers"] = Json::array();
    Json& list = tree["custom_providers"];
    if (!list.is_array()) return refusal(kYamlRefusal);
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json* name = member(list[i], "name");
      if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == kProviderName) {
        positions.push_back(i);
      }
    }
    if (positions.size() > 1 || (positions.size() == 1 && !replace)) {
      return refusal("客户端中已有同名供应商，已保留原配置。");
    }
    Json element = Json::object();
    if (!positions.empty()) {
      if (!list[positions[0]].is_object()) return refusal(kYamlRefusal);
      element = list[positions[0]];
    }
    if (const Json* headers = member(element, "headers"); headers != nullptr && !empty_object(*headers)) {
      return refusal(kYamlRefusal);
    }
    element["name"] = std::string(kProviderName);
    element["base_url"] = base;
    element["api_key"] = std::string(key);
    element["api_mode"] = std::string(*api);
    element["model"] = std::string(model);
    if (positions.empty()) {
      list.push_back(element);
      edit = [element](kovra_core::yaml::Document& doc) { return doc.append({"custom_providers"}, element); };
    } else {
      list[positions[0]] = element;
      // The members this system writes, in their order; the element's others stay as they are.
      edit = [element, at = positions[0]](kovra_core::yaml::Document& doc) {
        return set_members(doc, {"custom_providers", at}, element, {"name", "base_url", "api_key", "api_mode", "model"});
      };
    }
  }
  const std::string out = KOVRA_TRY(edit_block(text, root_key, tree[std::string(root_key)], edit, kYamlRefusal));
  auto back = kovra_core::yaml::read_json(out);
  if (!back.ok() || !kovra_core::yaml::same_value(*back, tree)) return refusal(kYamlRefusal);
  return out;
}

// The entry of this system in a JSON client's document, or null.
const Json* json_entry(std::string_view client, const Json& root) {
  return client == "pi" ? member_at(root, {"providers", kProviderName})
                        : member_at(root, {"models", "providers", kProviderName});
}

bool same_optional(const Json* a, const Json* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

Result<Text> restore_json(std::string_view client, const std::string& current, const Text& original,
                          const std::string& applied) {
  const std::string before = original.value_or("{}");
  for (const std::string* text : {&before, &applied, &current}) {
    if (!kovra_core::encoding::is_valid_utf8(*text)) return refusal(kChangedRefusal);
  }
  const auto before_doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(before));
  const auto applied_doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(applied));
  auto current_doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(current));
  if (!same_optional(json_entry(client, current_doc.value()), json_entry(client, applied_doc.value()))) {
    return refusal(kChangedRefusal);
  }
  Json root = current_doc.value();
  if (!root.is_object()) return refusal(kChangedRefusal);
  Json* providers = nullptr;
  if (client == "pi") {
    providers = KOVRA_TRY(child_object(root, "providers"));
  } else {
    Json* models = KOVRA_TRY(child_object(root, "models"));
    providers = KOVRA_TRY(child_object(*models, "providers"));
  }
  if (const Json* was = json_entry(client, before_doc.value())) {
    (*providers)[std::string(kProviderName)] = *was;
  } else if (providers->contains(kProviderName)) {
    // The last member takes the removed member's place.
    Json moved = Json::object();
    std::string last;
    for (auto it = providers->begin(); it != providers->end(); ++it) last = it.key();
    for (auto it = providers->begin(); it != providers->end(); ++it) {
      if (it.key() == kProviderName) {
        if (last != kProviderName) moved[last] = (*providers)[last];
      } else if (it.key() != last) {
        moved[it.key()] = it.value();
      }
    }
    *providers = std::move(moved);
  }
  KOVRA_TRY(current_doc.apply(root));
  return Text(KOVRA_TRY(current_doc.validated_source()));
}

// The current text with this system's change to the block undone. A block
// still as the apply left it gets the original's own bytes back; one the user
// has since laid out anew is edited: the entry this system added is taken
// out, or the members it wrote get their original values back.
Result<std::string> put_back_block(std::string_view client, const std::string& current, const std::string& before,
                                   const std::string& applied, const Json* was, const Json* wrote,
                                   std::string_view refusal_text) {
  const std::string_view key = client == "omp" ? "providers" : "custom_providers";
  const Block now = KOVRA_TRY(find_block(current, key, false, refusal_text));
  if (!now.found) return refusal(refusal_text);
  const Block written = KOVRA_TRY(find_block(applied, key, false, refusal_text));
  const std::string_view block = std::string_view(current).substr(now.start, now.end - now.start);
  if (written.found && block == std::string_view(applied).substr(written.start, written.end - written.start)) {
    const Block old = KOVRA_TRY(find_block(before, key, false, refusal_text));
    std::string put = old.found ? before.substr(old.start, old.end - old.start) : std::string();
    if (!put.empty() && !put.ends_with('\n') && now.end < current.size()) put += '\n';
    return current.substr(0, now.start) + put + current.substr(now.end);
  }
  if (unsafe_block(block)) return refusal(refusal_text);
  // A block the original did not have holds this system's entry alone.
  if (was == nullptr) return current.substr(0, now.start) + current.substr(now.end);
  auto doc = kovra_core::yaml::Document::parse(current);
  if (!doc.ok() || wrote == nullptr) return refusal(refusal_text);
  // The members of an entry this system took over get their original values.
  const auto members_back = [&](const kovra_core::yaml::Path& at, const Json& from, const Json& to) -> Result<void> {
    if (!from.is_object() || !to.is_object()) return refusal(refusal_text);
    for (auto it = to.begin(); it != to.end(); ++it) {
      if (!from.contains(it.key())) KOVRA_TRY(doc->remove(at, it.key()));
    }
    for (auto it = from.begin(); it != from.end(); ++it) {
      if (!to.contains(it.key()) || !kovra_core::yaml::same_value(it.value(), to[it.key()])) {
        KOVRA_TRY(doc->set(at, it.key(), it.value()));
      }
    }
    return kovra_core::ok();
  };
  Result<void> done = kovra_core::ok();
  if (client == "omp") {
    const Json* from = member(*was, kProviderName);
    const Json* to = member(*wrote, kProviderName);
    if (from == nullptr) {
      done = doc->remove({"providers"}, kProviderName);
    } else if (to != nullptr) {
      done = members_back({"providers", std::string(kProviderName)}, *from, *to);
    }
  } else if (was->is_array() && wrote->is_array() && wrote->size() == was->size() + 1) {
    done = doc->erase({"custom_providers"}, was->size());
  } else if (was->is_array() && wrote->is_array() && wrote->size() == was->size()) {
    for (std::size_t i = 0; i < was->size() && done.ok(); ++i) {
      if (!kovra_core::yaml::same_value((*was)[i], (*wrote)[i])) {
        done = members_back({"custom_providers", i}, (*was)[i], (*wrote)[i]);
      }
    }
  } else {
    return refusal(refusal_text);
  }
  if (!done.ok()) return refusal(refusal_text);
  return doc->text();
}

Result<Text> restore_yaml(std::string_view client, const std::string& current, const Text& original,
                          const std::string& applied) {
  const std::string_view key = client == "omp" ? "providers" : "custom_providers";
  const std::string before = original.value_or("");
  for (const std::string* text : {&before, &applied, &current}) {
    if (!kovra_core::encoding::is_valid_utf8(*text)) return refusal(kChangedRefusal);
  }
  const Json before_tree = KOVRA_TRY(yaml_tree(before, kChangedRefusal));
  const Json applied_tree = KOVRA_TRY(yaml_tree(applied, kChangedRefusal));
  Json tree = KOVRA_TRY(yaml_tree(current, kChangedRefusal));
  const Json* now = member(tree, key);
  const Json* wrote = member(applied_tree, key);
  const bool same = (now == nullptr || wrote == nullptr) ? now == wrote : kovra_core::yaml::same_value(*now, *wrote);
  if (!same) return refusal(kChangedRefusal);
  const Json* was = member(before_tree, key);
  if (was != nullptr) {
    tree[std::string(key)] = *was;
  } else {
    tree.erase(std::string(key));
  }
  const std::string out = KOVRA_TRY(put_back_block(client, current, before, applied, was, wrote, kChangedRefusal));
  const Json back = KOVRA_TRY(yaml_tree(out, kChangedRefusal));
  if (!kovra_core::yaml::same_value(back, tree)) return refusal(kChangedRefusal);
  if (!original && tree.empty()) return Text();
  return Text(out);
}

}  // namespace

bool supports(std::string_view client) {
  return client == "pi" || client == "omp" || client == "hermes" || client == "openclaw";
}

Result<std::string> path(std::string_view client) {
  if (!supports(client)) return refusal(kUnsupported);
  const fs::path p = KOVRA_TRY(file_path(client));
  if (!p.is_absolute()) return refusal("客户端配置目录必须是绝对路径。");
  return p.string();
}

Result<std::string> normalised_base(std::string_view base_url) {
  auto parsed = kovra_core::url::Url::parse(base_url);
  if (!parsed.ok()) return refusal("客户端线路地址无效。");
  const kovra_core::url::Url& url = *parsed;
  if (url.scheme() != "https" || !url.has_host() || url.hostname().empty() || !url.username().empty() ||
      !url.password().empty() || url.query().has_value() || url.fragment().has_value()) {
    return refusal("客户端线路地址无效。");
  }
  return std::string(kovra_core::text::trim_trailing_slashes(url.href()));
}

Result<Json*> child_object(Json& map, std::string_view key) {
  if (!map.contains(key)) map[std::string(key)] = Json::object();
  Json& child = map[std::string(key)];
  if (!child.is_object()) return refusal("客户端供应商配置格式不支持，已保留原文件。");
  return &child;
}

Result<std::string> plan(std::string_view client, const Text& current, std::string_view base_url,
                         std::string_view key, std::string_view model, std::string_view api_format, bool replace) {
  if (!supports(client)) return refusal(kUnsupported);
  const std::string base = KOVRA_TRY(normalised_base(base_url));
  if (!usable_key_or_model(key) || !usable_key_or_model(model) || key.starts_with('$') || key.starts_with('!')) {
    return refusal("客户端密钥或模型无效。");
  }
  if (!mapped_format(false, api_format)) return refusal("客户端协议格式不支持。");
  if (current) {
    if (current->size() > kMaxFileBytes) return refusal("客户端配置过大，已保留原文件。");
    if (!kovra_core::encoding::is_valid_utf8(*current)) return refusal("客户端配置不是 UTF-8，已保留原文件。");
  }
  if (!is_json_client(client)) {
    return plan_yaml(client, current.value_or(""), base, key, model, api_format, replace);
  }
  auto doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(current.value_or("{}")));
  Json root = doc.value();
  if (!root.is_object()) return refusal("客户端配置必须是对象。");
  Json* providers = nullptr;
  if (client == "pi") {
    providers = KOVRA_TRY(child_object(root, "providers"));
  } else {
    Json* models = KOVRA_TRY(child_object(root, "models"));
    if (!models->contains("mode")) (*models)["mode"] = "merge";
    providers = KOVRA_TRY(child_object(*models, "providers"));
  }
  Json entry = Json::object();
  if (const Json* existing = member(*providers, kProviderName)) {
    if (!replace) return refusal("客户端中已有同名供应商，已保留原配置。");
    if (!existing->is_object()) return refusal("客户端供应商格式无效，已保留原配置。");
    entry = *existing;
  }
  if (const Json* headers = member(entry, "headers"); headers != nullptr && !empty_object(*headers)) {
    return refusal("客户端供应商已有自定义请求头，请先检查原配置。");
  }
  fill_entry(entry, base, key, *mapped_format(false, api_format), model);
  (*providers)[std::string(kProviderName)] = std::move(entry);
  KOVRA_TRY(doc.apply(root));
  return doc.validated_source();
}

Result<Text> restore(std::string_view client, const Text& current, const Text& original, const std::string& applied) {
  if (!current) return refusal(kChangedRefusal);
  if (*current == applied) return original;
  if (!supports(client)) return refusal(kUnsupported);
  if (is_json_client(client)) return restore_json(client, *current, original, applied);
  return restore_yaml(client, *current, original, applied);
}

}  // namespace kovra_agents::additional_clients::community_catalog
