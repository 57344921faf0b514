#include "app/accounts/auto_key.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "api/client.h"
#include "app/accounts/credentials.h"
#include "app/accounts/user_keys.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "core/store/settings.h"
#include "core/text.h"

namespace kovra_app {

namespace {

using kovra_api::types::UserKey;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
namespace json = kovra_core::json;

KovraError err(ErrorCode code, std::string_view message) {
  return KovraError(code, std::string(message));
}

constexpr std::string_view kSignInMessage = "请登录后继续自动配置。";
constexpr std::string_view kInvalidJournal = "本机自动密钥记录无效，请手动选择已有密钥。";
constexpr std::string_view kUnconfirmed =
    "上次 auto 密钥创建结果尚未确认，已避免重复创建。请刷新密钥列表后重试，或手动选择已有密钥。";
constexpr std::string_view kPendingPrefix = "pending:";
constexpr std::string_view kReadyPrefix = "ready:";

json::Json subject_json(const AccountIdentity& identity) {
  return identity.subject ? json::Json(*identity.subject) : json::Json(nullptr);
}

// The id a journal value holds: after an optional "ready:", a signed
// decimal above 0.
std::optional<std::int64_t> stored_id(std::string_view value) {
  if (value.starts_with(kReadyPrefix)) value.remove_prefix(kReadyPrefix.size());
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (!value.empty() && value.front() == '-') return std::nullopt;
  }
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
    return std::nullopt;
  }
  if (id <= 0) return std::nullopt;
  return id;
}

using kovra_core::text::ascii_lower_trimmed;

// Every key of the account, page after page. Each page must add a key not
// seen before, and at most 1,000 pages are read, so that a platform that
// repeats itself cannot keep the caller (who holds the configuration lock)
// paging for ever.
Result<std::vector<UserKey>> all_install_keys(const AccountContext& ctx,
                                              const kovra_api::client::ApiClient& client,
                                              std::string_view token,
                                              const AccountIdentity& identity) {
  std::vector<UserKey> keys;
  std::set<std::int64_t> seen;
  for (std::int64_t page = 1;; ++page) {
    if (page > kMaxKeyPages) return err(ErrorCode::ApiError, kAutoPagingMessage);
    kovra_api::types::UserKeyPage p = KOVRA_TRY(client.list_user_keys(token, page, kKeyPageSize));
    KOVRA_TRY(ensure_account_identity(ctx, identity));
    std::size_t added = 0;
    for (UserKey& item : p.items) {
      if (!seen.insert(item.id).second) continue;
      keys.push_back(std::move(item));
      ++added;
    }
    const std::int64_t size = std::max<std::int64_t>(1, p.page_size);
    if (page * size >= p.total) return keys;
    if (p.items.empty() || p.page_size < 1 || added == 0) {
      return err(ErrorCode::ApiError, kAutoPagingMessage);
    }
  }
}

Result<UserKey> finish_with(const AccountContext& ctx, const std::string& journal, UserKey key) {
  KOVRA_TRY(annotate_user_key(key));
  KOVRA_TRY(ctx.vault->set(journal, std::string(kReadyPrefix) + std::to_string(key.id)));
  return key;
}

Result<UserKey> get_or_create_auto_key_with_token(const AccountContext& ctx,
                                                  const std::vector<std::string>& tools,
                                                  const AccountIdentity& identity,
                                                  std::string_view token) {
  const std::string journal = KOVRA_TRY(auto_key_journal(identity, tools));
  std::optional<SecretString> value = KOVRA_TRY(ctx.vault->get(journal));
  if (!value) {
    const std::string legacy = KOVRA_TRY(legacy_auto_key_journal(identity));
    value = KOVRA_TRY(ctx.vault->get(legacy));
  }
  const kovra_api::client::ApiClient client = api_client(ctx);

  // A key chosen earlier is reused, never replaced.
  if (value) {
    if (std::optional<std::int64_t> id = stored_id(value->view())) {
      UserKey key = KOVRA_TRY(client.get_user_key(token, *id));
      KOVRA_TRY(ensure_account_identity(ctx, identity));
      if (key.id != *id) {
        return err(ErrorCode::ApiError, "平台返回的密钥编号与本机保存的选择不一致");
      }
      KOVRA_TRY(ensure_usable_personal_key(key, ctx.unix_now()));
      return finish_with(ctx, journal, std::move(key));
    }
  }

  std::vector<UserKey> keys = KOVRA_TRY(all_install_keys(ctx, client, token, identity));

  // An earlier creation whose outcome is unknown: adopt its one key.
  if (value) {
    const std::string_view text = value->view();
    std::string name;
    if (text == "pending") {
      name = std::string(kAutoKeyBaseName);
    } else if (text.starts_with(kPendingPrefix)) {
      name = std::string(text.substr(kPendingPrefix.size()));
    } else {
      return err(ErrorCode::ConfigAmbiguous, kInvalidJournal);
    }
    const UserKey* found = nullptr;
    std::size_t matches = 0;
    for (const UserKey& key : keys) {
      if (key.name == name && has_auto_group(key)) {
        found = &key;
        ++matches;
      }
    }
    if (matches != 1) return err(ErrorCode::ConfigAmbiguous, kUnconfirmed);
    KOVRA_TRY(ensure_usable_personal_key(*found, ctx.unix_now()));
    return finish_with(ctx, journal, *found);
  }

  // First creation: the journal is written before the request is sent.
  const std::string name = next_auto_key_name(keys);
  KOVRA_TRY(ctx.vault->set(journal, std::string(kPendingPrefix) + name));
  kovra_api::types::UserKeyCreateRequest request;
  request.name = name;
  request.group = std::string(kAutoKeyGroup);
  Result<UserKey> created = client.create_user_key(token, request);
  if (!created.ok()) {
    if (rejected_key_creation(created.error())) KOVRA_TRY(ctx.vault->remove(journal));
    return std::move(created).error();
  }
  const std::int64_t id = created->id;
  if (id < 1) {
    return err(ErrorCode::ConfigAmbiguous, "平台未返回有效的 auto 密钥编号，请刷新后确认创建结果。");
  }
  KOVRA_TRY(ctx.vault->set(journal, std::to_string(id)));
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  UserKey key = KOVRA_TRY(client.get_user_key(token, id));
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  KOVRA_TRY(ensure_usable_personal_key(key, ctx.unix_now()));
  if (key.id != id || key.name != name || !has_auto_group(key)) {
    return err(ErrorCode::ApiKeyInvalid,
               "平台返回的密钥不是可用的 auto 分组助手密钥，请检查平台分组与密钥策略。");
  }
  return finish_with(ctx, journal, std::move(key));
}

}  // namespace

Result<std::string> auto_key_journal(const AccountIdentity& identity,
                                     const std::vector<std::string>& tools) {
  std::vector<std::string> sorted = tools;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  json::Json names = json::Json::array();
  for (std::string& t : sorted) names.push_back(std::move(t));
  const json::Json text = json::Json::array(
      {json::Json::array({identity.issuer, subject_json(identity)}), std::move(names)});
  const std::string compact = KOVRA_TRY(json::to_compact(text));
  return std::string(kAutoKeyJournalPrefix) + kovra_core::digest::sha256_hex(compact);
}

Result<std::string> legacy_auto_key_journal(const AccountIdentity& identity) {
  const json::Json text = json::Json::array({identity.issuer, subject_json(identity)});
  const std::string compact = KOVRA_TRY(json::to_compact(text));
  return std::string(kLegacyAutoKeyJournalPrefix) + kovra_core::digest::sha256_hex(compact);
}

std::string next_auto_key_name(const std::vector<UserKey>& keys) {
  std::set<std::string> taken;
  for (const UserKey& key : keys) taken.insert(ascii_lower_trimmed(key.name));
  std::string candidate(kAutoKeyBaseName);
  for (std::uint64_t n = 2; taken.contains(ascii_lower_trimmed(candidate)); ++n) {
    candidate = std::string(kAutoKeyBaseName) + " #" + std::to_string(n);
  }
  return candidate;
}

bool has_auto_group(const UserKey& key) {
  if (key.group == kAutoKeyGroup) return true;
  auto doc = json::parse(key.group);
  if (!doc.ok()) return false;
  const json::Json& v = doc->value();
  return v.is_array() && v.size() == 1 && v[0].is_string() &&
         v[0].get_ref<const std::string&>() == kAutoKeyGroup;
}

bool rejected_key_creation(const KovraError& error) {
  const json::Json* status = error.param("status");
  if (status == nullptr || !status->is_number_integer()) return false;
  if (status->is_number_integer() && !status->is_number_unsigned() &&
      status->get<std::int64_t>() < 0) {
    return false;
  }
  static constexpr std::uint64_t kRefusals[] = {200, 400, 401, 403, 404, 405, 409, 422, 429};
  const std::uint64_t code = status->get<std::uint64_t>();
  if (std::find(std::begin(kRefusals), std::end(kRefusals), code) == std::end(kRefusals)) {
    return false;
  }
  if (error.param("body") != nullptr) return false;
  const json::Json* unexpected = error.param("unexpected_response");
  return unexpected == nullptr || *unexpected != json::Json(true);
}

Result<UserKey> get_or_create_auto_key_locked(const AccountContext& ctx,
                                              const std::vector<std::string>& tools) {
  const AccountIdentity identity = KOVRA_TRY(account_identity(ctx));
  if (!identity.subject || identity.subject->empty()) {
    return err(ErrorCode::AuthFailed, kSignInMessage);
  }
  const SecretString token = KOVRA_TRY(ctx.access_token());
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  return get_or_create_auto_key_with_token(ctx, tools, identity, token.view());
}

// ---- Credential for connecting tools in one step ------------------------------

namespace {

constexpr std::string_view kAcceptedTools[] = {"codex",     "claude",      "gemini",
                                               "workbuddy", "antigravity", "claude_desktop"};

bool belongs_to_account(const CredentialRef& ref, const std::string& issuer,
                        const std::optional<std::string>& sub) {
  if (ref.issuer != issuer) return false;
  if (ref.source == "external" && ref.subject.empty()) return true;
  return !ref.subject.empty() && sub && ref.subject == *sub;
}

struct SavedChoice {
  std::optional<CredentialRef> saved;
  bool default_belongs = false;
};

Result<SavedChoice> saved_credential_for_tools(const AccountContext& ctx,
                                               const std::vector<std::string>& tools) {
  SavedChoice out;
  auto settings = ctx.settings->read();
  std::optional<std::string> sub;
  if (auto session = current_session(ctx)) sub = session->sub;
  for (const std::string& tool : tools) {
    const std::string key(kovra_core::settings::agent_key(tool));
    std::optional<CredentialRef> found;
    if (auto it = settings->configuration_keys.find(key); it != settings->configuration_keys.end() &&
                                                          belongs_to_account(it->second, settings->issuer, sub)) {
      found = it->second;
    } else if (auto agent = settings->agents.find(key);
               agent != settings->agents.end() && agent->second.applied_binding &&
               belongs_to_account(agent->second.applied_binding->credential_ref, settings->issuer,
                                  sub)) {
      found = agent->second.applied_binding->credential_ref;
    }
    if (!found) continue;
    if (!out.saved) {
      out.saved = std::move(found);
    } else if (*out.saved != *found) {
      return err(ErrorCode::ConfigAmbiguous,
                 "所选工具保存了不同密钥，请分别配置，或明确选择本次共用的密钥。");
    }
  }
  const bool has_cli_key = ctx.cli_key().has_value();
  out.default_belongs =
      has_cli_key && settings->cli_key_issuer == settings->issuer &&
      (settings->cli_key_source == "external" ||
       (settings->cli_key_subject && !settings->cli_key_subject->empty() && sub &&
        *settings->cli_key_subject == *sub));
  return out;
}

Result<AutoCredential> auto_credential_locked(const AccountContext& ctx,
                                              const std::vector<std::string>& tools) {
  const AccountIdentity identity = KOVRA_TRY(account_identity(ctx));
  if (!identity.subject || identity.subject->empty()) {
    return err(ErrorCode::AuthFailed, kSignInMessage);
  }
  UserKey key = KOVRA_TRY(get_or_create_auto_key_locked(ctx, tools));
  KOVRA_TRY(ensure_account_identity(ctx, identity));
  AutoCredential out;
  out.credential_ref = personal_key_reference(identity, key.id);
  out.key = std::move(key);
  return out;
}

}  // namespace

Result<AutoCredential> auto_credential_for_tools_locked(const AccountContext& ctx,
                                                        const std::vector<std::string>& tools) {
  const bool valid =
      !tools.empty() && std::all_of(tools.begin(), tools.end(), [](const std::string& t) {
        return std::find(std::begin(kAcceptedTools), std::end(kAcceptedTools), t) !=
               std::end(kAcceptedTools);
      });
  if (!valid) return err(ErrorCode::ConfigAmbiguous, "请选择有效的编程工具");

  const SavedChoice choice = KOVRA_TRY(saved_credential_for_tools(ctx, tools));
  std::optional<CredentialRef> chosen = choice.saved;
  if (!chosen && choice.default_belongs) chosen = KOVRA_TRY(default_credential_ref(ctx));
  if (!chosen) return auto_credential_locked(ctx, tools);

  AutoCredential out;
  out.credential_ref = *chosen;
  if (chosen->source == "user") {
    if (!chosen->id || *chosen->id < 1) {
      return err(ErrorCode::ApiKeyInvalid, "保存的密钥编号无效，请重新选择。");
    }
    UserKey key = KOVRA_TRY(get_user_key(ctx, *chosen->id));
    KOVRA_TRY(ensure_usable_personal_key(key, ctx.unix_now()));
    out.key = std::move(key);
  }
  return out;
}

}  // namespace kovra_app
