/*
 * Converts server entries between the clients' own configuration forms and one portable
 * description, and adds, replaces or removes a single entry in a configuration text. Reading goes
 * from native_entries to clients::from_native; writing goes through write_source_text, which for
 * JSON clients applies clients::to_native before it places the entry. Codex is TOML and has its
 * own path in write_codex and remove_codex; the others are JSON, opencode by way of JsoncDocument.
 * splice_of records a removal as one byte range, and unsplice undoes it as long as the text still
 * has the recorded hash. All of it works on text passed in and returned; files are read and
 * written elsewhere.
 */
#include "app/mcp/clients.h"

#include <utility>
#include <vector>

#include "core/digest.h"
#include "core/formats/jsonc.h"
#include "core/formats/toml.h"

namespace kovra_app::mcp {

using kovra_core::ErrorCode;
namespace toml = kovra_core::toml;
namespace jsonc = kovra_core::jsonc;

namespace {

KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

std::string_view section_key(std::string_view client) {
  return client == "opencode" ? "mcp" : "mcpServers";
}

std::string transport_of(const Json& spec) {
  const auto type = spec.find("type");
  if (type != spec.end() && type->is_string()) return type->get<std::string>();
  return spec.contains("url") ? "http" : "stdio";
}

// Plain JSON: one document, only white space after it.
std::optional<Json> parse_plain(std::string_view text) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc).take();
}

// No text gives an empty document, so a first entry can be written without an existing
// configuration.
Result<toml::Document> parse_codex(const std::optional<std::string>& text) {
  if (!text) return toml::Document();
  Result<toml::Document> doc = toml::Document::parse(*text);
  if (!doc.ok()) return refused("Codex 配置解析失败，请检查配置格式。");
  return doc;
}

// Edits the parsed tree and prints the whole document again. A missing mcp_servers table is made
// first; a member of that name that is not a table is refused.
Result<std::string> write_codex(const std::optional<std::string>& text, std::string_view name,
                                const Json& spec) {
  toml::Document doc = KOVRA_TRY(parse_codex(text));
  toml::Table& root = doc.root();
  if (!root.contains("mcp_servers")) root.set("mcp_servers", toml::Item(toml::Table()));
  toml::Table* servers = root.get_table("mcp_servers");
  if (servers == nullptr) return refused("Codex mcp_servers 必须是表。");
  if (!spec.is_object()) return refused("MCP 规格序列化失败，请检查配置格式。");
  Result<toml::Table> entry = toml::table_from_json(spec);
  if (!entry.ok()) return refused("MCP 规格序列化失败，请检查配置格式。");
  // Whole replacement: the old entry's sections, wherever they stand, go.
  // Under a table made by dotted keys a [section] could not follow, so the
  // entry goes in as an inline table on a dotted line of its own.
  if (servers->is_dotted()) {
    servers->set(name, toml::Item(toml::Value::inline_table(std::move(*entry))));
  } else {
    servers->set(name, toml::Item(std::move(*entry)));
  }
  return doc.to_string();
}

// The table path a line names when it is a standard table header
// ("[mcp_servers.fs] # c" gives {"mcp_servers", "fs"}); nullopt for any other
// line, an array-of-tables header included.
std::optional<std::vector<std::string>> header_path(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line[start] != '[' || line.substr(start, 2) == "[[") {
    return std::nullopt;
  }
  // The TOML parser splits the path, which gets quoted names right: [mcp_servers."a.b"] gives
  // {"mcp_servers", "a.b"}, where a split at the dots would give three parts.
  Result<toml::Document> alone = toml::Document::parse(line);
  if (!alone.ok()) return std::nullopt;
  std::vector<std::string> path;
  const toml::Table* table = &alone->root();
  // A lone header parses to tables nested one in another, each with a single entry, down to an
  // empty one. The loop collects the names on the way; meeting a value in place of a table means
  // the line was no header.
  while (table->entries().size() == 1) {
    const toml::Table::Entry& only = table->entries().front();
    path.push_back(only.key().name());
    table = only.item().as_table();
    if (table == nullptr) return std::nullopt;
  }
  if (path.empty() || !table->entries().empty()) return std::nullopt;
  return path;
}

bool is_comment_line(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  return start != std::string_view::npos && line[start] == '#';
}

// Where the server written as its own [mcp_servers.<name>] sections
// (sub-tables included), one after another, stands in the text, with the
// comment lines right above its first header. Nullopt when the entry is
// written any other way, or its sections are not together; the caller then
// edits the tree instead.
std::optional<std::pair<std::size_t, std::size_t>> codex_sections(std::string_view text,
                                                                  std::string_view name) {
  struct Line {
    std::size_t begin;
    std::optional<std::vector<std::string>> header;
    bool comment;
  };
  std::vector<Line> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    // Each line is judged alone, so text inside a multi-line string can pass for a header.
    // remove_codex therefore uses the span only if the text left after the cut parses to the
    // expected tree.
    lines.push_back({at, header_path(line), is_comment_line(line)});
    at = end;
  }
  // Takes [mcp_servers.fs] and sub-tables such as [mcp_servers.fs.env]; the bare [mcp_servers] has
  // one part and counts as another section.
  auto ours = [&](const Line& l) {
    return l.header && l.header->size() >= 2 && (*l.header)[0] == "mcp_servers" &&
           (*l.header)[1] == name;
  };
  std::optional<std::size_t> first;
  std::optional<std::size_t> after;  // the first header past our sections
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].header) continue;
    if (ours(lines[i])) {
      if (after) return std::nullopt;  // sections of the server apart from each other
      if (!first) first = i;
    } else if (first && !after) {
      after = i;
    }
  }
  if (!first) return std::nullopt;
  std::size_t begin = *first;
  while (begin > 0 && lines[begin - 1].comment) --begin;
  std::size_t end = after.value_or(lines.size());
  // The next section's own comments stay with it.
  while (after && end > *first + 1 && lines[end - 1].comment) --end;
  const std::size_t from = lines[begin].begin;
  const std::size_t to = end < lines.size() ? lines[end].begin : text.size();
  return std::pair{from, to};
}

// A name that is not there gives the text back unchanged. Otherwise the tree is edited first, and
// its value is the measure the cut text has to meet.
Result<std::optional<std::string>> remove_codex(const std::string& text, std::string_view name) {
  toml::Document doc = KOVRA_TRY(parse_codex(text));
  toml::Table* servers = doc.root().get_table("mcp_servers");
  if (servers == nullptr || !servers->contains(name)) return std::optional<std::string>(text);
  servers->remove(name);
  // The server's own lines come out of the text, its comment with them, when
  // what is left reads as the edited tree. A servers table that had no
  // header of its own and is now empty keeps one in their place.
  if (const auto span = codex_sections(text, name)) {
    std::string cut = text.substr(0, span->first);
    std::string rest = text.substr(span->second);
    Json edited = canonical(toml::to_json(doc.root()));
    // The plain cut is tried first. When [mcp_servers.fs] was the only section, that cut holds no
    // mcp_servers at all while edited still has it, empty, so only the second try, with the
    // header, compares equal.
    for (const bool header : {false, true}) {
      const std::string candidate =
          header ? cut + "[mcp_servers]" + doc.newline() + rest : cut + rest;
      Result<toml::Document> reread = toml::Document::parse(candidate);
      if (reread.ok() && canonical(toml::to_json(reread->root())) == edited) {
        return std::optional<std::string>(candidate);
      }
    }
  }
  return std::optional<std::string>(doc.to_string());
}

// Only opencode uses document, which must then not be null; for the others the text is formatted
// anew from root.
Result<std::string> render_json_client(std::string_view client, jsonc::JsoncDocument* document,
                                       Json root) {
  if (client == "opencode") {
    KOVRA_TRY(document->apply(std::move(root)));
    return document->validated_source();
  }
  return indented(root);
}

}  // namespace

// Gives the entries in the client's own form, before from_native. A missing section is an empty
// map, while one of the wrong kind is refused, so callers can tell a file without servers from a
// malformed one.
Result<std::map<std::string, Json>> native_entries(std::string_view text, std::string_view client) {
  std::map<std::string, Json> out;
  if (client == "codex") {
    Result<toml::Document> doc = toml::Document::parse(text);
    if (!doc.ok()) return refused("Codex 配置解析失败，请检查 TOML 格式。");
    const toml::Item* servers = doc->root().get("mcp_servers");
    if (servers == nullptr) return out;
    const toml::Table* table = servers->as_table_like();
    if (table == nullptr) return refused("Codex mcp_servers 必须是表。");
    for (const toml::Table::Entry& e : table->entries()) {
      out.insert_or_assign(e.key().name(), toml::to_json(e.item()));
    }
    return out;
  }
  Json root;
  if (client == "opencode") {
    root = KOVRA_TRY(jsonc::JsoncDocument::parse(text)).parsed_value();
  } else {
    std::optional<Json> parsed = parse_plain(text);
    if (!parsed) return refused("MCP 配置解析失败，请检查 JSON 格式。");
    root = std::move(*parsed);
  }
  if (!root.is_object()) return refused("客户端 MCP 配置及服务器列表必须是对象。");
  const auto section = root.find(std::string(section_key(client)));
  if (section == root.end()) return out;
  if (!section->is_object()) return refused("客户端 MCP 配置及服务器列表必须是对象。");
  for (auto it = section->begin(); it != section->end(); ++it) {
    out.insert_or_assign(it.key(), it.value());
  }
  return out;
}

// Describes the step from before to after as one replaced range, by stripping the common head and
// tail. For {"a":1,"b":2} and {"a":1} the head is 6 bytes and the tail 1, so at is 6, removed is
// ,"b":2 and inserted is empty.
std::optional<Splice> splice_of(std::string_view before, std::string_view after) {
  std::size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
  std::size_t tail = 0;
  // The tail may not run into the head. From "aaa" to "aa" the head is 2 and nothing is left of
  // after, so tail stays 0; without the bound the lengths below would wrap around.
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    ++tail;
  }
  Splice cut;
  cut.at = head;
  cut.removed = std::string(before.substr(head, before.size() - head - tail));
  cut.inserted = std::string(after.substr(head, after.size() - head - tail));
  constexpr std::size_t kMaxCut = 64 * 1024;
  if (cut.removed.empty() || cut.removed.size() > kMaxCut) return std::nullopt;
  // Separators, or what is left of a servers header kept in the entry's place.
  const bool separators = cut.inserted.find_first_not_of(" \t\r\n,") == std::string::npos;
  // A part of the header is enough, because the shared head and tail are already stripped. When
  // [mcp_servers.fs] and its one command line give way to [mcp_servers], inserted is just "]": the
  // text before it and the last line break are common to both.
  const auto in_header = [&](std::string_view header) {
    return header.find(cut.inserted) != std::string_view::npos;
  };
  if (!separators && !in_header("[mcp_servers]\n") && !in_header("[mcp_servers]\r\n")) {
    return std::nullopt;
  }
  cut.file = kovra_core::digest::sha256_hex(after);
  return cut;
}

// Puts the removed bytes back. A text changed since the removal has another hash and gives
// nullopt, so the offset is used only on the text it was measured in.
std::optional<std::string> unsplice(std::string_view now, const Splice& cut) {
  if (kovra_core::digest::sha256_hex(now) != cut.file) return std::nullopt;
  // The bound on at comes first because substr throws when it starts past the end.
  if (cut.at > now.size() || now.substr(cut.at, cut.inserted.size()) != cut.inserted) {
    return std::nullopt;
  }
  std::string out(now.substr(0, cut.at));
  out.append(cut.removed);
  out.append(now.substr(cut.at + cut.inserted.size()));
  return out;
}

namespace {

// The file's whole value with each server given as its portable description.
std::optional<Json> portable_file(std::string_view client, std::string_view text) {
  Json root;
  if (client == "codex") {
    Result<toml::Document> doc = toml::Document::parse(text);
    if (!doc.ok()) return std::nullopt;
    root = toml::to_json(doc->root());
  } else if (client == "opencode") {
    Result<jsonc::JsoncDocument> doc = jsonc::JsoncDocument::parse(text);
    if (!doc.ok()) return std::nullopt;
    root = doc->parsed_value();
  } else {
    std::optional<Json> parsed = parse_plain(text);
    if (!parsed) return std::nullopt;
    root = std::move(*parsed);
  }
  const std::string key = client == "codex" ? "mcp_servers" : std::string(section_key(client));
  if (!root.is_object()) return std::nullopt;
  const auto section = root.find(key);
  // One server that cannot be converted leaves the whole file without a value. A section that is
  // not an object is kept as it is and compared like other members.
  if (section != root.end() && section->is_object()) {
    for (auto it = section->begin(); it != section->end(); ++it) {
      Result<Json> spec = clients::from_native(client, it.value());
      if (!spec.ok()) return std::nullopt;
      it.value() = std::move(*spec);
    }
  }
  return canonical(root);
}

}  // namespace

// Compares content rather than layout. Texts that cannot be read or converted are not the same,
// even when they are equal byte for byte.
bool same_content(std::string_view client, std::string_view a, std::string_view b) {
  const std::optional<Json> left = portable_file(client, a);
  const std::optional<Json> right = portable_file(client, b);
  return left && right && *left == *right;
}

namespace clients {

Result<Json> from_native(std::string_view client, const Json& native) {
  if (client == "gemini") {
    if (!native.is_object()) return refused("Gemini MCP 服务器不是对象。");
    Json spec = native;
    const auto http_url = native.find("httpUrl");
    // {"httpUrl": "u"} becomes {"url": "u", "type": "http"}. With both addresses present nothing
    // tells which one is meant, hence the refusal.
    if (http_url != native.end()) {
      remove_member(spec, "httpUrl");
      if (spec.contains("url")) return refused("Gemini MCP 同时包含 url/httpUrl，请先确认传输方式。");
      put_member(spec, "url", *http_url);
      put_member(spec, "type", "http");
    } else if (spec.contains("url")) {
      // A "url" entry that names its transport keeps it: Gemini CLI reads
      // {"url", "type": "http"} as streamable HTTP, not SSE.
      const auto type = spec.find("type");
      const bool named = type != spec.end() && type->is_string() &&
                         (*type == "http" || *type == "sse");
      if (!named) put_member(spec, "type", "sse");
    }
    return spec;
  }
  if (client == "opencode") {
    if (!native.is_object()) return refused("OpenCode MCP 服务器不是对象。");
    const auto type = native.find("type");
    const bool typed = type != native.end() && type->is_string();
    // Without a textual type the entry counts as local and so must have a command array.
    const std::string kind = typed ? type->get<std::string>() : "local";
    const auto command = native.find("command");
    if (kind == "local") {
      bool ok = command != native.end() && command->is_array() && !command->empty();
      if (ok) {
        for (const Json& part : *command) ok = ok && part.is_string();
      }
      if (!ok) return refused("OpenCode 本地 MCP 需要非空字符串命令数组。");
    }
    // spec is the copy being changed, while command, enabled and environment point into native;
    // overwriting "command" below therefore leaves the array still being read intact.
    Json spec = native;
    remove_member(spec, "environment");
    const auto enabled = native.find("enabled");
    put_member(spec, "enabled", enabled != native.end() ? *enabled : Json(true));
    if (kind == "remote") {
      put_member(spec, "type", "http");
    } else if (kind == "local") {
      // ["npx", "-y", "srv"] becomes command "npx" with args ["-y", "srv"]; a lone program keeps
      // this empty list.
      put_member(spec, "args", Json::array());
      put_member(spec, "type", "stdio");
      put_member(spec, "command", (*command)[0]);
      if (command->size() >= 2) {
        put_member(spec, "args", Json(std::vector<Json>(command->begin() + 1, command->end())));
      }
      const auto environment = native.find("environment");
      if (environment != native.end() && environment->is_object() && !environment->empty()) {
        put_member(spec, "env", *environment);
      }
    } else {
      return refused("Unknown OpenCode MCP type: " + kind);
    }
    return spec;
  }
  return native;
}

Result<Json> to_native(std::string_view client, const Json& spec) {
  if (client == "gemini") {
    if (!spec.is_object()) return refused("Gemini MCP 服务器不是对象。");
    Json native = spec;
    const auto type = spec.find("type");
    remove_member(native, "type");
    // For Gemini the member's name carries the transport: an http address moves to httpUrl, while
    // an sse one stays under url without a type, which from_native reads back as sse.
    if (type != spec.end() && *type == "http") {
      const auto url = spec.find("url");
      const bool had_url = url != spec.end();
      remove_member(native, "url");
      if (had_url) put_member(native, "httpUrl", *url);
    }
    return native;
  }
  if (client == "opencode") {
    if (!spec.is_object()) return refused("MCP spec must be a JSON object");
    const std::string transport = transport_of(spec);
    Json native = spec;
    // These four are rebuilt below in opencode's form; what else the spec holds, such as url, is
    // carried over.
    for (const char* key : {"type", "command", "args", "env"}) remove_member(native, key);
    const auto enabled = spec.find("enabled");
    const Json enabled_value = enabled != spec.end() ? *enabled : Json(true);
    if (transport == "sse" || transport == "http") {
      put_member(native, "type", "remote");
      put_member(native, "enabled", enabled_value);
    } else if (transport == "stdio") {
      put_member(native, "type", "local");
      // Program and arguments share one array: "npx" with ["-y", "srv"] becomes ["npx", "-y",
      // "srv"]. The program goes first because from_native takes element 0 for it.
      Json command = Json::array();
      const auto program = spec.find("command");
      command.push_back(program != spec.end() && program->is_string() ? *program : Json(nullptr));
      const auto args = spec.find("args");
      if (args != spec.end() && args->is_array()) {
        for (const Json& a : *args) command.push_back(a);
      }
      put_member(native, "command", std::move(command));
      const auto env = spec.find("env");
      if (env != spec.end() && env->is_object() && !env->empty()) {
        put_member(native, "environment", *env);
      }
      put_member(native, "enabled", enabled_value);
    } else {
      return refused("Unknown MCP type: " + transport);
    }
    return native;
  }
  return spec;
}

}  // namespace clients

// Adds the entry or replaces the one of the same name. The work is done on a parsed copy, so a
// refusal at any step leaves the caller's text as it was.
Result<std::string> write_source_text(const std::optional<std::string>& text,
                                      std::string_view client, std::string_view name,
                                      const Json& spec) {
  if (client == "codex") return write_codex(text, name, spec);
  std::optional<jsonc::JsoncDocument> document;
  Json root;
  if (client == "opencode") {
    document.emplace(KOVRA_TRY(jsonc::JsoncDocument::parse(text ? *text : std::string("{}"))));
    root = document->value();
  } else if (text) {
    std::optional<Json> parsed = parse_plain(*text);
    if (!parsed) return refused("Claude 配置解析失败，请检查配置格式。");
    root = std::move(*parsed);
  } else {
    root = Json::object();
  }
  if (!root.is_object()) return refused("Claude 配置根节点不是对象。");
  const std::string key(section_key(client));
  if (!root.contains(key)) put_member(root, key, Json::object());
  Json& section = root[key];
  // A section of another type is refused rather than replaced, which would lose what it held.
  if (!section.is_object()) return refused("Claude mcpServers 不是对象。");
  Json native = KOVRA_TRY(clients::to_native(client, spec));
  put_member(section, name, std::move(native));
  return render_json_client(client, document ? &*document : nullptr, std::move(root));
}

// Without text there is nothing to remove, and the result is nullopt. A JSON text that lacks the
// section is still rendered again and may come back laid out differently, whereas Codex text
// without the name returns unchanged.
Result<std::optional<std::string>> remove_source_text(const std::optional<std::string>& text,
                                                      std::string_view client,
                                                      std::string_view name) {
  if (!text) return std::optional<std::string>{};
  if (client == "codex") return remove_codex(*text, name);
  std::optional<jsonc::JsoncDocument> document;
  Json root;
  if (client == "opencode") {
    document.emplace(KOVRA_TRY(jsonc::JsoncDocument::parse(*text)));
    root = document->value();
  } else {
    std::optional<Json> parsed = parse_plain(*text);
    if (!parsed) return refused("客户端 JSON 配置解析失败。");
    root = std::move(*parsed);
  }
  if (!root.is_object()) return refused("Claude MCP 配置及 mcpServers 必须是对象。");
  const auto section = root.find(std::string(section_key(client)));
  if (section != root.end()) {
    if (!section->is_object()) return refused("Claude MCP 配置及 mcpServers 必须是对象。");
    remove_member(*section, name);
  }
  return std::optional<std::string>(
      KOVRA_TRY(render_json_client(client, document ? &*document : nullptr, std::move(root))));
}

}  // namespace kovra_app::mcp
