// Official accounts: the user's own ChatGPT membership ("codex") or GitHub
// Copilot ("copilot") subscription, added by an OAuth device-code sign-in or,
// for ChatGPT, imported from the Codex command-line tool's login file, and
// kept in the secure store for the local proxy.
//
// The store is the entry "official-accounts-v1": one JSON map from account
// identifier to Account, tokens included, at most 30 accounts. Every
// read-modify-write of it holds LOCK. Pending device flows live only in the
// Manager's memory, at most 4 at a time.
//
// Every refusal is CONFIG_AMBIGUOUS with a message for the user, except the
// secure store's own failures, which are passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sign_in/official_settings.h"
#include "core/error.h"
#include "core/net/http.h"
#include "core/formats/json.h"
#include "core/store/provider_records.h"
#include "core/runtime/runtime_sync.h"
#include "core/store/secret.h"
#include "core/store/vault.h"

namespace kovra_app::official_auth {

using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::SecretString;
using kovra_core::vault::Vault;

inline constexpr std::string_view kStoreEntry = "official-accounts-v1";
inline constexpr std::size_t kMaxAccounts = 30;
inline constexpr std::size_t kMaxPendingFlows = 4;
inline constexpr std::size_t kMaxResponseBytes = 1u << 20;

// The process-wide lock of the account store.
extern kovra_core::runtime::Mutex<> LOCK;

// The current UTC time in whole seconds since the Unix epoch.
std::int64_t now();

struct Copilot {
  SecretString token;
  std::string endpoint;  // the Copilot API base URL, no trailing "/"
  std::int64_t expires = 0;
};

struct Account {
  std::string id;
  std::string kind;  // "codex" or "copilot"
  std::string label;
  std::optional<std::string> workspace;  // the ChatGPT account id
  SecretString access;                   // ChatGPT access token, or the GitHub token
  std::optional<SecretString> refresh;
  std::optional<SecretString> id_token;
  std::int64_t expires = 0;  // Unix seconds of the access token's expiry; 0 unknown
  std::int64_t updated = 0;  // Unix seconds of the last sign-in or import
  std::string model;
  bool imported = false;  // follows the Codex login file instead of refreshing
  std::optional<Copilot> copilot;
};

// What the page sees of an account: never a token.
struct AccountView {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> workspace;
  std::string updated;  // RFC 3339, UTC
  std::string model;
  bool imported = false;

  kovra_core::json::Json to_json() const;
};
AccountView view(const Account& account);

// ---- The store -------------------------------------------------------------

// An absent entry is an empty map; an unreadable one "官方账户 Vault 记录损坏，
// 已保留现场。" (the entry is left as it is); more than 30 accounts "官方账户
// 数量超限。".
Result<std::map<std::string, Account>> load(const Vault& vault);
// Writes the whole map; the serialised text is wiped afterwards.
Result<void> save(const Vault& vault, const std::map<std::string, Account>& accounts);
// Every account as a view, in identifier order, read under LOCK.
Result<std::vector<AccountView>> list(const Vault& vault);
// Inserts or replaces an account under LOCK, keeping the model of a stored
// account with the same identifier; "最多保存 30 个官方账户。" when 30 others
// are stored.
Result<AccountView> store_account(const Vault& vault, Account account);

// The local proxy's provider record of each account, keyed by identifier.
std::map<std::string, kovra_core::settings::LocalProvider> profiles(
    const std::vector<AccountView>& accounts, const ServiceSettings& settings = service_settings());

// ---- Accounts from a ChatGPT login -------------------------------------------

// An account built from a token reply or from the "tokens" of Codex's login
// file ("access_token", "refresh_token", "id_token", optional "expires_in"):
// identity from the ID token's claims (its signature is not checked: the
// tokens come straight from the issuer or from the user's own file).
// `at` is the current time (Unix seconds) for "expires_in" and "updated".
Result<Account> from_codex(const kovra_core::json::Json& tokens, std::int64_t at = now());
// Reads "auth.json" in the Codex home without following links, as an
// imported account. The file is never written.
Result<Account> read_codex();

// ---- HTTP ------------------------------------------------------------------

// User-Agent "Kovra-Desktop-Official-Auth", no redirects, 30 s per request.
kovra_core::http::ClientOptions client_options();
Result<kovra_core::http::Client> client(kovra_core::http::ClientOptions options = client_options());

struct Reply {
  int status = 0;
  SecretString body;  // may hold tokens
};
// Sends a request. A failure before the reply's head is `network_message`;
// afterwards a body over 1 MiB (declared or read) is "官方授权响应超过大小限制。"
// and any other failure "官方授权响应读取中断。".
// The request's body and header values are wiped afterwards (they carry
// codes and tokens). `failure`, when given, receives the client's failure kind.
Result<Reply> send(const kovra_core::http::Client& client, kovra_core::http::Request request,
                   std::string_view network_message,
                   std::optional<kovra_core::http::Failure>* failure = nullptr);
// The body as JSON ("官方授权响应格式无效。"). The caller wipes the strings of
// the result (secret_json::wipe_strings) once it has taken what it needs.
Result<kovra_core::json::Json> response(Reply&& reply);

// ---- Credentials for the local proxy ----------------------------------------

// What one proxied request sends upstream for an official account.
struct Credential {
  std::string kind;
  SecretString token;    // the bearer token
  std::string base_url;  // replaces the provider's base URL for this request
  std::optional<std::string> account_id;  // ChatGPT: "chatgpt-account-id"
};

struct CredentialOptions {
  ServiceSettings settings = service_settings();
  kovra_core::http::ClientOptions http = client_options();
  std::function<std::int64_t()> unix_now = [] { return official_auth::now(); };
  // Seams for tests.
  std::function<Result<Account>()> read_codex = [] { return official_auth::read_codex(); };
  std::function<Result<void>(const Vault&, const std::map<std::string, Account>&)> save =
      [](const Vault& vault, const std::map<std::string, Account>& accounts) {
        return official_auth::save(vault, accounts);
      };
};

// Renews the account's Copilot token unless the cached one is good for more
// than 60 s. The API base must be HTTPS on port 443 within the Copilot domain.
Result<void> copilot(const kovra_core::http::Client& client, Account& account,
                     const CredentialOptions& options);

// The upstream credential of the stored account `id`, under LOCK: a Copilot
// token (renewed when due), or the ChatGPT access token (refreshed when it
// expires within 60 s; an imported account is re-read from Codex's login
// file and never refreshed). The accounts are saved afterwards. When that
// save fails the renewed account is kept in this process, used, and saved
// again by the next call, so a rotated refresh token is never lost.
Result<Credential> credential(const Vault& vault, std::string_view id,
                              const CredentialOptions& options = {});

// ---- Device flows ----------------------------------------------------------

struct Device {
  std::string handle;
  std::string kind;
  std::string user_code;
  std::string verification_url;
  std::int64_t interval = 0;
  std::int64_t expires_at = 0;

  kovra_core::json::Json to_json() const;
};

struct Poll {
  std::optional<AccountView> account;
  std::int64_t interval = 0;

  kovra_core::json::Json to_json() const;
};

class Manager {
 public:
  struct Options {
    ServiceSettings settings = service_settings();
    kovra_core::http::ClientOptions http = client_options();
    std::function<std::int64_t()> unix_now = [] { return official_auth::now(); };
  };

  Manager() : Manager(Options{}) {}
  explicit Manager(Options options) : options_(std::move(options)) {}

  // The body of the page command "start_official_auth".
  Result<Device> start(std::string_view kind);
  // One poll of a pending flow; on success the account is stored in `vault`
  // and the flow is forgotten.
  Result<Poll> poll(const Vault& vault, std::string_view handle);
  // Forgets a pending flow; an unknown handle is fine.
  void cancel(std::string_view handle);

  std::size_t pending() { return flows_.lock()->size(); }

 private:
  struct Pending {
    std::string kind;
    SecretString flow_id;  // GitHub's device_code or OpenAI's device_auth_id
    std::string user_code;
    std::int64_t expires_at = 0;
    std::int64_t interval = 0;
    std::int64_t next_poll = 0;
    bool busy = false;              // a poll of it is talking to the service
    bool exchange_unknown = false;  // a code exchange ended without a known result
  };
  enum class Step { Waiting, SlowDown, Done, Drop };

  Result<Poll> poll_openai(const Vault& vault, const std::string& handle, const Pending& flow);
  Result<Poll> poll_github(const Vault& vault, const std::string& handle, const Pending& flow);
  // Updates a flow after a poll that is still waiting.
  Poll wait_more(const std::string& handle, bool slow_down);
  void forget(const std::string& handle);
  void mark_exchange_unknown(const std::string& handle);
  void release(const std::string& handle);

  Options options_;
  kovra_core::runtime::Mutex<std::map<std::string, Pending>> flows_;
};

}  // namespace kovra_app::official_auth
