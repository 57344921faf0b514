/*
 * Lists the models a personal key may use on a relay line, saves a provider bound to such a line,
 * and checks a saved binding again. These paths share context(), which confirms the account, picks
 * the line and fetches the key and its secret. Listing and saving then ask the relay for its
 * models, fetch the key a second time and compare it with the first. The login epoch read in
 * context() travels along, and ensure_identity compares it again after the requests, so a login
 * that changes midway ends in a refusal.
 */
#include "app/configuration/local_providers/platform.h"

#include <algorithm>

#include "agents/additional_clients/desktop_models.h"
#include "app/accounts/credentials.h"
#include "app/accounts/personal_key_cache.h"
#include "app/accounts/user_keys.h"
#include "app/additional_clients/rules.h"
#include "app/configuration/sanitize.h"
#include "app/state.h"
#include "core/formats/json_fields.h"
#include "core/text.h"

namespace lpp = kovra_app::configuration::local_providers::platform;

namespace kovra_core::json {
namespace {

// Field names and presence rules for decoding a Request. "models" may be absent and then decodes
// to an empty list, which check_request refuses later, so the user gets that message and not a
// decoding error.
const auto& request_fields() {
  using R = lpp::Request;
  // Static because the function returns a reference; the tuple is built on the first call and
  // reused.
  static const auto table = std::make_tuple(
      fields::optional("api_base_url", &R::api_base_url),
      fields::optional("api_format", &R::api_format),
      fields::defaulted("advanced", &R::advanced, kovra_core::settings::ProviderAdvanced{}),
      fields::optional("id", &R::id), fields::optional("expected_revision", &R::expected_revision),
      fields::required("agent", &R::agent), fields::required("name", &R::name),
      fields::defaulted("notes", &R::notes, std::string()),
      fields::required("credential", &R::credential), fields::required("line_id", &R::line_id),
      fields::defaulted("models", &R::models, std::vector<std::string>()),
      fields::required("default_model", &R::default_model));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(lpp::Request, "Request", request_fields)

}  // namespace kovra_core::json

namespace kovra_app::configuration::local_providers::platform {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::SecretString;

namespace {

constexpr std::string_view kRequestRefusal = "请选择模型及其中一个默认模型，备注不超过 2000 字节。";
constexpr std::string_view kPolicyChanged = "密钥权限已变化，请重新获取模型。";
constexpr std::string_view kAddressMoved = "平台线路地址已变化，请重新保存服务商。";

std::string no_trailing_slash(std::string_view s) {
  return std::string(kovra_core::text::trim_trailing_slashes(s));
}

// std::unique drops only neighbouring repeats, so the sort has to come first: {b, a, b} becomes
// {a, b, b} and then {a, b}.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// A copy of the account client aimed at the endpoint's model base.
kovra_api::client::ApiClient relay_client(state::App& app, std::string_view endpoint) {
  auto held = app.api.read();
  // model_base cuts the protocol suffix, so an endpoint whose path is /x/v1 gives a client with
  // the base path /x.
  return held->with_relay_base(options::model_base(endpoint));
}

// The key fetched again must pass the policy and carry the same fingerprint
// as the key of the context.
Result<kovra_api::types::UserKey> fresh_key(const AccountContext& account, const Context& ctx) {
  auto fresh = KOVRA_TRY(get_user_key(account, ctx.key.id));
  // One clock reading serves both policy calls, so time passing between them cannot make the two
  // fingerprints differ.
  const std::int64_t now = account.unix_now();
  auto now_fp = personal_policy(fresh, now);
  auto then_fp = personal_policy(ctx.key, now);
  if (!now_fp.ok()) return std::move(now_fp).error();
  if (!then_fp.ok()) return std::move(then_fp).error();
  if (*now_fp != *then_fp) return refusal(std::string(kPolicyChanged));
  return fresh;
}

// Uses the request alone, so save() can refuse before any request is sent. Repeated models count
// toward the 200, since duplicates are dropped only when the binding is filled. The notes limit is
// in bytes: 2000 bytes hold 666 Chinese characters of three UTF-8 bytes each.
Result<void> check_request(const Request& r) {
  const bool ok = !r.models.empty() && r.models.size() <= 200 &&
                  std::all_of(r.models.begin(), r.models.end(),
                              [](const std::string& m) { return valid_model_id(m); }) &&
                  std::find(r.models.begin(), r.models.end(), r.default_model) != r.models.end() &&
                  r.notes.size() <= 2000;
  if (!ok) return refusal(std::string(kRequestRefusal));
  return {};
}

// The desktop clients use the line's own address and a model they take.
Result<void> check_desktop_client(const Request& r, const Context& ctx,
                                  std::string_view endpoint) {
  // "workbuddy" expects exactly one "/v1" after the line: line paths /x and /x/v1 both give /x/v1.
  // The other two clients expect the line address itself, less its trailing slashes. A custom
  // address that options::endpoint accepts can therefore still be refused here.
  const bool workbuddy = r.agent == "workbuddy";
  if (!workbuddy && r.agent != "antigravity" && r.agent != "claude_desktop") return {};
  std::string expected = no_trailing_slash(ctx.line_base_url);
  if (workbuddy) expected = options::model_base(expected) + "/v1";
  if (no_trailing_slash(endpoint) != expected) {
    return refusal("此客户端请使用所选线路的默认 API 地址。");
  }
  if (r.agent == "claude_desktop" &&
      !kovra_agents::additional_clients::desktop_model_supported(r.default_model)) {
    return refusal("请选择 Claude Desktop 支持的模型。");
  }
  // Reached by "claude_desktop" too, so its default model has to pass both model checks. The other
  // chosen models are not tested here.
  if (!additional_clients::platform_model_supported(r.agent, r.default_model)) {
    return refusal("请选择此客户端支持的文本对话模型。");
  }
  return {};
}

}  // namespace

Result<void> ensure_identity(state::App& app, const CredentialRef& credential,
                             std::uint64_t epoch) {
  // The credential is compared with three sources: the issuer in the settings, the subject of the
  // session in the vault, and the login epoch. The epoch catches what the first two miss, such as
  // signing out and back in to the same account, provided the epoch moved.
  const std::string issuer = app.settings.read()->issuer;
  auto stored = app.vault->get(kSessionEntryName);
  if (!stored.ok()) return std::move(stored).error();
  std::optional<kovra_auth::session::Session> session;
  if (*stored) {
    // A session that does not parse counts as no session and ends in the account refusal below,
    // while a failed vault read is returned as its own error.
    auto parsed = kovra_auth::session::parse_session((*stored)->view());
    if (parsed.ok()) session = std::move(*parsed);
  }
  const bool same = credential.issuer == issuer && !credential.subject.empty() && session &&
                    session->sub == credential.subject &&
                    app.login_epoch->load(std::memory_order_acquire) == epoch;
  if (!same) return refusal("账户已变化，请重新选择密钥。");
  return {};
}

Result<Context> context(state::App& app, const AccountContext& account,
                        const CredentialRef& credential, std::string_view line_id) {
  if (credential.source != "user" || !credential.id || *credential.id < 1) {
    return refusal("请选择当前账户的个人密钥。");
  }
  // Read once before the first check and carried in the Context. Reading it again later would
  // accept a login that changed during the requests.
  const std::uint64_t epoch = app.login_epoch->load(std::memory_order_acquire);
  KOVRA_TRY(ensure_identity(app, credential, epoch));
  // A copy, so the line lookup and the website saved later come from one state of the site even if
  // app.site changes meanwhile.
  kovra_core::site::SiteConfig site = *app.site.read();
  if (credential.issuer != site.issuer) return refusal("平台身份已变化，请重新绑定。");
  std::string line_base;
  // An empty line id selects the site's general relay address; an id that is given must still be
  // among the site's lines.
  if (line_id.empty()) {
    line_base = site.relay_base_url;
  } else {
    auto line = std::find_if(site.lines.begin(), site.lines.end(),
                             [&](const auto& l) { return l.id == line_id; });
    if (line == site.lines.end()) return refusal("平台线路已移除，请重新选择。");
    line_base = line->base_url;
  }
  auto key = KOVRA_TRY(get_user_key(account, *credential.id));
  KOVRA_TRY(personal_policy(key, account.unix_now()));
  // Checked again after each account call, because the login may have changed while the key or the
  // secret was being fetched. The Context is returned only if the epoch held through both.
  KOVRA_TRY(ensure_identity(app, credential, epoch));
  SecretString secret = KOVRA_TRY(resolve_secret(account, credential));
  KOVRA_TRY(ensure_identity(app, credential, epoch));
  return Context{std::move(site), std::move(line_base), std::move(secret), std::move(key), epoch};
}

Result<std::vector<std::string>> relay_models(state::App& app, const AccountContext& account,
                                              const CredentialRef& credential,
                                              const kovra_api::client::ApiClient& relay,
                                              std::string_view secret, std::uint64_t epoch) {
  auto models = relay.relay_models(secret);
  if (models.ok()) return models;
  KovraError error = std::move(models).error();
  const auto* status = error.param("status");
  // Only an integer status of 401 concerns the cached key. Other failures, including those without
  // a status, go back through sanitize_error, which is given the secret, and leave the cache
  // alone.
  if (status == nullptr || !status->is_number_integer() || status->get<std::int64_t>() != 401) {
    return sanitize_error(std::move(error), secret);
  }
  KOVRA_TRY(ensure_identity(app, credential, epoch));
  bool matched = false;
  {
    // The comparison and the removal share one lock, so a newer secret cached by another operation
    // in between is not dropped for the failure of an old one. If the secrets differ, the relay's
    // own error is returned.
    auto held = personal_key_cache_lock().lock();
    matched = KOVRA_TRY(personal_key_cache_matches(account, credential, secret));
    if (matched) KOVRA_TRY(invalidate_personal_key_cache(account, credential));
  }
  if (matched) {
    return KovraError::make(ErrorCode::ApiKeyInvalid,
                            "密钥验证失败，本地缓存已清除。请检查密钥状态，再主动重新获取模型。");
  }
  return sanitize_error(std::move(error), secret);
}

Result<std::vector<std::string>> models_at(state::App& app, const AccountContext& account,
                                           const CredentialRef& credential,
                                           std::string_view line_id,
                                           const std::optional<std::string>& api_base_url,
                                           const std::optional<std::string>& api_format) {
  Context ctx = KOVRA_TRY(context(app, account, credential, line_id));
  // Without a format the list is fetched as for "openai_responses". The format affects the
  // endpoint only, as relay_client cuts a trailing "/v1" again.
  const std::string endpoint = KOVRA_TRY(options::endpoint(
      ctx.line_base_url, api_format.value_or("openai_responses"), api_base_url));
  const auto relay = relay_client(app, endpoint);
  auto listed =
      KOVRA_TRY(relay_models(app, account, credential, relay, ctx.secret.view(), ctx.login_epoch));
  // Fetched after the relay answered, so the filter below works with the key's present limits, and
  // a key whose policy changed during the listing is refused.
  auto fresh = KOVRA_TRY(fresh_key(account, ctx));
  KOVRA_TRY(ensure_identity(app, credential, ctx.login_epoch));
  KOVRA_TRY(ensure_secret_current(account, credential, ctx.secret.view()));
  // Models the key may not use are silently left out here, whereas save() refuses the request when
  // it meets one.
  std::erase_if(listed, [&](const std::string& m) {
    return !valid_model_id(m) || !key_allows(fresh, m);
  });
  return sorted_unique(std::move(listed));
}

Result<ProviderView> save(state::App& app, const AccountContext& account, const Request& request) {
  // Held across the network requests as well, so the existing provider checked below and the final
  // write belong to one locked operation.
  auto held = app.config_lock.lock();
  KOVRA_TRY(check_request(request));
  // An edit must target a platform provider of the same issuer and subject. The settings handle
  // ends with this block, before the requests start.
  if (request.id) {
    auto s = app.settings.read();
    auto it = s->local_providers.find(*request.id);
    if (it == s->local_providers.end()) return refusal("配置已删除，请刷新。");
    if (!it->second.platform) return refusal("历史连接字段只读，请新建服务商。");
    if (it->second.platform->issuer != request.credential.issuer ||
        it->second.platform->subject != request.credential.subject) {
      return refusal("不能跨账户修改绑定，请切回原账户或新建配置。");
    }
  }
  const std::string format = KOVRA_TRY(api_format(request.agent, request.api_format));
  KOVRA_TRY(options::validate(request.agent, request.advanced, request.models));
  Context ctx = KOVRA_TRY(context(app, account, request.credential, request.line_id));
  const std::string endpoint =
      KOVRA_TRY(options::endpoint(ctx.line_base_url, format, request.api_base_url));
  KOVRA_TRY(check_desktop_client(request, ctx, endpoint));
  const auto relay = relay_client(app, endpoint);
  const auto listed = KOVRA_TRY(relay_models(app, account, request.credential, relay,
                                             ctx.secret.view(), ctx.login_epoch));
  // One chosen model missing from the relay's list refuses the whole save, so the stored list is
  // not shortened behind the user's back.
  for (const auto& m : request.models) {
    if (std::find(listed.begin(), listed.end(), m) == listed.end()) {
      return refusal("模型列表已变化，请重新获取。");
    }
  }
  auto fresh = KOVRA_TRY(fresh_key(account, ctx));
  if (fresh.model_limits_enabled) {
    for (const auto& m : request.models) {
      if (!key_allows(fresh, m)) return refusal("所选模型不在密钥授权范围内。");
    }
  }
  // These two checks follow the last key request and stand directly before the provider is built,
  // so a changed login or cached secret stops the save before anything is stored.
  KOVRA_TRY(ensure_identity(app, request.credential, ctx.login_epoch));
  KOVRA_TRY(ensure_secret_current(account, request.credential, ctx.secret.view()));

  SaveProvider provider;
  provider.api_format = format;
  provider.id = request.id;
  provider.expected_revision = request.expected_revision;
  provider.agent = request.agent;
  provider.name = request.name;
  provider.base_url = endpoint;
  provider.model = request.default_model;
  // A plain copy of the secret, outside SecretString, which is why it is wiped by hand below.
  provider.api_key = std::string(ctx.secret.view());
  kovra_core::settings::PlatformBinding binding;
  binding.line_base_url = ctx.line_base_url;
  binding.advanced = request.advanced;
  binding.issuer = request.credential.issuer;
  binding.subject = request.credential.subject;
  // The dereference relies on context(), which has already refused a credential without an id.
  binding.key_id = *request.credential.id;
  binding.line_id = request.line_id;
  binding.models = sorted_unique(request.models);
  binding.notes = request.notes;
  binding.website = ctx.site.web_url;
  // The result is kept and not unwrapped with KOVRA_TRY: an early return on failure would skip the
  // wipe on the next line.
  auto view = save_bound_locked(app, provider, binding);
  kovra_core::wipe(*provider.api_key);
  return view;
}

Result<void> validate_saved(state::App& app, const AccountContext& account,
                            const LocalProvider& provider) {
  if (!provider.platform) return {};
  const auto& binding = *provider.platform;
  // Rebuilt from the binding, so a provider saved under another account fails the identity check
  // in context().
  CredentialRef credential{"user", binding.issuer, binding.subject, binding.key_id, std::nullopt};
  Context ctx = KOVRA_TRY(context(app, account, credential, binding.line_id));
  const std::string line_now = no_trailing_slash(ctx.line_base_url);
  // With a stored line base, the line must be unchanged and the provider's address must still lie
  // on it; the value endpoint() returns is not needed. Without one, the saved address may be the
  // line itself or its default for the format: for line path /x and "openai_chat", /x and /x/v1
  // pass, /x/v2 does not.
  if (binding.line_base_url) {
    if (no_trailing_slash(*binding.line_base_url) != line_now) {
      return refusal(std::string(kAddressMoved));
    }
    KOVRA_TRY(options::endpoint(ctx.line_base_url, provider.api_format, provider.base_url));
  } else if (line_now != no_trailing_slash(provider.base_url)) {
    const std::string expected =
        KOVRA_TRY(options::endpoint(ctx.line_base_url, provider.api_format, std::nullopt));
    if (expected != no_trailing_slash(provider.base_url)) {
      return refusal(std::string(kAddressMoved));
    }
  }
  KOVRA_TRY(options::validate(provider.agent, binding.advanced, binding.models));
  auto stored = app.vault->get(provider.vault_handle);
  if (!stored.ok()) return std::move(stored).error();
  if (!*stored) return refusal("绑定凭据缺失，请重新保存。");
  // The vault copy must equal the secret just resolved, since a key that was rotated keeps its id
  // but no longer matches what was saved.
  if ((*stored)->view() != ctx.secret.view()) return refusal("平台密钥已轮换，请重新绑定保存。");
  KOVRA_TRY(ensure_secret_current(account, credential, (*stored)->view()));
  if (ctx.key.model_limits_enabled) {
    for (const auto& m : binding.models) {
      if (!key_allows(ctx.key, m)) return refusal("密钥模型权限已变化，请重新选择模型。");
    }
  }
  return ensure_identity(app, credential, ctx.login_epoch);
}

}  // namespace kovra_app::configuration::local_providers::platform
