/*
 * Declares the page's commands with their argument shapes, checks and reads the arguments of a
 * call, and encodes the reply. The standard table is built by parsing the rows below into commands
 * that have no handler yet; feature code attaches handlers by name afterwards. Arguments can be
 * judged in two ways that share their wording: check_arguments tests a whole call against its
 * specs and returns the error text, while the getters of Args test one key at a time and throw it.
 */
#include "desktop/commands.h"

#include <limits>

namespace kovra_desktop::commands {
namespace {

using kovra_core::error::ErrorCode;

// The views point at string literals, which live as long as the program, so the pieces that
// parse_specs cuts from them stay valid too.
struct Entry {
  std::string_view name;
  Mode mode;
  // Exactly one space separates the items, and an empty string means that no arguments are
  // declared.
  std::string_view args;  // "key:kind key?:kind", "?" marking optional
};

constexpr Mode I = Mode::Immediate;
constexpr Mode T = Mode::Task;

// Registration order: the shell's own commands, then account, keys,
// settings, agents, additional clients and lines; resources, sessions and
// backups; local providers, proxy, official accounts, migration and
// diagnostics; then the handlers that stand with their features.
constexpr Entry kEntries[] = {
    {"open_url", I, "url:text"},
    {"open_path", I, "path:text"},
    {"test_notification", I, ""},
    {"dismiss_resource_link", I, "id:u64"},
    {"pending_resource_link", I, ""},
    {"install_app_update", T, ""},
    {"download_app_update", I, ""},
    {"check_app_update", I, "force:bool"},
    {"get_app_update_status", I, ""},

    {"get_snapshot", T, ""},
    {"refresh_desktop_config", T, "force?:bool"},
    {"login", T, "route?:text"},
    {"cancel_login", T, ""},
    {"logout", T, ""},
    {"fetch_account", T, ""},
    {"fetch_account_analytics", T, "period:text timezoneOffsetMinutes:i32"},
    {"additional_clients_view", T, "force:bool"},
    {"additional_client_configure", T, "req:record"},
    {"additional_client_launch", T, "tool:text"},
    {"restore_claude_desktop", T, ""},
    {"restore_antigravity", T, ""},
    {"restore_workbuddy", T, ""},
    {"restore_gemini", T, ""},
    {"stop_client_processes", T, "target:text"},
    {"get_announcements", T, ""},
    {"acknowledge_announcements", T, "scope:text ids:list"},
    {"fetch_models", T, ""},
    {"mint_key", T, "deviceLabel:text group?:text"},
    {"adopt_key", T, "key:text"},
    {"list_keys", T, ""},
    {"revoke_key", T, "keyId:i64"},
    {"get_user_key_options", T, ""},
    {"copy_user_key", T, "keyId:i64"},
    {"list_user_keys", T, "page?:i32 pageSize?:i32"},
    {"get_user_key", T, "keyId:i64"},
    {"create_user_key", T, "req:record"},
    {"update_user_key", T, "req:record statusOnly?:bool"},
    {"select_user_key", T, "keyId:i64"},
    {"delete_user_key", T, "keyId:i64"},
    {"agents_view", T, "forceRefresh?:bool"},
    {"connect_agent", T, "req:record"},
    {"configure_agent", T, "req:record"},
    {"save_credential_selection", T, "targetTools:list credentialRef:record"},
    {"preview_agent_config", T, "req:record"},
    {"apply_agent_config", T, "previewId:text"},
    {"default_credential_ref", T, ""},
    {"query_provider_balance", T, "id:text expectedRevision:text"},
    {"disconnect_agent", T, "agent:text keepProviderId:bool"},
    {"restore_agent_original", T, "agent:text acceptCopies?:list"},
    {"install_codex", T, ""},
    {"launch_agent", T, "agent:text"},
    {"uninstall_revert", T, "acceptCopies?:list"},
    {"update_settings", T, "patch:value"},
    {"measure_line_connection", T, "lineId:text"},
    {"measure_line_connections", T, ""},
    {"start_line_probe", T, "req:record"},
    {"get_line_probe", T, "runId:text"},
    {"cancel_line_probe", T, "runId:text"},
    {"switch_line", T, "lineId:text expectedScope:text"},
    {"preview_line_switch", T, "lineId:text"},

    {"list_local_skills", T, ""},
    {"read_local_skill", T, "id:text"},
    {"import_skill_folder", T, ""},
    {"import_existing_skill", T, "id:text"},
    {"preview_remote_skill", T, "source:record"},
    {"search_skill_directory", T, "query:text offset:u64"},
    {"preview_discovered_skill", T, "source:record skillId:text"},
    {"install_remote_skill", T, "source:record commit:text"},
    {"remote_skill_source", T, "id:text"},
    {"update_remote_skill", T, "id:text revision:text commit:text"},
    {"toggle_local_skill", T, "id:text revision:text agent:text enabled:bool"},
    {"uninstall_local_skill", T, "id:text revision:text"},
    {"restore_local_skill", T, "id:text"},
    {"list_local_mcp", T, ""},
    {"import_local_mcp", T, "id:text source:text"},
    {"toggle_local_mcp", T, "id:text source:text enabled:bool"},
    {"remove_local_mcp", T, "id:text source:text"},
    {"save_local_mcp", T, "input:record"},
    {"settle_local_mcp_journal", T, "keepCurrent:bool"},
    {"list_local_prompts", T, ""},
    {"save_local_prompt", T, "input:record"},
    {"import_current_prompt", T, "client:text"},
    {"toggle_local_prompt", T, "client:text id:text enabled:bool"},
    {"delete_local_prompt", T, "client:text id:text"},
    {"settle_local_prompt_journal", T, "keepCurrent:bool"},
    {"list_local_projects", T, ""},
    {"pick_project_folder", T, ""},
    {"save_local_project", T, "input:record"},
    {"apply_project_snapshot", T, "id:text"},
    {"remove_local_project", T, "id:text"},
    {"list_local_sessions", T, ""},
    {"read_local_session", T, "id:text offset:u64 limit:u64"},
    {"archive_local_session", T, "id:text archived:bool"},
    {"delete_local_session", T, "id:text revision?:text"},
    {"copy_session_resume", T, "id:text"},
    {"export_local_session", T, "id:text"},
    {"restore_resource_backup", T, "path:text password:text expectedToken:text"},
    {"preview_resource_backup", T, "path:text password:text"},
    {"export_resource_backup", T, "path:text password:text"},
    {"choose_resource_backup", T, "save:bool"},
    {"download_resource_remote", T, "remote:record expected:record path:text password:text"},
    {"inspect_resource_remote", T, "remote:record"},

    {"codex_switch_official", T, ""},
    {"migration_recovery_status", T, "target:record"},
    {"migration_recover", T, "target:record"},
    {"codex_legacy_repair_scan", T, ""},
    {"codex_legacy_repair_run", T, "scanToken:text"},
    {"codex_legacy_repair_restore", T, "backupId:text"},
    {"codex_chat_repair_scan", T, ""},
    {"codex_chat_repair_run", T, "scanToken:text"},
    {"codex_chat_repair_restore", T, "backupId:text"},
    {"codex_recovery_scan", T, ""},
    {"codex_recovery_run", T, "scanToken:text"},
    {"codex_recovery_restore", T, "backupId:text"},
    {"codex_recovery_reopen", T, ""},
    {"list_local_providers", T, "agent?:text"},
    {"list_provider_gateways", T, ""},
    {"save_provider_gateway", T, "input:record"},
    {"delete_provider_gateway", T, "id:text expectedRevision:text"},
    {"save_local_provider", T, "req:record"},
    {"import_local_provider", T, "agent:text name:text"},
    {"switch_local_provider", T, "req:record"},
    {"restore_local_client", T, "req:record"},
    {"migrate_scan", T, ""},
    {"migrate_run", T, "rewriteJsonl:bool dryRun:bool"},
    {"migrate_restore", T, "dir:text"},
    {"support_report", T, ""},
    {"copy_support_report", T, ""},
    {"export_support_report", T, ""},
    {"codex_final_diagnostics", T, ""},
    {"codex_final_diagnostics_retry", T, "expectedLineId:text expectedBinding:record"},
    {"stop_local_proxy", T, ""},
    {"restore_connection_mode", T, "req:record"},
    {"apply_connection_mode", T, "req:record"},
    {"preview_connection_mode", T, "req:record"},
    {"connection_mode_view", T, "client:text"},
    {"platform_provider_models", T,
     "credential:record lineId:text apiBaseUrl?:text apiFormat?:text"},
    {"local_proxy_status", T, ""},
    {"local_proxy_providers", T, ""},
    {"set_official_account_model", T, "id:text model:text"},
    {"remove_official_account", T, "id:text"},
    {"import_official_codex", T, ""},
    {"open_official_auth", T, "kind:text"},
    {"cancel_official_auth", T, "handle:text"},
    {"poll_official_auth", T, "handle:text"},
    {"list_official_accounts", T, ""},

    {"start_official_auth", T, "kind:text"},
    {"probe_lines", T, "credentialRef?:record"},
    {"install_claude", T, ""},
    {"delete_local_provider", T, "id:text expectedRevision:text"},
    {"save_platform_provider", T, "req:record"},
    {"provision_local_proxy", T, "client:text"},
    {"start_local_proxy", T, ""},
    {"save_local_proxy", T, "config:record"},
    {"additional_client_install", T, "tool:text"},
    {"upload_resource_remote", T, "remote:record expected:record password:text"},
};

// The kind "value" has no test of its own and arrives at the last line, as does any unknown word.
// A row must therefore spell its kind exactly to get a type check.
ArgKind kind_from_name(std::string_view name) {
  if (name == "text") return ArgKind::Text;
  if (name == "bool") return ArgKind::Bool;
  if (name == "i32") return ArgKind::I32;
  if (name == "i64") return ArgKind::I64;
  if (name == "u64") return ArgKind::U64;
  if (name == "list") return ArgKind::TextList;
  if (name == "record") return ArgKind::Record;
  return ArgKind::Value;
}

// For "page?:i32 pageSize?:i32" the first pass cuts off "page?:i32" and yields the key page,
// optional, I32; the second pass does the same for pageSize and leaves the text empty, which ends
// the loop.
std::vector<ArgSpec> parse_specs(std::string_view text) {
  std::vector<ArgSpec> specs;
  while (!text.empty()) {
    const auto space = text.find(' ');
    std::string_view item = text.substr(0, space);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // text again and the loop would not end.
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    const auto colon = item.find(':');
    std::string_view key = item.substr(0, colon);
    bool optional = false;
    // The mark is taken off so that the key equals the name in the JSON arguments.
    if (!key.empty() && key.back() == '?') {
      optional = true;
      key.remove_suffix(1);
    }
    // Each item needs its colon. Without one, colon + 1 wraps to 0 and the whole item would serve
    // as both key and kind.
    specs.push_back({key, kind_from_name(item.substr(colon + 1)), optional});
  }
  return specs;
}

// The phrases complete the sentence "expected ..." in type_text. The switch has no default label,
// so a compiler can warn when a new ArgKind is not handled.
std::string_view kind_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "a string";
    case ArgKind::Bool:
      return "a boolean";
    case ArgKind::I32:
      return "a 32-bit integer";
    case ArgKind::I64:
      return "a 64-bit integer";
    case ArgKind::U64:
      return "an unsigned integer";
    case ArgKind::TextList:
      return "a list of strings";
    case ArgKind::Record:
      return "an object";
    case ArgKind::Value:
      return "a value";
  }
  return "a value";
}

bool is_integer(const Json& v) {
  return v.is_number_integer();
}

bool fits(ArgKind kind, const Json& v) {
  switch (kind) {
    case ArgKind::Text:
      return v.is_string();
    case ArgKind::Bool:
      return v.is_boolean();
    case ArgKind::I32:
      // Unsigned values are compared as unsigned first. Read as int64, 18446744073709551615 would
      // turn into -1 and pass the range test below.
      if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
      return v.is_number_integer() &&
             v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
             v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    case ArgKind::I64:
      // 9223372036854775808 is one above the limit and is refused here; an integer stored as
      // signed fits by its type.
      if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
      return is_integer(v);
    case ArgKind::U64:
      // The parser stores non-negative numbers as unsigned, but a Json built from a C++ int is
      // signed, so a signed 5 must pass as well, while -1 must not.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case ArgKind::TextList:
      // An empty array passes; a single element that is not a string fails the whole list.
      if (!v.is_array()) return false;
      for (const auto& item : v)
        if (!item.is_string()) return false;
      return true;
    case ArgKind::Record:
      // Only null is refused. Whatever reads the record has to judge its shape.
      return !v.is_null();
    case ArgKind::Value:
      return true;
  }
  return false;
}

// For open_url without its key the text ends in "command open_url missing required key url".
std::string missing_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: command " + std::string(command) + " missing required key " + std::string(key);
}

// Names the expected kind but not the value received, so an argument such as a password does not
// get into the message.
std::string type_text(std::string_view command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: expected " + std::string(what);
}

}  // namespace

std::string argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// Cuts the offending value out of a reader's message and keeps its kind. The reason: invalid type:
// string "abc", expected i64 becomes: invalid type: string, expected i64. A reason with neither
// lead comes back unchanged.
std::string without_value(std::string_view reason) {
  for (std::string_view lead : {std::string_view("invalid type: "), std::string_view("invalid value: ")}) {
    if (reason.substr(0, lead.size()) != lead) continue;
    // Searched from the end, because the quoted value may itself contain the same words.
    const std::size_t expected = reason.rfind(", expected ");
    // Without an expectation there is nothing to cut between. The second test keeps the unsigned
    // subtraction below from wrapping.
    if (expected == std::string_view::npos || expected < lead.size()) return std::string(reason);
    const std::string_view described = reason.substr(lead.size(), expected - lead.size());
    // The kind the reader named before the value: "string", "integer",
    // "floating point", "boolean"; "null", "map" and "sequence" carry none.
    std::string_view kind = described;
    // Only a prefix is compared, so "integer 5" is reduced to "integer". A description that starts
    // with none of these words is kept whole.
    for (std::string_view k : {"floating point", "string", "integer", "boolean"}) {
      if (described.substr(0, k.size()) == k) {
        kind = k;
        break;
      }
    }
    return std::string(lead) + std::string(kind) + std::string(reason.substr(expected));
  }
  return std::string(reason);
}

std::optional<std::string> check_arguments(std::string_view command,
                                           const std::vector<ArgSpec>& specs,
                                           const kovra_core::json::Node& root) {
  // Duplicates must be looked for in the parsed node, since a Json object holds one value per key
  // and no longer shows them. This pass covers all specs before any type is checked, so a repeated
  // last key is reported ahead of a wrong first one. Repeated keys that the command does not
  // declare are let through.
  for (const ArgSpec& spec : specs) {
    if (root.has_duplicate(spec.key)) {
      return argument_text(command, spec.key, "duplicate field `" + std::string(spec.key) + "`");
    }
  }
  return check_arguments(command, specs, root.value());
}

// The message stays the same for every command; the name travels beside it as a separate field.
KovraError not_available(std::string_view command) {
  return KovraError(ErrorCode::Internal, std::string(kNotAvailableMessage))
      .with("command", std::string(command));
}

// Goes through the specs in their declared order and reports the first failure only. Keys without
// a spec are ignored. Arguments that are not an object count as having no keys, so they pass for a
// command that requires none.
std::optional<std::string> check_arguments(std::string_view command,
                                           const std::vector<ArgSpec>& specs, const Json& args) {
  for (const ArgSpec& spec : specs) {
    const Json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(std::string(spec.key));
      if (it != args.end()) v = &*it;
    }
    // Null counts as absent except for the Value kind, where null is itself a value the command
    // may be given.
    const bool absent = v == nullptr || (v->is_null() && spec.kind != ArgKind::Value);
    if (absent) {
      if (spec.optional) continue;
      // A required key that is not there is reported as missing, one that is there but null as the
      // wrong type: a null url gives "expected a string".
      if (v == nullptr) return missing_text(command, spec.key);
      return type_text(command, spec.key, kind_text(spec.kind));
    }
    if (!fits(spec.kind, *v)) return type_text(command, spec.key, kind_text(spec.kind));
  }
  return std::nullopt;
}

// Treats null like an absent key, so the optional getters return nullopt for both.
const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Leaves only by throwing, and the getters rely on that when they dereference right after calling
// it. An empty what selects the missing-key text. As find does not tell null from absent, a null
// required key is called missing here, unlike in check_arguments.
void Args::fail(std::string_view key, std::string_view what) const {
  throw ArgumentError{what.empty() ? missing_text(command_, key) : type_text(command_, key, what)};
}

std::string Args::text(std::string_view key) const {
  auto v = opt_text(key);
  if (!v) fail(key, "");
  return *v;
}

// Being optional excuses absence, not a wrong type: a number under this key still throws.
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, kind_text(ArgKind::Text));
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  auto v = opt_boolean(key);
  if (!v) fail(key, "");
  return *v;
}

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) fail(key, kind_text(ArgKind::Bool));
  return v->get<bool>();
}

std::int32_t Args::i32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "");
  if (!fits(ArgKind::I32, *v)) fail(key, kind_text(ArgKind::I32));
  // fits has proved the range, so the narrowing cast cannot change the value.
  return static_cast<std::int32_t>(v->get<std::int64_t>());
}

std::int64_t Args::i64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "");
  if (!fits(ArgKind::I64, *v)) fail(key, kind_text(ArgKind::I64));
  return v->get<std::int64_t>();
}

std::uint64_t Args::u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "");
  // Must come before the read, since a negative number converted to uint64 would become a huge
  // one.
  if (!fits(ArgKind::U64, *v)) fail(key, kind_text(ArgKind::U64));
  return v->get<std::uint64_t>();
}

std::vector<std::string> Args::text_list(std::string_view key) const {
  const Json* v = find(key);
  if (!v) fail(key, "");
  // Checks every element first, so a bad list ends in an ArgumentError and not in the JSON
  // library's own exception.
  if (!fits(ArgKind::TextList, *v)) fail(key, kind_text(ArgKind::TextList));
  return v->get<std::vector<std::string>>();
}

// Unlike find, hands back an explicit null as it stands. An absent key yields the shared static
// null, so there is always an object to refer to. The reference must not outlive the arguments.
const Json& Args::value(std::string_view key) const {
  static const Json null_value;
  if (args_.is_object()) {
    auto it = args_.find(std::string(key));
    if (it != args_.end()) return *it;
  }
  return null_value;
}

CommandTable CommandTable::standard() {
  CommandTable table;
  table.commands_.reserve(std::size(kEntries));
  for (const Entry& e : kEntries) {
    // The index stores positions, and the size before the push is the position of the row about to
    // be added, so this line has to come first. Names must be unique, as emplace keeps the entry
    // already there.
    table.index_.emplace(e.name, table.commands_.size());
    // The handler starts out empty; until set_handler fills it, the command is known but cannot
    // run.
    table.commands_.push_back({e.name, e.mode, parse_specs(e.args), {}});
  }
  return table;
}

// Null means that the name is unknown; a command without a handler is still found. The pointer
// leads into commands_ and must not outlive the table.
const Command* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

// Fills existing rows only: an unknown name changes nothing and returns false. A second call for
// the same name replaces the first handler.
bool CommandTable::set_handler(std::string_view name, Handler handler) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  commands_[it->second].handler = std::move(handler);
  return true;
}

Reply Reply::not_found(std::string_view command) {
  return {Kind::NotFound, Json("command " + std::string(command) + " not found")};
}

// Success puts the payload under "value", every other kind puts it under "error", so a reply
// carries just one of the two.
std::string Reply::to_wire() const {
  Json wire = Json::object();
  wire["ok"] = kind == Kind::Ok;
  wire[kind == Kind::Ok ? "value" : "error"] = value;
  // dump throws when a string is not valid UTF-8, which text taken from files or other programs
  // may well not be. The page then gets an error reply in place of an exception.
  try {
    return wire.dump();
  } catch (const std::exception& e) {
    Json failure = {{"ok", false},
                    {"error", std::string("the reply could not be encoded: ") + e.what()}};
    // The exception text could carry bad bytes itself, so this dump replaces them and does not
    // throw over them. The -1 keeps the output on one line.
    return failure.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace kovra_desktop::commands
