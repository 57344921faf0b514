/*
 * Asks a provider's upstream service for its account balance and turns the reply into one uniform
 * record. query checks the provider and its revision, has endpoint map the base URL's host to a
 * service kind and a balance URL, reads the key from the vault and streams one bounded GET.
 * read_reply then picks the parser by that kind, so the kinds in the host table must match its
 * branches. A request that cannot be completed, or a body that is not JSON, comes back as an
 * error, while a reply without a usable amount becomes a Balance holding UsageResult::failed(). No
 * state is kept between calls.
 */
#include "app/provider_balance.h"

#include <charconv>
#include <cmath>

#include "core/site/build_settings.h"
#include "core/rfc3339.h"
#include "core/store/secret.h"
#include "core/net/url.h"

namespace kovra_app::provider_balance {

namespace http = kovra_core::http;
namespace json = kovra_core::json;
using Json = json::Json;
using kovra_core::ErrorCode;

KovraError err(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

Json UsageData::to_json() const {
  Json out = Json::object();
  if (plan_name) out["planName"] = *plan_name;
  if (extra) out["extra"] = *extra;
  if (is_valid) out["isValid"] = *is_valid;
  if (invalid_message) out["invalidMessage"] = *invalid_message;
  if (total) out["total"] = *total;
  if (used) out["used"] = *used;
  if (remaining) out["remaining"] = *remaining;
  if (unit) out["unit"] = *unit;
  return out;
}

Json UsageResult::to_json() const {
  Json out = Json::object();
  out["success"] = success;
  if (data) {
    Json list = Json::array();
    for (const UsageData& d : *data) list.push_back(d.to_json());
    out["data"] = list;
  }
  if (error) out["error"] = *error;
  return out;
}

// The parsers fail without setting an error text; read_reply swaps this result in, so the caller
// gets one message whatever the reply lacked.
UsageResult UsageResult::failed() {
  return UsageResult{false, std::nullopt, std::string(kNoWalletMessage)};
}

Json Balance::to_json() const {
  return json::object({{"provider_id", provider_id},
                       {"provider_revision", provider_revision},
                       {"checked_at", checked_at},
                       {"result", result.to_json()}});
}

Result<BalanceEndpoint> endpoint(std::string_view base_url) {
  Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(base_url);
  if (!url.ok()) return err("服务商地址无效。");
  if (url->scheme() != "https" || url->port_number().has_value() || url->has_credentials() ||
      !url->has_host() || url->hostname().empty()) {
    return err("余额查询只支持已识别的官方 HTTPS 服务商地址。");
  }
  const kovra_core::build_settings::BalanceHost* host =
      kovra_core::build_settings::balance_host(url->hostname());
  if (host == nullptr) return err("该服务商没有适配余额接口，请在服务商网站查看。");
  // The url comes from the host table and not from base_url, so the key goes only to an address
  // listed there.
  return BalanceEndpoint{std::string(host->kind), std::string(host->balance_url)};
}

UsageResult simple(std::string plan_name, std::optional<double> amount, std::string unit) {
  if (!amount || !std::isfinite(*amount)) return UsageResult{false, std::nullopt, std::nullopt};
  UsageData d;
  d.plan_name = std::move(plan_name);
  d.is_valid = true;
  d.remaining = *amount;
  d.unit = std::move(unit);
  return UsageResult{true, std::vector<UsageData>{std::move(d)}, std::nullopt};
}

namespace parsers {

std::optional<double> parse_f64_field(const Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(key));
  if (it == value.end()) return std::nullopt;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    std::string_view text = it->get_ref<const std::string&>();
    // A leading "+" is part of the written number; white space is not.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
      // from_chars takes no leading plus, so it is cut and "+1.5" reads as 1.5. "+-1" and a lone
      // "+" keep theirs and are refused below.
      text.remove_prefix(1);
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Both tests are needed: "12abc" converts to 12 without an error but stops before the end, and
    // "1e999" is reported as out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also accepts "inf" and "nan", which must not pass as amounts.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

UsageResult parse_novita_balance(const Json& reply) {
  const std::optional<double> raw = parse_f64_field(reply, "availableBalance");
  if (!raw) return UsageResult{false, std::nullopt, std::nullopt};
  // The field counts ten-thousandths of a dollar: 25000 becomes 2.5 USD.
  const double amount = *raw / 10'000;
  if (!std::isfinite(amount)) return UsageResult{false, std::nullopt, std::nullopt};
  return simple("Novita AI", amount, "USD");
}

UsageResult parse_openrouter_balance(const Json& reply) {
  // The amounts may sit under "data" or at the top level; the reference binds to whichever applies
  // without copying the tree.
  const Json& data = reply.is_object() && reply.contains("data") ? reply.at("data") : reply;
  const std::optional<double> credits = parse_f64_field(data, "total_credits");
  const std::optional<double> usage = parse_f64_field(data, "total_usage");
  // Two finite values can still have an infinite difference, as 1e308 minus -1e308 does. Credits
  // of 10 with usage of 2.5 leave 7.5.
  if (!credits || !usage || !std::isfinite(*credits - *usage)) {
    return UsageResult{false, std::nullopt, std::nullopt};
  }
  UsageData d;
  d.plan_name = "OpenRouter";
  d.is_valid = true;
  d.total = *credits;
  d.used = *usage;
  d.remaining = *credits - *usage;
  d.unit = "USD";
  return UsageResult{true, std::vector<UsageData>{std::move(d)}, std::nullopt};
}

UsageResult parse_deepseek_balance(const Json& reply) {
  if (!reply.is_object() || !reply.contains("balance_infos") ||
      !reply.at("balance_infos").is_array() || reply.at("balance_infos").empty()) {
    return UsageResult{false, std::nullopt, std::nullopt};
  }
  std::vector<UsageData> entries;
  bool any_positive = false;
  for (const Json& info : reply.at("balance_infos")) {
    std::string currency = "CNY";
    if (info.is_object() && info.contains("currency") && info.at("currency").is_string()) {
      currency = info.at("currency").get<std::string>();
    }
    UsageData d;
    d.plan_name = currency;
    d.unit = currency;
    d.is_valid = true;
    // Stays empty when the amount is missing or unreadable; the entry is kept all the same.
    d.remaining = parse_f64_field(info, "total_balance");
    any_positive = any_positive || (d.remaining && *d.remaining > 0);
    entries.push_back(std::move(d));
  }
  // Wallets at or below zero are dropped only when another one holds money: CNY 0 beside USD 5
  // leaves USD alone, while CNY 0 by itself stays and shows a zero balance. Entries without an
  // amount are kept in both cases.
  if (any_positive) {
    std::erase_if(entries, [](const UsageData& d) { return d.remaining && *d.remaining <= 0; });
  }
  return UsageResult{true, std::move(entries), std::nullopt};
}

}  // namespace parsers

UsageResult read_reply(std::string_view kind, const Json& reply) {
  // Starts as unsuccessful and without data, so a kind that matches no branch ends in failed().
  UsageResult r;
  if (kind == "openrouter") {
    r = parsers::parse_openrouter_balance(reply);
  } else if (kind == "novita") {
    r = parsers::parse_novita_balance(reply);
  } else if (kind == "deepseek") {
    r = parsers::parse_deepseek_balance(reply);
  } else if (kind == "stepfun") {
    r = simple("StepFun", parsers::parse_f64_field(reply, "balance"), "CNY");
  } else if (kind == "siliconflow-cn" || kind == "siliconflow-en") {
    // There is no fallback to the top level here: without "data" the null makes parse_f64_field
    // return none.
    const Json data =
        reply.is_object() && reply.contains("data") ? reply.at("data") : Json(nullptr);
    r = simple("SiliconFlow", parsers::parse_f64_field(data, "totalBalance"),
               kind.ends_with("cn") ? "CNY" : "USD");
  }
  bool usable = false;
  if (r.data) {
    // One entry with an amount is enough, and zero counts as an amount.
    for (const UsageData& d : *r.data) usable = usable || d.remaining.has_value();
  }
  return usable ? r : UsageResult::failed();
}

Result<Balance> query(const std::optional<kovra_core::settings::LocalProvider>& provider,
                      std::string_view id, std::string_view expected_revision,
                      const kovra_core::vault::Vault& vault, http::ClientOptions options) {
  if (!provider) return err("服务商已移除。");
  // A request based on older settings is turned away before the key is read.
  if (provider->revision != expected_revision) return err("服务商已变化，请刷新列表后再查询。");
  Result<BalanceEndpoint> target = endpoint(provider->base_url);
  if (!target.ok()) return std::move(target).error();
  Result<std::optional<kovra_core::SecretString>> key = vault.get(provider->vault_handle);
  if (!key.ok()) return std::move(key).error();
  if (!key->has_value()) return err("服务商密钥缺失。");

  // The request carries the key, so it must not be sent on to an address outside the host table. A
  // 302 ends as an HTTP status error below.
  options.follow_redirects = false;
  options.timeout = std::chrono::seconds(20);
  options.connect_timeout.reset();
  // The size rule below is this module's own; the client's cap sits above it.
  options.max_body_bytes = 4 * kMaxReplyBytes;
  std::optional<http::Client> client;
  try {
    client.emplace(std::move(options));
  } catch (const std::exception&) {
    return err("无法建立余额查询客户端。");
  }

  http::Request request = http::Request::get(target->url);
  std::string authorization = "Bearer ";
  authorization += (*key)->view();
  request.header("Authorization", authorization).header("accept", "application/json");
  // These two copies are cleared before anything is sent; the request's own header values are
  // needed until the stream ends and are wiped then.
  kovra_core::wipe(authorization);
  key->reset();

  // Written by the callbacks and read after the stream to choose the message. head tells a failure
  // before the response headers from one during the body.
  int status = 0;
  bool head = false;
  bool too_large = false;
  std::string body;
  Result<http::StreamResult> sent = client->stream(
      request,
      [&](const http::ResponseHead& h) {
        head = true;
        status = h.status;
        if (status < 200 || status > 299) return false;
        // A declared length above the limit stops the transfer early: 1048577 is refused, 1048576
        // passes. A missing, malformed or overflowing length is ignored, since the chunk handler
        // counts the bytes itself.
        if (const auto length = h.headers.get("content-length")) {
          std::uint64_t declared = 0;
          const auto [end, ec] =
              std::from_chars(length->data(), length->data() + length->size(), declared);
          if (ec == std::errc() && end == length->data() + length->size() &&
              declared > kMaxReplyBytes) {
            too_large = true;
            return false;
          }
        }
        return true;
      },
      [&](std::string_view chunk) {
        // Tested before appending, so body never grows past kMaxReplyBytes.
        if (body.size() + chunk.size() > kMaxReplyBytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  // Stands before the returns below so that the key is wiped after a failed request too.
  request.headers.wipe_values();
  if (!sent.ok()) {
    if (!head) return err("余额查询网络请求失败，已保留上次结果。");
    return err("余额响应读取中断，已保留上次结果。");
  }
  // This refusal and the size refusal rely on stream giving an ok result when a callback has
  // stopped it.
  if (status < 200 || status > 299) {
    return err("余额查询失败（HTTP " + std::to_string(status) + "），请检查服务商密钥或权限。");
  }
  if (too_large) return err("余额接口响应过大。");
  Result<json::Doc> doc = json::parse(body);
  if (!doc.ok()) return err("余额接口返回格式无效。");
  Balance out;
  out.provider_id = std::string(id);
  out.provider_revision = provider->revision;
  out.checked_at = kovra_core::rfc3339::format_utc(kovra_core::rfc3339::now());
  out.result = read_reply(target->kind, doc->value());
  return out;
}

}  // namespace kovra_app::provider_balance
