#include "app/accounts/credentials.h"

#include "api/client.h"
#include "app/accounts/personal_key_cache.h"
#include "app/accounts/user_keys.h"
#include "core/digest.h"
#include "core/formats/json.h"
#include "core/store/secret_json.h"
#include "core/text.h"

namespace kovra_app {

namespace {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
namespace json = kovra_core::json;

KovraError err(ErrorCode code, std::string_view message) {
  return KovraError(code, std::string(message));
}

bool well_formed_handle(const std::optional<std::string>& handle) {
  if (!handle || handle->size() != 64) return false;
  for (char c : *handle) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The stored record: the reference and the secret, as an object (or the two
// values as an array).
struct RetainedCliCredential {
  CredentialRef reference;
  std::string secret;
};

}  // namespace

}  // namespace kovra_app

template <>
struct kovra_core::json::Codec<kovra_app::RetainedCliCredential> {
  static Result<kovra_app::RetainedCliCredential> read(const Node& n) {
    RecordReader r(n, "RetainedCliCredential");
    kovra_app::RetainedCliCredential v;
    r.required("reference", v.reference);
    r.required("secret", v.secret);
    return r.finish(std::move(v));
  }
};

namespace kovra_app {

// ---- Retained tool credentials ----------------------------------------------

std::string credential_handle(std::string_view secret) {
  return kovra_core::digest::sha256_hex(secret);
}

Result<std::string> credential_ref_compact(const CredentialRef& ref) {
  return json::to_compact(json::write(ref));
}

Result<std::string> retained_credential_name(const CredentialRef& ref) {
  const std::string compact = KOVRA_TRY(credential_ref_compact(ref));
  return std::string(kRetainedCredentialPrefix) + kovra_core::digest::sha256_hex(compact);
}

Result<CredentialRef> retain_cli_credential(const AccountContext& ctx, CredentialRef ref,
                                            std::string_view secret) {
  ref.local_handle = credential_handle(secret);
  const std::string name = KOVRA_TRY(retained_credential_name(ref));
  kovra_core::secret_json::ObjectWriter w;
  w.value("reference", json::write(ref)).string("secret", secret);
  const SecretString record = w.finish();
  KOVRA_TRY(ctx.vault->set(name, record.view()));
  return ref;
}

Result<std::optional<SecretString>> retained_cli_secret(const AccountContext& ctx,
                                                        const CredentialRef& ref) {
  if (!well_formed_handle(ref.local_handle)) return std::optional<SecretString>{};
  const std::string name = KOVRA_TRY(retained_credential_name(ref));
  std::optional<SecretString> entry = KOVRA_TRY(ctx.vault->get(name));
  if (!entry) {
    entry = KOVRA_TRY(ctx.vault->get(std::string(kAcquiredCliPrefix) + *ref.local_handle));
  }
  if (!entry) return std::optional<SecretString>{};

  auto doc = json::parse(entry->view());
  if (!doc.ok()) return err(ErrorCode::ConfigAmbiguous, "本地应用凭据记录无效，请重新配置");
  auto record = json::read<RetainedCliCredential>(doc->root());
  kovra_core::secret_json::wipe_strings(doc->value());
  if (!record.ok()) return err(ErrorCode::ConfigAmbiguous, "本地应用凭据记录无效，请重新配置");
  SecretString secret(std::move(record->secret));
  const CredentialRef& stored = record->reference;
  const bool fits = stored.source == ref.source && stored.issuer == ref.issuer &&
                    stored.subject == ref.subject && stored.id == ref.id &&
                    stored.local_handle && stored.local_handle->size() == 64 &&
                    *stored.local_handle == *ref.local_handle &&
                    credential_handle(secret.view()) == *ref.local_handle;
  if (!fits) return err(ErrorCode::ConfigAmbiguous, "本地应用凭据已改变，请重新配置");
  return std::optional<SecretString>(std::move(secret));
}

// ---- Resolution ---------------------------------------------------------------

Result<void> check_personal_cache_identity(const AccountContext& ctx, const CredentialRef& ref) {
  const bool same_issuer = ctx.settings->read()->issuer == ref.issuer;
  if (same_issuer) {
    auto session = current_session(ctx);
    if (session && !session->sub.empty() && session->sub == ref.subject) return {};
  }
  return err(ErrorCode::ConfigAmbiguous, kKeyAccountChangedMessage);
}

Result<void> check_personal_cache_epoch(const AccountContext& ctx, const CredentialRef& ref,
                                        std::uint64_t epoch) {
  KOVRA_TRY(check_personal_cache_identity(ctx, ref));
  if (ctx.epoch() != epoch) return err(ErrorCode::ConfigAmbiguous, kKeyAccountChangedMessage);
  return {};
}

namespace {

Result<SecretString> resolve_personal(const AccountContext& ctx, const CredentialRef& ref) {
  auto held = personal_key_cache_lock().lock();
  KOVRA_TRY(check_personal_cache_identity(ctx, ref));
  const std::string name = KOVRA_TRY(personal_key_cache_name(ref));
  const std::uint64_t epoch = ctx.epoch();

  // Memory.
  std::optional<SecretString> hit;
  {
    auto guard = KOVRA_TRY(ctx.personal_key_cache->lock());
    guard->prune(epoch, ctx.clock->now());
    auto it = guard->entries.find(name);
    if (it != guard->entries.end()) hit.emplace(it->second.secret.view());
  }
  if (hit) {
    KOVRA_TRY(check_personal_cache_epoch(ctx, ref, epoch));
    return std::move(*hit);
  }

  // The keychain record; never with the file-backed store.
  if (ctx.keychain()) {
    std::optional<SecretString> entry = KOVRA_TRY(ctx.vault->get(name));
    if (entry && !kovra_core::text::is_blank(entry->view())) {
      auto record = parse_personal_key_record(entry->view(), ctx.unix_now());
      if (record) {
        KOVRA_TRY(cache_personal_key_in_memory(ctx, name, record->first.view(), record->second,
                                               epoch));
        KOVRA_TRY(check_personal_cache_epoch(ctx, ref, epoch));
        return std::move(record->first);
      }
      KOVRA_TRY(ctx.vault->remove(name));
    }
  }

  // Reveal.
  const SecretString token = KOVRA_TRY(ctx.access_token());
  SecretString secret = KOVRA_TRY(reveal_personal_key_locked(ctx, ref, token.view()));
  KOVRA_TRY(check_personal_cache_epoch(ctx, ref, epoch));
  KOVRA_TRY(store_personal_key_cache_at(ctx, ref, secret.view(), epoch));
  return secret;
}

}  // namespace

Result<SecretString> resolve_secret(const AccountContext& ctx, const CredentialRef& ref) {
  const bool retained_road = ref.source == "cli" || ref.source == "external";
  if (retained_road) {
    std::optional<SecretString> retained = KOVRA_TRY(retained_cli_secret(ctx, ref));
    if (retained) return std::move(*retained);
  }
  if (ref.source == "user") return resolve_personal(ctx, ref);

  std::optional<SecretString> cli_key = ctx.cli_key();
  if (!cli_key) return err(ErrorCode::ApiKeyInvalid, kLocalCredentialLostMessage);
  // A minted or pasted key named by its handle resolves to the default key
  // only when the default key is that very key.
  if (retained_road && ref.local_handle &&
      credential_handle(cli_key->view()) != *ref.local_handle) {
    return err(ErrorCode::ConfigAmbiguous, kDefaultChangedMessage);
  }
  return std::move(*cli_key);
}

// ---- Metadata, default credential and selection ------------------------------

namespace {

Result<void> check_session_subject(const AccountContext& ctx, const CredentialRef& ref) {
  auto session = current_session(ctx);
  if (!session) return err(ErrorCode::AuthFailed, "请先登录账户");
  if (session->sub.empty() || session->sub != ref.subject) {
    return err(ErrorCode::ConfigAmbiguous, "登录账户已改变，请重新选择密钥");
  }
  return {};
}

bool model_allowed(const std::string& limits, std::string_view model) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = limits.find(',', start);
    std::string_view piece(limits.data() + start,
                           (comma == std::string::npos ? limits.size() : comma) - start);
    const auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (piece == model) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

}  // namespace

Result<std::string> credential_metadata(const AccountContext& ctx, const CredentialRef& ref,
                                        std::string_view model) {
  const std::string issuer = ctx.settings->read()->issuer;
  if (issuer != ref.issuer) return err(ErrorCode::ConfigAmbiguous, "账户来源已改变，请重新选择密钥");

  if (ref.source == "user") {
    KOVRA_TRY(check_session_subject(ctx, ref));
    if (!ref.id || *ref.id <= 0) return err(ErrorCode::ConfigAmbiguous, kMissingKeyIdMessage);
    const SecretString token = KOVRA_TRY(ctx.access_token());
    kovra_api::types::UserKey key = KOVRA_TRY(([&]() -> Result<kovra_api::types::UserKey> {
      auto api = ctx.api->read();
      return api->get_user_key(token.view(), *ref.id);
    })());
    if (!model.empty() && key.model_limits_enabled && !model_allowed(key.model_limits, model)) {
      return err(ErrorCode::GroupOrModelUnavailable, "所选模型不在此密钥的模型限制中");
    }
    return personal_policy(key, ctx.unix_now());
  }
  if (ref.source != "cli" && ref.source != "external") {
    return err(ErrorCode::ConfigAmbiguous, "不支持的密钥来源");
  }
  if (ref.source == "cli") KOVRA_TRY(check_session_subject(ctx, ref));

  std::optional<SecretString> retained = KOVRA_TRY(retained_cli_secret(ctx, ref));
  if (retained) return ref.local_handle.value_or(std::string());
  const CredentialRef current = KOVRA_TRY(default_credential_ref(ctx));
  if (current != ref) return err(ErrorCode::ConfigAmbiguous, kDefaultChangedMessage);
  return current.local_handle.value_or(std::string());
}

Result<CredentialRef> default_credential_ref(const AccountContext& ctx) {
  const kovra_core::settings::Settings settings = *ctx.settings->read();
  std::optional<SecretString> secret = ctx.cli_key();
  if (!secret) return err(ErrorCode::ApiKeyInvalid, "尚未选择或导入密钥");
  const std::string source = settings.cli_key_source.value_or("external");
  if (source != "user" && source != "cli" && source != "external") {
    return err(ErrorCode::ApiKeyInvalid, "本机默认凭据来源无效，请重新选择或导入密钥");
  }
  if (settings.cli_key_issuer && *settings.cli_key_issuer != settings.issuer) {
    return err(ErrorCode::SessionExpired, "默认凭据不属于当前站点，请重新选择或导入密钥");
  }
  if (source == "user" || source == "cli") {
    auto session = current_session(ctx);
    if (!session) return err(ErrorCode::AuthFailed, "请先登录账户");
    const bool belongs =
        !kovra_core::text::is_blank(session->sub) && settings.cli_key_subject &&
        *settings.cli_key_subject == session->sub &&
        (source != "user" || (settings.cli_key_id && *settings.cli_key_id > 0));
    if (!belongs) {
      return err(ErrorCode::SessionExpired, "默认凭据不属于当前登录账户，请重新选择密钥");
    }
  }
  CredentialRef ref;
  ref.source = source;
  ref.issuer = settings.cli_key_issuer.value_or(settings.issuer);
  ref.subject = settings.cli_key_subject.value_or(std::string());
  ref.id = settings.cli_key_id;
  ref.local_handle = credential_handle(secret->view());
  return ref;
}

Result<SecretString> resolve_probe_credential(const AccountContext& ctx, const CredentialRef& ref) {
  KOVRA_TRY(credential_metadata(ctx, ref, ""));
  return resolve_secret(ctx, ref);
}

Result<std::string> personal_policy(const kovra_api::types::UserKey& key, std::int64_t now) {
  if (key.application_binding_id != 0 || key.kind == "platform_application") {
    return err(ErrorCode::ConfigAmbiguous, "应用管理密钥应通过其专用操作使用");
  }
  const bool usable = key.status == 1 && (key.expired_time <= 0 || key.expired_time > now) &&
                      (key.unlimited_quota || key.remain_quota >= 1);
  if (!usable) return err(ErrorCode::ApiKeyInvalid, "此密钥已停用、过期或额度耗尽");
  return editable_fingerprint(key);
}

Result<SecretString> tool_secret(const AccountContext& ctx,
                                 const std::optional<kovra_core::settings::AppliedBinding>& binding) {
  if (!binding) {
    return err(ErrorCode::ConfigAmbiguous, "旧版配置缺少独立凭据记录，请先为此工具确认配置");
  }
  const KovraError lost = err(ErrorCode::ApiKeyInvalid, "此工具保存的凭据已丢失，请重新配置");
  if (!binding->vault_handle.starts_with(kBindingSecretPrefix)) return lost;
  std::optional<SecretString> entry = KOVRA_TRY(ctx.vault->get(binding->vault_handle));
  if (!entry) return lost;
  return std::move(*entry);
}

Result<CredentialRef> selected_credential_ref(const std::optional<CredentialRef>& choice) {
  if (choice) return *choice;
  return err(ErrorCode::ConfigAmbiguous, "自动密钥尚未准备完成，请重新配置");
}

}  // namespace kovra_app
