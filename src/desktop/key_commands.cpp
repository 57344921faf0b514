/*
 * Carries out the page's account, key and credential commands against the platform, the secure
 * store and the settings. The usual path is a fresh context, then begin() for identity and token,
 * then the request, then a second identity check before the answer is returned or stored, so that
 * an account switched in the meantime does not receive another's data. Calls that change keys or
 * settings hold the configuration lock from start to end. Those that also touch cached secrets
 * take the cache lock after it. Records of minted keys reach the page masked, and a copied secret
 * goes to the clipboard. The registration at the end binds each operation to its command name.
 */
#include "desktop/key_commands.h"

#include "api/errors.h"
#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/accounts/personal_key_cache.h"
#include "core/redact.h"
#include "core/text.h"

namespace kovra_desktop::keys {

using kovra_app::AccountContext;
using kovra_app::AccountIdentity;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
using kovra_core::error::ErrorCode;
using Json = kovra_core::json::Json;
namespace api = kovra_api::types;

namespace {

constexpr std::string_view kPlatformKeyMessage = "a platform key starts with sk-";
constexpr std::string_view kRelayNotOfSiteMessage = "中转地址不属于当前站点，请重新选择线路。";

// Identity, token, identity check and a copy of the client: the first four
// steps of every account request.
struct Guarded {
  // Whose request this is; callers compare it with the signed-in account again once the platform
  // has answered.
  AccountIdentity identity;
  SecretString token;
  kovra_api::client::ApiClient client;
};

// The identity is read before the token and checked again after it. If the account changes between
// the two reads, the check fails and no token is paired with another account's identity.
Result<Guarded> begin(const AccountContext& ctx) {
  AccountIdentity identity = KOVRA_TRY(kovra_app::account_identity(ctx));
  SecretString token = KOVRA_TRY(ctx.access_token());
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, identity));
  return Guarded{std::move(identity), std::move(token), kovra_app::api_client(ctx)};
}

// The secret leaves the record; the page sees its mask only.
void mask_minted(MintedKey& key) {
  // A record that came without a secret is left as it is, its mask included. Otherwise the mask is
  // made first, because it needs the text, and the text is wiped before reset(), which by itself
  // would only release it.
  if (!key.key) return;
  key.masked_key = kovra_core::redact::prefix_suffix(*key.key);
  kovra_core::wipe(*key.key);
  key.key.reset();
}

// Text of nothing but white space gives an empty string. For " sk-ab\n" first is 1 and last is 5,
// so five characters from position 1 are kept: "sk-ab".
std::string trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// The token is fetched through the lambda when the context asks for it, not here. The lambda holds
// `app` by reference, so a context must not outlive the application object. An empty `save` leaves
// the context's own way of saving in place.
AccountContext context(App& app, const SaveSettings& save) {
  AccountContext ctx = kovra_app::account_context(app, [&app] { return app.access_token(); });
  if (save) ctx.save_settings = save;
  return ctx;
}

// ---- Account information ------------------------------------------------------

Result<kovra_app::AccountView> fetch_account(App& app) {
  return kovra_app::fetch_account(context(app));
}

Result<kovra_api::analytics::AccountAnalytics> fetch_account_analytics(App& app,
                                                                       const std::string& period,
                                                                       std::int32_t offset) {
  // A bad period or offset is refused before the identity or the token is asked for.
  KOVRA_TRY(kovra_api::analytics::validate_request(period, offset));
  const AccountContext ctx = context(app);
  Guarded g = KOVRA_TRY(begin(ctx));
  auto record = KOVRA_TRY(g.client.account_analytics(g.token.view(), period, offset));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  return record;
}

Result<std::map<std::string, api::GroupCatalog>> fetch_models(App& app) {
  const AccountContext ctx = context(app);
  Guarded g = KOVRA_TRY(begin(ctx));
  // The extra parentheses keep the comma inside the map type from splitting the macro's argument
  // in two.
  auto catalog = KOVRA_TRY((g.client.request_json<std::map<std::string, api::GroupCatalog>>(
      "GET", "/api/app-account/models", g.token.view())));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  return catalog;
}

// ---- Command-line keys ----------------------------------------------------------

Result<MintedKey> mint_key(App& app, const std::string& device_label,
                           const std::optional<std::string>& group, const SaveSettings& save) {
  // Held across the network calls as well, so no other holder of this lock can change the
  // configuration between minting the key and recording it as the default.
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app, save);
  const kovra_api::discovery::Discovery doc = KOVRA_TRY(app.discovery());
  if (!doc.supports_key_minting()) {
    return KovraError(ErrorCode::ScopeReconsentRequired,
                      "this deployment does not advertise keys.write yet; paste a key from the "
                      "web console");
  }
  const SecretString token = KOVRA_TRY(ctx.access_token());
  const kovra_api::client::ApiClient client = kovra_app::api_client(ctx);
  const AccountIdentity identity = KOVRA_TRY(kovra_app::account_identity(ctx));
  api::MintKeyRequest request{device_label, group, false};
  MintedKey minted = KOVRA_TRY(client.mint_cli_key(token.view(), request));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, identity));
  // The secret must be stored before mask_minted wipes it. An answer without a secret stores
  // nothing and leaves the present default alone.
  if (minted.key) {
    KOVRA_TRY(kovra_app::persist_default_key(ctx, minted.key_id, *minted.key, "cli", identity));
  }
  mask_minted(minted);
  return minted;
}

Result<std::vector<std::string>> adopt_key(App& app, const std::string& key,
                                           const SaveSettings& save) {
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app, save);
  const AccountIdentity identity = KOVRA_TRY(kovra_app::account_identity(ctx));
  SecretString candidate(std::string_view(trim_space(key)));
  // The length counts the prefix: "sk-" with 17 more characters makes 20 and passes, with 16 it is
  // refused. rfind from position 0 matches only at the very start, so "my-sk-..." does not pass.
  if (candidate.view().size() < 20 || candidate.view().rfind("sk-", 0) != 0) {
    return KovraError(ErrorCode::ApiKeyInvalid, std::string(kPlatformKeyMessage));
  }
  // Copied out so that the read guard ends with this statement and is not held during the relay
  // request or while the new default is saved.
  const std::string relay = app.settings.read()->relay_base_url;
  // The key goes only to a relay of the site, whatever the settings file says.
  if (!relay_base_allowed(relay, allowed_relay_bases(*app.site.read()))) {
    return KovraError(ErrorCode::ConfigAmbiguous, std::string(kRelayNotOfSiteMessage));
  }
  const kovra_api::client::ApiClient client = kovra_app::api_client(ctx).with_relay_base(relay);
  // Listing the models is the trial of the key as well as the result: a key the relay does not
  // accept is never stored.
  Result<std::vector<std::string>> models = client.relay_models(candidate.view());
  if (!models.ok()) {
    // The refusal here concerns the pasted key, not the signed-in session, so it gets the code of
    // a bad key. Other errors, such as a failed connection, pass through unchanged.
    if (models.error().code() == ErrorCode::AuthFailed) {
      return KovraError(ErrorCode::ApiKeyInvalid, "the relay rejected this key");
    }
    return std::move(models).error();
  }
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, identity));
  // A pasted key comes with no platform id, hence the empty one; its source is recorded as
  // "external".
  KOVRA_TRY(
      kovra_app::persist_default_key(ctx, std::nullopt, candidate.view(), "external", identity));
  return std::move(*models);
}

Result<std::vector<MintedKey>> list_keys(App& app) {
  const AccountContext ctx = context(app);
  Guarded g = KOVRA_TRY(begin(ctx));
  const Json data =
      KOVRA_TRY(g.client.request_json<Json>("GET", "/api/app-account/cli-keys", g.token.view()));
  // Both a bare array and an object with a "keys" field are accepted. Any other shape, for example
  // {"items": []}, leaves this empty array and gives an empty list rather than an error.
  Json source = Json::array();
  if (data.is_array()) {
    source = data;
  } else if (data.is_object() && data.contains("keys")) {
    source = data.at("keys");
  }
  Result<std::vector<MintedKey>> keys = kovra_core::json::read<std::vector<MintedKey>>(source);
  if (!keys.ok()) return KovraError(ErrorCode::ApiError, keys.error().message());
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // Applied to every entry, so a secret the platform might include in a listing does not reach the
  // page.
  for (MintedKey& k : *keys) mask_minted(k);
  return std::move(*keys);
}

Result<void> revoke_key(App& app, std::int64_t key_id, const SaveSettings& save) {
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app, save);
  Guarded g = KOVRA_TRY(begin(ctx));
  KOVRA_TRY(g.client.revoke_cli_key(g.token.view(), key_id));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // Runs only once the platform has revoked the key; a refused revocation leaves the default
  // selection standing. The source "cli" matches the one mint_key stores.
  return kovra_app::clear_matching_default(ctx, key_id, "cli", g.identity);
}

// ---- User keys ------------------------------------------------------------------

Result<api::KeyOptions> user_key_options(App& app) {
  const AccountContext ctx = context(app);
  Guarded g = KOVRA_TRY(begin(ctx));
  api::KeyOptions options = KOVRA_TRY(g.client.user_key_options(g.token.view()));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  return options;
}

Result<api::UserKeyPage> list_user_keys(App& app, std::optional<std::int32_t> page,
                                        std::optional<std::int32_t> size) {
  const AccountContext ctx = context(app);
  Guarded g = KOVRA_TRY(begin(ctx));
  // Without arguments this asks for page 1 with 20 entries.
  api::UserKeyPage result =
      KOVRA_TRY(g.client.list_user_keys(g.token.view(), page.value_or(1), size.value_or(20)));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // One entry that cannot be annotated fails the whole page.
  for (UserKey& key : result.items) KOVRA_TRY(kovra_app::annotate_user_key(key));
  return result;
}

Result<UserKey> get_user_key(App& app, std::int64_t key_id) {
  return kovra_app::get_user_key(context(app), key_id);
}

Result<void> copy_user_key(App& app, DesktopServices& services, std::int64_t key_id) {
  // Declared outside the block so that the clipboard is written after both locks are released.
  std::optional<SecretString> secret;
  {
    auto config = app.config_lock.lock();
    // Configuration lock first, cache lock second, as in delete_user_key and update_user_key.
    // Taking them in the opposite order anywhere could leave two calls waiting for each other.
    auto cache = kovra_app::personal_key_cache_lock().lock();
    const AccountContext ctx = context(app);
    Guarded g = KOVRA_TRY(begin(ctx));
    const UserKey key = KOVRA_TRY(g.client.get_user_key(g.token.view(), key_id));
    // Checked before the secret is asked for, so a key that is not a personal one is never
    // revealed here.
    KOVRA_TRY(kovra_app::ensure_personal_user_key(key));
    const CredentialRef ref = kovra_app::personal_key_reference(g.identity, key_id);
    SecretString revealed =
        KOVRA_TRY(kovra_app::reveal_personal_key_locked(ctx, ref, g.token.view()));
    // The identity is checked between revealing and caching, so the secret is not filed for an
    // account that is no longer signed in. If either step fails, nothing reaches the clipboard.
    KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
    KOVRA_TRY(kovra_app::store_personal_key_cache(ctx, ref, revealed.view()));
    secret = std::move(revealed);
  }
  return services.write_clipboard(*secret);
}

Result<UserKey> create_user_key(App& app, const api::UserKeyCreateRequest& req) {
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app);
  Guarded g = KOVRA_TRY(begin(ctx));
  const UserKey created = KOVRA_TRY(g.client.create_user_key(g.token.view(), req));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // The answer is the record as read back, not the one the creation returned. By now the key
  // exists, so a failed read keeps its own error code but carries created_key_id, letting the page
  // tell it from a failed creation.
  Result<UserKey> read = g.client.get_user_key(g.token.view(), created.id);
  if (!read.ok()) {
    return KovraError(read.error().code(), "密钥已创建，但读取详情失败。请刷新列表，勿重复创建。")
        .with("created_key_id", created.id);
  }
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  KOVRA_TRY(kovra_app::annotate_user_key(*read));
  return std::move(*read);
}

Result<UserKey> update_user_key(App& app, const api::UserKeyUpdateRequest& req, bool status_only,
                                const SaveSettings& save) {
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app, save);
  Guarded g = KOVRA_TRY(begin(ctx));
  const UserKey current = KOVRA_TRY(g.client.get_user_key(g.token.view(), req.id));
  KOVRA_TRY(kovra_app::ensure_personal_user_key(current));
  // A full edit overwrites the record, so it must name the version it was based on. A status
  // change alone is not refused for lacking one.
  if (!status_only && !req.expected_fingerprint) {
    return KovraError(ErrorCode::ConfigAmbiguous, "缺少密钥版本信息，请刷新详情后重新保存");
  }
  KOVRA_TRY(kovra_app::ensure_expected_fingerprint(current, req.expected_fingerprint));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  api::UserKeyUpdateRequest body = req;
  if (status_only) {
    // The body is rebuilt from the record just read and only the status is taken from the request;
    // whatever else the page sent along is not used.
    body = current.update_request();
    body.status = req.status;
  }
  // Lives outside the branches so that the cache lock, once taken, is held until the function
  // returns. It stays empty when a key is asked to be enabled and the answer agrees.
  std::optional<kovra_core::runtime::Mutex<>::Guard> cache;
  bool invalidated = false;
  // Status 1 is enabled. For anything else the cached secret goes before the request is sent, so
  // it is gone even if the answer is lost; a failed update costs only the cached copy.
  if (req.status != 1) {
    cache.emplace(kovra_app::personal_key_cache_lock().lock());
    KOVRA_TRY(kovra_app::invalidate_cached_personal_key(ctx, g.identity, req.id));
    invalidated = true;
  }
  Result<UserKey> updated = g.client.update_user_key(g.token.view(), body, status_only);
  if (!updated.ok()) return std::move(updated).error();
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // The platform's answer decides, not the request. Asked for 1 and answered 2, the cache is
  // invalidated here and a matching default is cleared. Asked for 2 and answered 1, the cache is
  // already emptied but the default stays.
  if (updated->status != 1) {
    // A key that did not end up enabled must not be served from the cache,
    // whatever status was asked for.
    if (!invalidated) {
      // Reached only when the branch above did not run, so this call does not ask for a lock it
      // already holds.
      cache.emplace(kovra_app::personal_key_cache_lock().lock());
      KOVRA_TRY(kovra_app::invalidate_cached_personal_key(ctx, g.identity, req.id));
    }
    KOVRA_TRY(kovra_app::clear_matching_default(ctx, req.id, "user", g.identity));
  }
  KOVRA_TRY(kovra_app::annotate_user_key(*updated));
  return std::move(*updated);
}

Result<UserKey> select_user_key(App& app, std::int64_t key_id, const SaveSettings& save) {
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app, save);
  Guarded g = KOVRA_TRY(begin(ctx));
  UserKey key = KOVRA_TRY(g.client.get_user_key(g.token.view(), key_id));
  // The current time is part of the test. An unusable key is refused before its secret is resolved
  // and before the default changes.
  KOVRA_TRY(kovra_app::ensure_usable_personal_key(key, ctx.unix_now()));
  const CredentialRef ref = kovra_app::personal_key_reference(g.identity, key_id);
  const SecretString secret = KOVRA_TRY(kovra_app::resolve_secret(ctx, ref));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // Stored with the id and the source "user", the pair by which update_user_key and
  // delete_user_key later find and clear this default.
  KOVRA_TRY(kovra_app::persist_default_key(ctx, key_id, secret.view(), "user", g.identity));
  KOVRA_TRY(kovra_app::annotate_user_key(key));
  return key;
}

Result<void> delete_user_key(App& app, std::int64_t key_id, const SaveSettings& save) {
  auto config = app.config_lock.lock();
  auto cache = kovra_app::personal_key_cache_lock().lock();
  const AccountContext ctx = context(app, save);
  Guarded g = KOVRA_TRY(begin(ctx));
  const UserKey key = KOVRA_TRY(g.client.get_user_key(g.token.view(), key_id));
  KOVRA_TRY(kovra_app::ensure_personal_user_key(key));
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  // The cached secret goes before the deletion is sent: the other order could leave a secret
  // cached for a key that no longer exists. If the deletion then fails, the default selection is
  // still untouched.
  KOVRA_TRY(kovra_app::invalidate_cached_personal_key(ctx, g.identity, key_id));
  const std::string path = KOVRA_TRY(kovra_api::client::user_key_path(key_id));
  Result<std::optional<Json>> deleted =
      g.client.request_json<std::optional<Json>>("DELETE", path, g.token.view());
  if (!deleted.ok()) return kovra_api::client::user_key_feature_error(deleted.error());
  KOVRA_TRY(kovra_app::ensure_account_identity(ctx, g.identity));
  return kovra_app::clear_matching_default(ctx, key_id, "user", g.identity);
}

// ---- Credential selection -------------------------------------------------------

Result<CredentialRef> default_credential_ref(App& app) {
  return kovra_app::default_credential_ref(context(app));
}

Result<void> save_credential_selection(App& app, const std::vector<std::string>& target_tools,
                                       const CredentialRef& ref, const SaveSettings& save) {
  auto held = app.config_lock.lock();
  const AccountContext ctx = context(app, save);
  if (target_tools.empty() || target_tools.size() > 2) {
    return KovraError(ErrorCode::ConfigAmbiguous, "请选择目标工具");
  }
  // Every name is checked before any setting changes, so a list with one unknown tool changes
  // nothing. A repeated name passes and just sets the same entry twice.
  for (const std::string& tool : target_tools) {
    if (tool != "codex" && tool != "claude") {
      return KovraError(ErrorCode::ConfigAmbiguous, "此工具尚不支持配置");
    }
  }
  // Called for its errors alone; the metadata itself is not used.
  KOVRA_TRY(kovra_app::credential_metadata(ctx, ref, ""));
  // The secret is resolved and retained before the settings point to it, so a failure here leaves
  // the earlier selection in force.
  if (ref.source == "external" || ref.source == "cli") {
    const SecretString secret = KOVRA_TRY(kovra_app::resolve_secret(ctx, ref));
    KOVRA_TRY(kovra_app::retain_cli_credential(ctx, ref, secret.view()));
  }
  // This guard covers the change, the save and the way back, so the selection is not open to other
  // users of the settings until its outcome is known.
  auto settings = app.settings.write();
  // A copy of the whole map, so that putting it back also removes entries that did not exist
  // before.
  const std::map<std::string, CredentialRef> earlier = settings->configuration_keys;
  for (const std::string& tool : target_tools) {
    // The settings use another name than the page for one tool: ["codex", "claude"] sets "codex"
    // and "claude_code".
    settings->configuration_keys[tool == "codex" ? "codex" : "claude_code"] = ref;
  }
  if (auto saved = ctx.save(*settings); !saved.ok()) {
    // A selection the user was told had failed must not be written later.
    settings->configuration_keys = earlier;
    return saved;
  }
  return {};
}

}  // namespace kovra_desktop::keys

namespace kovra_desktop {

using commands::Args;
using commands::Json;

void register_key_commands(commands::CommandTable& table,
                           std::shared_ptr<kovra_app::state::App> app,
                           std::shared_ptr<DesktopServices> services,
                           const PageCommandOptions& options) {
  namespace json = kovra_core::json;
  using kovra_core::Result;
  // Copied because the handlers outlive this call, while `options` is only a reference. They
  // capture the shared pointers by value for the same reason.
  const SaveSettings save = options.save_settings;

  table.set_handler("fetch_account", [app](const Args&) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::fetch_account(*app)));
  });
  table.set_handler("fetch_account_analytics", [app](const Args& a) -> Result<Json> {
    return json::write(KOVRA_TRY(
        keys::fetch_account_analytics(*app, a.text("period"), a.i32("timezoneOffsetMinutes"))));
  });
  table.set_handler("fetch_models", [app](const Args&) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::fetch_models(*app)));
  });
  table.set_handler("mint_key", [app, save](const Args& a) -> Result<Json> {
    return json::write(
        KOVRA_TRY(keys::mint_key(*app, a.text("deviceLabel"), a.opt_text("group"), save)));
  });
  table.set_handler("adopt_key", [app, save](const Args& a) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::adopt_key(*app, a.text("key"), save)));
  });
  table.set_handler("list_keys", [app](const Args&) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::list_keys(*app)));
  });
  table.set_handler("revoke_key", [app, save](const Args& a) -> Result<Json> {
    KOVRA_TRY(keys::revoke_key(*app, a.i64("keyId"), save));
    return Json(nullptr);
  });
  table.set_handler("get_user_key_options", [app](const Args&) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::user_key_options(*app)));
  });
  table.set_handler("list_user_keys", [app](const Args& a) -> Result<Json> {
    std::optional<std::int32_t> page, size;
    // Null stays an empty optional and gets its default in list_user_keys: page 3 with a null
    // pageSize asks for page 3 with 20 entries.
    if (!a.value("page").is_null()) page = a.i32("page");
    if (!a.value("pageSize").is_null()) size = a.i32("pageSize");
    return json::write(KOVRA_TRY(keys::list_user_keys(*app, page, size)));
  });
  table.set_handler("get_user_key", [app](const Args& a) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::get_user_key(*app, a.i64("keyId"))));
  });
  table.set_handler("copy_user_key", [app, services](const Args& a) -> Result<Json> {
    KOVRA_TRY(keys::copy_user_key(*app, *services, a.i64("keyId")));
    // The page learns only that the copy succeeded; the secret is not part of the answer.
    return Json(nullptr);
  });
  table.set_handler("create_user_key", [app](const Args& a) -> Result<Json> {
    const auto req = a.record<kovra_api::types::UserKeyCreateRequest>("req");
    return json::write(KOVRA_TRY(keys::create_user_key(*app, req)));
  });
  table.set_handler("update_user_key", [app, save](const Args& a) -> Result<Json> {
    const auto req = a.record<kovra_api::types::UserKeyUpdateRequest>("req");
    // Left out, this means a full edit, which then needs the expected fingerprint in `req`.
    const bool status_only = a.opt_boolean("statusOnly").value_or(false);
    return json::write(KOVRA_TRY(keys::update_user_key(*app, req, status_only, save)));
  });
  table.set_handler("select_user_key", [app, save](const Args& a) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::select_user_key(*app, a.i64("keyId"), save)));
  });
  table.set_handler("delete_user_key", [app, save](const Args& a) -> Result<Json> {
    KOVRA_TRY(keys::delete_user_key(*app, a.i64("keyId"), save));
    return Json(nullptr);
  });
  table.set_handler("default_credential_ref", [app](const Args&) -> Result<Json> {
    return json::write(KOVRA_TRY(keys::default_credential_ref(*app)));
  });
  table.set_handler("save_credential_selection", [app, save](const Args& a) -> Result<Json> {
    const auto ref = a.record<kovra_core::settings::CredentialRef>("credentialRef");
    KOVRA_TRY(keys::save_credential_selection(*app, a.text_list("targetTools"), ref, save));
    return Json(nullptr);
  });
}

}  // namespace kovra_desktop
