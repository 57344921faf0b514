// The balance of a user-defined provider whose base URL is the official API
// host of one of the recognised upstream services (the host table is a build
// setting, core/site/build_settings.h): one authenticated GET of the service's
// balance URL with the provider's key, read into one uniform record.
//
// A request that cannot be made or fails on the way is a KovraError
// (CONFIG_AMBIGUOUS; the page keeps what it showed). A reply without a usable
// amount is a successful query whose result says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net/http.h"
#include "core/formats/json.h"
#include "core/store/provider_records.h"
#include "core/store/vault.h"

namespace kovra_app::provider_balance {

using kovra_core::KovraError;
using kovra_core::Result;

inline constexpr std::size_t kMaxReplyBytes = 1'048'576;
inline constexpr std::string_view kNoWalletMessage = "余额接口未返回可识别的钱包数据。";

struct BalanceEndpoint {
  std::string
      kind;  // "openrouter", "novita", "stepfun", "deepseek", "siliconflow-cn", "siliconflow-en"
  std::string url;
};

struct UsageData {
  std::optional<std::string> plan_name;
  std::optional<std::string> extra;
  std::optional<bool> is_valid;
  std::optional<std::string> invalid_message;
  std::optional<double> total;
  std::optional<double> used;
  std::optional<double> remaining;
  std::optional<std::string> unit;

  // Absent members are left out.
  kovra_core::json::Json to_json() const;
};

struct UsageResult {
  bool success = false;
  std::optional<std::vector<UsageData>> data;
  std::optional<std::string> error;

  kovra_core::json::Json to_json() const;
  static UsageResult failed();
};

struct Balance {
  std::string provider_id;
  std::string provider_revision;
  std::string checked_at;  // RFC 3339, UTC
  UsageResult result;

  kovra_core::json::Json to_json() const;
};

// CONFIG_AMBIGUOUS with the message: every refusal of this module.
KovraError err(std::string message);

// Recognises the service from the base URL's host (HTTPS on port 443, no
// credentials); its path plays no part.
Result<BalanceEndpoint> endpoint(std::string_view base_url);

// One entry with the amount as "remaining"; a result without data when the
// amount is absent or not finite.
UsageResult simple(std::string plan_name, std::optional<double> amount, std::string unit);

namespace parsers {
// A number, or a decimal text parsed as written ("1e3" included); none for
// anything else or a value that is not finite.
std::optional<double> parse_f64_field(const kovra_core::json::Json& value, std::string_view key);
UsageResult parse_novita_balance(const kovra_core::json::Json& reply);
UsageResult parse_deepseek_balance(const kovra_core::json::Json& reply);
UsageResult parse_openrouter_balance(const kovra_core::json::Json& reply);
}  // namespace parsers

// The reading of a reply of `kind`, with the failed result when it holds no
// entry with "remaining".
UsageResult read_reply(std::string_view kind, const kovra_core::json::Json& reply);

// The query for the provider the settings hold under `id` (none when it was
// removed), with its key from `vault`. `options` are the HTTP client's (no
// redirects and a 20 s limit are applied on top of them).
Result<Balance> query(const std::optional<kovra_core::settings::LocalProvider>& provider,
                      std::string_view id, std::string_view expected_revision,
                      const kovra_core::vault::Vault& vault,
                      kovra_core::http::ClientOptions options = {});

}  // namespace kovra_app::provider_balance
