// The account API's keys on the loopback stand-in platform: the paged list,
// one key, creation and the reveal of a key's secret, over a list the test
// fills. Outcomes a test needs (a creation whose reply is lost, a refusal, a
// reply that is no envelope, a rate-limited reveal) are set per test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/fake_platform.h"

namespace kovra_test {

class FakeKeys {
 public:
  enum class Create { Ok, LostReply, Conflict, ServerError, NotEnvelope };

  explicit FakeKeys(FakePlatform& platform) : platform_(platform) {
    platform_.on("GET", "/api/app-account/keys", [this](const HttpRequest& r) { return list(r); });
    platform_.on("POST", "/api/app-account/keys",
                 [this](const HttpRequest& r) { return create(r); });
  }

  // Adds a key (enabled, unlimited unless `fields` says otherwise); `fields`
  // are merged over the defaults.
  void add(std::int64_t id, const std::string& name, const std::string& group = "default",
           const kovra_core::json::Json& fields = kovra_core::json::Json::object()) {
    kovra_core::json::Json key = {{"id", id},           {"name", name},
                                  {"group", group},     {"status", 1},
                                  {"unlimited_quota", true}, {"remain_quota", 0},
                                  {"expired_time", -1}, {"used_quota", 0}};
    for (auto it = fields.begin(); it != fields.end(); ++it) key[it.key()] = it.value();
    {
      std::lock_guard lock(m_);
      keys_[id] = key;
      secrets_[id] = "sk-secret-" + std::to_string(id);
    }
    route(id);
  }
  void remove(std::int64_t id) {
    std::lock_guard lock(m_);
    keys_.erase(id);
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return keys_.size();
  }
  std::map<std::int64_t, kovra_core::json::Json> keys() const {
    std::lock_guard lock(m_);
    return keys_;
  }

  // Replaces the paged list: the reply for (page, size); nullopt falls back
  // to the real list.
  std::function<std::optional<HttpReply>(std::int64_t page, std::int64_t size)> page_reply;
  // Replaces the reveal's reply; nullopt falls back to the secret.
  std::function<std::optional<HttpReply>(std::int64_t id)> reveal_reply;
  // Runs inside the reveal before it answers (a sign-out meanwhile, say).
  std::function<void()> during_reveal;
  std::atomic<Create> create_outcome{Create::Ok};
  // How long a lost reply keeps the client waiting (beyond its time limit).
  std::chrono::milliseconds lost_reply_delay{3000};

  std::size_t reveals() const { return reveals_.load(); }
  std::size_t creates() const { return creates_.load(); }
  std::size_t list_requests() const { return lists_.load(); }

 private:
  static std::int64_t query_int(const std::string& query, const std::string& name) {
    const std::string needle = name + "=";
    std::size_t at = 0;
    while ((at = query.find(needle, at)) != std::string::npos) {
      if (at == 0 || query[at - 1] == '&') return std::stoll(query.substr(at + needle.size()));
      at += needle.size();
    }
    return 0;
  }

  void route(std::int64_t id) {
    const std::string path = "/api/app-account/keys/" + std::to_string(id);
    platform_.on("GET", path, [this, id](const HttpRequest&) {
      std::lock_guard lock(m_);
      auto it = keys_.find(id);
      if (it == keys_.end()) return json_reply(404, failed_envelope("key not found"));
      return json_reply(200, envelope(it->second.dump()));
    });
    platform_.on("POST", path + "/key", [this, id](const HttpRequest&) {
      ++reveals_;
      if (during_reveal) during_reveal();
      if (reveal_reply) {
        if (auto r = reveal_reply(id)) return *r;
      }
      std::lock_guard lock(m_);
      if (!keys_.contains(id)) return json_reply(404, failed_envelope("key not found"));
      return json_reply(200, envelope(kovra_core::json::Json{{"key", secrets_[id]}}.dump()));
    });
  }

  HttpReply list(const HttpRequest& r) {
    ++lists_;
    const std::int64_t page = query_int(r.query, "p");
    const std::int64_t size = query_int(r.query, "page_size");
    if (page_reply) {
      if (auto reply = page_reply(page, size)) return *reply;
    }
    std::lock_guard lock(m_);
    kovra_core::json::Json items = kovra_core::json::Json::array();
    std::int64_t index = 0;
    for (const auto& [id, key] : keys_) {
      if (index >= (page - 1) * size && index < page * size) items.push_back(key);
      ++index;
    }
    const kovra_core::json::Json data = {{"page", page},
                                         {"page_size", size},
                                         {"total", static_cast<std::int64_t>(keys_.size())},
                                         {"items", items}};
    return json_reply(200, envelope(data.dump()));
  }

  HttpReply create(const HttpRequest& r) {
    ++creates_;
    const Create outcome = create_outcome.load();
    if (outcome == Create::Conflict) {
      return json_reply(409, failed_envelope("a key with this name already exists"));
    }
    if (outcome == Create::ServerError) return json_reply(500, failed_envelope("internal error"));
    if (outcome == Create::NotEnvelope) {
      HttpReply reply;
      reply.status = 502;
      reply.body = "<html>bad gateway</html>";
      return reply;
    }
    const auto body = kovra_core::json::Json::parse(r.body);
    std::int64_t id = 0;
    {
      std::lock_guard lock(m_);
      id = keys_.empty() ? 1 : keys_.rbegin()->first + 1;
    }
    add(id, body.at("name").get<std::string>(), body.at("group").get<std::string>());
    const kovra_core::json::Json data = {
        {"id", id}, {"name", body.at("name")}, {"group", body.at("group")}, {"status", 1}};
    HttpReply reply = json_reply(200, envelope(data.dump()));
    if (outcome == Create::LostReply) reply.delay = lost_reply_delay;
    return reply;
  }

  FakePlatform& platform_;
  mutable std::mutex m_;
  std::map<std::int64_t, kovra_core::json::Json> keys_;
  std::map<std::int64_t, std::string> secrets_;
  std::atomic<std::size_t> reveals_{0};
  std::atomic<std::size_t> creates_{0};
  std::atomic<std::size_t> lists_{0};
};

}  // namespace kovra_test
