#include "app/accounts/account_app.h"

namespace kovra_app {

AccountContext account_context(
    state::App& app, std::function<kovra_core::Result<kovra_core::SecretString>()> access_token,
    kovra_core::runtime::Runtime* runtime) {
  AccountContext ctx;
  ctx.settings = &app.settings;
  ctx.vault = app.vault;
  ctx.api = &app.api;
  ctx.access_token = std::move(access_token);
  ctx.login_epoch = app.login_epoch;
  ctx.personal_key_cache = app.personal_key_cache;
  ctx.emit = [&app](AppEvent event) { app.emit(std::move(event)); };
  ctx.runtime = runtime;
  return ctx;
}

}  // namespace kovra_app
