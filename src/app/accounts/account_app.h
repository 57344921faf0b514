// The account context of the application object.
#pragma once

#include <functional>

#include "app/accounts/account.h"
#include "app/state.h"

namespace kovra_app {

// The application's settings, store, client, login epoch and personal-key
// cache, with the access token source given (App::access_token) and the
// application's events.
AccountContext account_context(
    state::App& app,
    std::function<kovra_core::Result<kovra_core::SecretString>()> access_token,
    kovra_core::runtime::Runtime* runtime = &kovra_core::runtime::Runtime::global());

}  // namespace kovra_app
