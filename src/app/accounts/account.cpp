/*
 * Answers who is signed in by reading the vault and settings afresh at each call. A caller keeps
 * the result of `account_identity` and later passes it to `ensure_account_identity`, which
 * compares it with a new reading, so work begun under one account can stop once another is in
 * place.
 */
#include "app/accounts/account.h"

namespace kovra_app {

using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

std::int64_t AccountContext::unix_now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

Result<void> AccountContext::save(const kovra_core::settings::Settings& s) const {
  if (save_settings) return save_settings(s);
  return s.save();
}

std::optional<kovra_core::SecretString> AccountContext::cli_key() const {
  auto entry = vault->get(kCliKeyEntryName);
  // An unreadable vault and an absent entry look the same to the caller: none.
  if (!entry.ok() || !entry->has_value()) return std::nullopt;
  return std::move(**entry);
}

std::optional<kovra_auth::session::Session> current_session(const AccountContext& ctx) {
  auto entry = ctx.vault->get(kSessionEntryName);
  if (!entry.ok() || !entry->has_value()) return std::nullopt;
  auto session = kovra_auth::session::parse_session((*entry)->view());
  if (!session.ok()) return std::nullopt;
  return std::move(*session);
}

Result<AccountIdentity> account_identity(const AccountContext& ctx) {
  AccountIdentity identity;
  identity.issuer = ctx.settings->read()->issuer;
  auto entry = ctx.vault->get(kSessionEntryName);
  // Unlike a missing or unparsable session, which leaves the subject at its default, a vault
  // failure is passed on.
  if (!entry.ok()) return std::move(entry).error();
  if (entry->has_value()) {
    auto session = kovra_auth::session::parse_session((*entry)->view());
    if (session.ok()) identity.subject = session->sub;
  }
  return identity;
}

Result<void> ensure_account_identity(const AccountContext& ctx, const AccountIdentity& expected) {
  auto now = account_identity(ctx);
  // A failed reading counts as a changed account.
  if (now.ok() && *now == expected) return {};
  return KovraError(ErrorCode::SessionExpired, std::string(kAccountChangedMessage));
}

kovra_api::client::ApiClient api_client(const AccountContext& ctx) {
  return *ctx.api->read();
}

}  // namespace kovra_app
