// The application's side of the platform sign-in, built over narrow
// interfaces so that the application object only wires its fields in:
//
// - LoginGate: the login generation (App::login_epoch), the wake-up of
//   waiting sign-ins (App::login_notify) and the pending browser sign-in
//   (App::pending_login), with invalidate_login on top;
// - SessionSlot: the one session manager of the process (App::session_manager
//   with App::session_init_lock), created once under a lock;
// - sign_out_session: the part of sign-out from taking the stored session to
//   starting the revocation;
// - access_token: App::access_token's event on a lost session;
// - discovery_reply and backup_discovery_reply: the HTTP checks of the
//   issuer's discovery document and of its backup entry, before the document
//   is parsed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/flow.h"
#include "auth/session.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/runtime/runtime_clock.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/vault.h"

namespace kovra_app::state {

using kovra_auth::session::Session;
using kovra_auth::session::SessionManager;
using kovra_core::KovraError;
using kovra_core::Result;

inline constexpr std::string_view kLoginReplacedMessage = "login was cancelled or replaced";

class LoginGate {
 public:
  struct Pending {
    std::uint64_t generation = 0;
    kovra_auth::flow::AuthFlow flow;
    std::optional<std::string> route;
  };

  explicit LoginGate(std::shared_ptr<std::atomic<std::uint64_t>> epoch)
      : epoch_(std::move(epoch)) {}

  // App::invalidate_login: the generation moves on by one, the personal keys
  // held in memory are forgotten, every waiting sign-in is woken and the
  // pending one is dropped (its listener released). Locks are taken one
  // after another, never two at once.
  void invalidate(const std::function<void()>& clear_personal_keys);

  std::uint64_t current() const { return epoch_->load(); }
  // SESSION_EXPIRED "login was cancelled or replaced" once the generation
  // has moved on.
  Result<void> ensure_current(std::uint64_t generation) const;

  // A wake-up for the next invalidation: the token is cancelled by it.
  // Register before checking the generation; hand the token to the sign-in
  // step (AuthFlow::finish ends with SESSION_EXPIRED when it fires).
  kovra_core::runtime::CancelToken wake_token();

  // Stores the pending sign-in, dropping any that was there.
  void store(Pending pending);
  std::optional<Pending> take();

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> epoch_;
  kovra_core::runtime::Mutex<std::vector<kovra_core::runtime::CancelToken>> waiters_;
  kovra_core::runtime::Mutex<std::optional<Pending>> pending_;
};

class SessionSlot {
 public:
  using ManagerPtr = std::shared_ptr<SessionManager>;

  // The manager, when one has been created.
  ManagerPtr get() const { return *manager_.read(); }

  // App::sessions: the existing manager, or one made by `create` under the
  // initialisation lock (the second look under it makes sure that only one
  // is ever made). Nothing is kept when `create` fails.
  Result<ManagerPtr> get_or_create(const std::function<Result<ManagerPtr>()>& create);

  // The lock App::logout holds while it takes the session out.
  kovra_core::runtime::RwLock<ManagerPtr>::ReadGuard read() const { return manager_.read(); }

 private:
  kovra_core::runtime::RwLock<ManagerPtr> manager_;
  kovra_core::runtime::Mutex<> init_;
};

// App::access_token: the manager's token; a lost session (SESSION_REVOKED or
// SESSION_EXPIRED) also tells the page through `auth_changed(false)`, after
// the token lock has been released.
Result<kovra_core::SecretString> access_token(
    const std::function<Result<SessionSlot::ManagerPtr>()>& sessions,
    const std::function<void(bool signed_in)>& auth_changed);

// Steps 5 to 11 of App::logout (the caller has cancelled the probe run,
// taken the configuration lock, invalidated the sign-in and emptied the
// previews).
struct SignOut {
  const SessionSlot* sessions = nullptr;
  const kovra_core::vault::Vault* vault = nullptr;
  std::function<void(bool signed_in)> auth_changed;
  // The revocation endpoint for a taken session: the cached discovery
  // document projected onto the session's route; none when nothing is
  // cached, the projection fails or the document names none. Must not fetch.
  std::function<std::optional<std::string>(const Session&)> revocation_endpoint;
  std::string client_id;
  // Runs the revocation detached (the runtime's spawn, its handle dropped).
  std::function<void(std::function<void()>)> spawn;
  // The token client's options for the revocation; the defaults when unset.
  std::optional<kovra_core::http::ClientOptions> client_options;
};

// Takes the stored session out: through the manager when there is one
// (take_session: waits for a running refresh, clears all three entries),
// else straight from the store ("oidc-session" deleted, the access cache
// removed with its failure ignored; the refresh marker left). Then tells the
// page and starts the revocation of the refresh token. A store failure ends
// it before the event.
Result<void> sign_out_session(const SignOut& s);

// App::discovery steps 4 to 9: GET of the well-known URL with the account
// API client's HTTP client, and the checks on the reply before it is parsed
// as a Discovery (502/503/504 NETWORK_UNREACHABLE "discovery endpoint
// unavailable (HTTP N)", an empty 404 OIDC_DISABLED, HTML
// CAPTIVE_PORTAL_SUSPECTED). Transport failures as the account API client
// reports them: NETWORK_UNREACHABLE for time-outs and connection failures,
// else API_ERROR.
Result<std::string> discovery_reply(const kovra_core::http::Client& client,
                                    const std::string& well_known_url);

// backup_discovery steps 3 to 6: GET of "<route base>/.well-known/openid-
// configuration" with a client of its own (5 s to connect, 8 s in all, no
// redirects, no default headers), at most 65,536 bytes of body. `options`
// lets a test add trust anchors; the limits above are applied on top.
Result<std::string> backup_discovery_reply(
    const std::string& route_base, std::optional<kovra_core::http::ClientOptions> options = {});

}  // namespace kovra_app::state
