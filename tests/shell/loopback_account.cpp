// The account side of the loopback platform, on the account API fakes.
#include <atomic>
#include <mutex>

#include "api/fake_keys.h"
#include "shell/loopback_platform.h"

namespace kovra_test {
namespace {

using Json = kovra_core::json::Json;

// Returns the raw value of the first parameter with exactly this name, without percent-decoding,
// or "" when there is none. A match counts only at the start or after '&': in
// "xperiod=1&period=7d" the hit at 1 follows 'x' and is passed over, and the one at 10 gives "7d".
std::string query_value(const std::string& query, const std::string& name) {
  const std::string needle = name + "=";
  std::size_t at = 0;
  while ((at = query.find(needle, at)) != std::string::npos) {
    if (at == 0 || query[at - 1] == '&') {
      const std::size_t from = at + needle.size();
      // For the last parameter find returns npos, and substr cuts the oversized length to the end
      // of the string.
      return query.substr(from, query.find('&', from) - from);
    }
    at += needle.size();
  }
  return "";
}

// The constructor registers the routes on one fake server. Replies that don't depend on the
// request are built there once; analytics and cli-key run a handler per request. The cli-key
// handler captures this, so the object has to stay at one address.
class Account final : public LoopbackAccount {
 public:
  explicit Account(const std::vector<std::string>& models) : keys_(platform_) {
    const Json limits = {{"unlimited_quota", false},
                         {"remain_quota", 12'500'000},
                         {"used_quota", 1'750'000},
                         {"created_time", 1'765'000'000},
                         {"accessed_time", 1'765'900'000}};
    keys_.add(1, "日常开发", "default", limits);
    keys_.add(2, "备用", "default", limits);
    // At the quota_per_unit sent along, 21250000 comes to 42.5 units.
    platform_.reply("GET", "/api/app-account/quota",
                    json_reply(200, envelope(R"({"quota":21250000,"unlimited":false,"quota_per_unit":500000})")));
    // policy.auto_group refers to a group by id, so it has to match an entry in groups.
    const Json options = {
        {"schema_version", 1},
        {"scope", "personal_keys"},
        {"available", true},
        {"groups", Json::array({{{"id", "auto"}, {"description", "自动选择"}, {"ratio", 1}, {"models", models}},
                                {{"id", "default"}, {"description", "默认分组"}, {"ratio", 1}, {"models", models}}})},
        {"models", models},
        {"policy", {{"allow_empty_group", false}, {"auto_group", "auto"}}},
        {"capabilities", {{"groups_read", true}, {"groups_write", true}, {"models_read", true}}}};
    platform_.reply("GET", "/api/app-account/keys/options", json_reply(200, envelope(options.dump())));
    platform_.reply("GET", "/api/app-account/models",
                    json_reply(200, envelope(Json{{"default", {{"models", models}}}}.dump())));
    platform_.reply("GET", "/api/app-account/announcements",
                    json_reply(200, envelope(R"({"items":[]})")));
    // A handler instead of a fixed reply, because the period and the time zone offset are echoed
    // from the query. The "0" put before the offset makes a missing one parse as 0, and "480"
    // still gives 480.
    platform_.on("GET", "/api/app-account/analytics", [](const HttpRequest& r) {
      // The figures agree with each other, so keep them in step: 1,020,112 + 264,218 = 1,284,330
      // tokens, 806 + 6 = 812 requests, 806 / 812 = 99.26 % and 612,000 / 1,020,112 = 59.99 %. The
      // time span is seven days whatever period is asked for.
      const Json record = {{"scope", "account"},
                           {"period", query_value(r.query, "period")},
                           {"start_timestamp", 1'765'000'000},
                           {"end_timestamp", 1'765'604'800},
                           {"timezone_offset_minutes",
                            std::stoi("0" + query_value(r.query, "tz_offset_minutes"))},
                           {"generated_at", "2026-12-17T00:00:00Z"},
                           {"input_tokens", 1'020'112},
                           {"output_tokens", 264'218},
                           {"total_tokens", 1'284'330},
                           {"cached_input_tokens", 612'000},
                           {"cache_write_tokens", 40'000},
                           {"cache_rate_denominator", 1'020'112},
                           {"successful_requests", 806},
                           {"failed_requests", 6},
                           {"total_requests", 812},
                           {"success_rate", 99.26},
                           {"cache_hit_rate", 59.99}};
      return json_reply(200, envelope(record.dump()));
    });
    // A minted command-line key; the page asks for one when none is stored.
    platform_.on("POST", "/api/app-account/cli-key", [this](const HttpRequest&) {
      // The first minted id is 101, clear of the stored keys 1 and 2. The atomic increment gives
      // concurrent requests different ids without the lock.
      const int id = 100 + ++minted_;
      const std::string secret = "sk-minted-" + std::to_string(id) + "-0123456789";
      {
        std::lock_guard lock(m_);
        // Recorded before the reply is returned, so secrets() already lists a key by the time a
        // client receives it.
        minted_secrets_.push_back(secret);
      }
      return json_reply(200, envelope(Json{{"key_id", id},
                                           {"key", secret},
                                           {"name", "Kovra Auto"},
                                           {"group", "default"},
                                           {"status", 1},
                                           {"created_time", 1'765'000'000}}
                                          .dump()));
    });
  }

  // Callers add their own routes to this same server; the reference is valid only while the
  // account lives.
  HttpServer& server() override { return platform_.server; }

  std::vector<std::string> secrets() const override {
    std::vector<std::string> out;
    // These secrets are rebuilt from the ids, key 1 giving "sk-secret-1", so the prefix has to
    // match what the key fake hands out.
    for (const auto& [id, key] : keys_.keys()) out.push_back("sk-secret-" + std::to_string(id));
    std::lock_guard lock(m_);
    out.insert(out.end(), minted_secrets_.begin(), minted_secrets_.end());
    return out;
  }

 private:
  // Must stay above keys_, whose constructor is given this object.
  FakePlatform platform_;
  FakeKeys keys_;
  std::atomic<int> minted_{0};
  // Guards minted_secrets_ between the request handler and secrets(); mutable because secrets() is
  // const.
  mutable std::mutex m_;
  std::vector<std::string> minted_secrets_;
};

}  // namespace

// Account is local to this source, so callers own it through the interface, whose virtual
// destructor makes that deletion valid.
std::unique_ptr<LoopbackAccount> make_loopback_account(const std::vector<std::string>& models) {
  return std::make_unique<Account>(models);
}

}  // namespace kovra_test
