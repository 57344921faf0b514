/*
 * Turns the proxy's configuration between file, JSON and Config, and judges whether a Config may
 * be used. Reading goes from the file through the JSON parser to one strict reader, whose helpers
 * throw on the first wrong shape; read_node turns that into a single refusal, so callers see a
 * Result. Reading checks only form and integer range. Limits, client names and ties to existing
 * providers are left to validate, which the reading functions do not call, so a caller must run it
 * separately.
 */
#include "app/local_proxy/config.h"

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "core/formats/json.h"
#include "core/net/url.h"
#include "core/paths.h"

namespace kovra_app::local_proxy {
namespace {

using kovra_core::ErrorCode;
using kovra_core::json::Node;

KovraError refusal(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

// Thrown by the readers below on any wrong shape and caught in read_node; it carries no detail
// because every such fault gets the same message.
struct Bad {};

template <typename T>
T integer(const Json& v) {
  // A number written with a fraction, such as 3.0, is not an integer here and is refused.
  if (!v.is_number_integer()) throw Bad{};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Compared at full width before narrowing: 65536 for a 16-bit port is refused instead of
    // becoming 0.
    if (u > std::numeric_limits<T>::max()) throw Bad{};
    return static_cast<T>(u);
  }
  const auto i = v.get<std::int64_t>();
  // A value held as signed may still be non-negative and is then accepted; the sign is tested
  // first, since the cast would make -1 a huge number.
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) throw Bad{};
  return static_cast<T>(i);
}

// The reference points into `v` and lives no longer than it.
const std::string& text(const Json& v) {
  if (!v.is_string()) throw Bad{};
  return v.get_ref<const std::string&>();
}

// A record: an object of the named keys, none of them given twice.
void only(const Node& node, std::initializer_list<const char*> keys) {
  const Json& object = node.value();
  // Repeated keys are asked of the node, since the JSON value alone does not tell that a key was
  // given twice.
  if (!object.is_object() || !node.duplicates().empty()) throw Bad{};
  for (const auto& item : object.items()) {
    const std::string& k = item.key();
    if (std::find_if(keys.begin(), keys.end(), [&](const char* key) { return k == key; }) == keys.end()) {
      throw Bad{};
    }
  }
}

const Json& need(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw Bad{};
  return *it;
}

// Optional sections that are absent keep the defaults of Config. A section that is present must be
// complete: a price needs all four numbers, a circuit all five settings.
Config parse(const Node& node) {
  const Json& v = node.value();
  // Comes first because it also proves that `v` is an object, which the lookups below rely on.
  only(node, {"stacks", "port", "routes", "fallback_on_http_error", "prices", "circuit"});
  Config c;
  if (auto it = v.find("stacks"); it != v.end()) {
    if (!it->is_object()) throw Bad{};
    for (const auto& [client, models] : it->items()) {
      if (!models.is_object()) throw Bad{};
      // Creates the client's entry even when it has no models; validate refuses such an empty
      // entry later.
      auto& out = c.stacks[client];
      for (const auto& [name, target] : models.items()) {
        only(node.child(target), {"provider", "model"});
        out[name] = {text(need(target, "provider")), text(need(target, "model"))};
      }
    }
  }
  c.port = integer<std::uint16_t>(need(v, "port"));
  const auto& routes = need(v, "routes");
  if (!routes.is_object()) throw Bad{};
  for (const auto& [client, list] : routes.items()) {
    if (!list.is_array()) throw Bad{};
    auto& out = c.routes[client];
    // The list read replaces whatever the entry already held instead of being appended to it.
    out.clear();
    for (const auto& id : list) out.push_back(text(id));
  }
  if (auto it = v.find("fallback_on_http_error"); it != v.end()) {
    if (!it->is_boolean()) throw Bad{};
    c.fallback_on_http_error = it->get<bool>();
  }
  if (auto it = v.find("prices"); it != v.end()) {
    if (!it->is_object()) throw Bad{};
    for (const auto& [id, p] : it->items()) {
      only(node.child(p), {"input_micro_usd_per_million", "output_micro_usd_per_million",
               "cache_read_micro_usd_per_million", "cache_write_micro_usd_per_million"});
      c.prices[id] = {integer<std::uint64_t>(need(p, "input_micro_usd_per_million")),
                      integer<std::uint64_t>(need(p, "output_micro_usd_per_million")),
                      integer<std::uint64_t>(need(p, "cache_read_micro_usd_per_million")),
                      integer<std::uint64_t>(need(p, "cache_write_micro_usd_per_million"))};
    }
  }
  if (auto it = v.find("circuit"); it != v.end()) {
    // Not checked with only(), which would refuse unknown keys; a key given twice is still
    // refused.
    if (!it->is_object() || !node.child(*it).duplicates().empty()) throw Bad{};
    c.circuit.failure_threshold = integer<std::uint32_t>(need(*it, "failureThreshold"));
    c.circuit.success_threshold = integer<std::uint32_t>(need(*it, "successThreshold"));
    c.circuit.timeout_seconds = integer<std::uint64_t>(need(*it, "timeoutSeconds"));
    const auto& rate = need(*it, "errorRateThreshold");
    // Any JSON number will do, so a rate written as 1 reads as 1.0.
    if (!rate.is_number()) throw Bad{};
    c.circuit.error_rate_threshold = rate.get<double>();
    // A number too large for a double would be written back as null.
    if (!std::isfinite(c.circuit.error_rate_threshold)) throw Bad{};
    c.circuit.min_requests = integer<std::uint32_t>(need(*it, "minRequests"));
  }
  return c;
}

// A string shorter than the prefix yields a shorter piece and compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// This machine's loopback names as the URL parser writes them.
bool loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// The explicit port, else the scheme's.
std::uint32_t effective_port(const kovra_core::url::Url& url) {
  const std::string port(url.port());
  if (!port.empty()) return static_cast<std::uint32_t>(std::stoul(port));
  // validate has admitted only http and https before it asks, so anything else here is http.
  // Neither 80 nor 443 can equal a valid proxy port, which is at least 1024; only an explicit port
  // can point back at the proxy.
  return url.protocol() == "https:" ? 443 : 80;
}

}  // namespace

std::filesystem::path directory() { return kovra_core::paths::app_data_dir() / "local-proxy"; }
std::filesystem::path path() { return directory() / "config.json"; }

// The counterpart of parse: a new setting needs its key here, in parse and in the key list given
// to only(), or a stored file will no longer read back.
Json to_json(const Config& c) {
  Json out;
  // Set to an object before the loop, so that an empty map is written as {} and not as null, which
  // parse refuses.
  out["stacks"] = Json::object();
  for (const auto& [client, models] : c.stacks) {
    auto& m = out["stacks"][client] = Json::object();
    for (const auto& [name, t] : models) m[name] = Json{{"provider", t.provider}, {"model", t.model}};
  }
  out["port"] = c.port;
  out["routes"] = Json::object();
  for (const auto& [client, list] : c.routes) out["routes"][client] = list;
  out["fallback_on_http_error"] = c.fallback_on_http_error;
  out["prices"] = Json::object();
  for (const auto& [id, p] : c.prices) {
    out["prices"][id] = Json{{"input_micro_usd_per_million", p.input_micro_usd_per_million},
                             {"output_micro_usd_per_million", p.output_micro_usd_per_million},
                             {"cache_read_micro_usd_per_million", p.cache_read_micro_usd_per_million},
                             {"cache_write_micro_usd_per_million", p.cache_write_micro_usd_per_million}};
  }
  out["circuit"] = Json{{"failureThreshold", c.circuit.failure_threshold},
                        {"successThreshold", c.circuit.success_threshold},
                        {"timeoutSeconds", c.circuit.timeout_seconds},
                        {"errorRateThreshold", c.circuit.error_rate_threshold},
                        {"minRequests", c.circuit.min_requests}};
  return out;
}

// Indented by two spaces, with non-ASCII text kept as it is. Like compact, it throws when a string
// is not valid UTF-8.
std::string pretty(const Config& c) { return to_json(c).dump(2, ' ', false); }
std::string compact(const Config& c) { return to_json(c).dump(); }

namespace {

Result<Config> read_node(const Node& node) {
  try {
    return parse(node);
  } catch (...) {
    return refusal("代理配置格式无效。");
  }
}

}  // namespace

Result<Config> config_from_json(const Json& value) { return read_node(Node(value)); }

Result<Config> parse_config(std::string_view bytes) {
  auto doc = kovra_core::json::parse(bytes);
  if (!doc.ok()) return refusal("代理配置格式无效。");
  return read_node(doc->root());
}

Result<Config> config(const std::filesystem::path& file) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is seen as one and refused below
  // as not a regular file.
  if (::lstat(file.c_str(), &st) != 0) {
    // No file yet is a normal start, not an error; other failures, such as a denied folder, are
    // reported.
    if (errno == ENOENT) return Config{};
    return KovraError::last_os_error();
  }
  // Checked before reading, so that a huge file is not loaded; exactly 1,048,576 bytes still pass.
  if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    return refusal("代理配置不是大小受限的普通文件。");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return KovraError::last_os_error();
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return parse_config(bytes.str());
}

Result<Config> config() { return config(path()); }

// Stops at the first broken rule and returns its message. Global limits come first, then routes,
// stacks and prices.
Result<void> validate(const Config& c, const std::map<std::string, LocalProvider>& providers) {
  const auto& b = c.circuit;
  // The port needs no upper test, its 16-bit type being the limit. The finite test is needed
  // because NaN passes both rate comparisons.
  if (c.routes.size() > 4 || c.prices.size() > 2000 || c.port < 1024 || b.failure_threshold < 1 ||
      b.success_threshold < 1 || b.min_requests < 1 || b.timeout_seconds < 1 ||
      b.timeout_seconds > 3600 || !std::isfinite(b.error_rate_threshold) ||
      b.error_rate_threshold < 0.01 || b.error_rate_threshold > 1.0) {
    return refusal("代理端口或熔断参数无效。");
  }
  static const std::set<std::string> kClients{"codex", "claude", "gemini", "opencode"};
  for (const auto& [client, list] : c.routes) {
    // The set drops repeats, so a, b, a gives 2 against 3 and is refused.
    const std::set<std::string> distinct(list.begin(), list.end());
    if (!kClients.count(client) || list.empty() || list.size() > 6 || distinct.size() != list.size()) {
      return refusal("每个客户端请选择 1 至 6 个不同服务商。");
    }
    for (const auto& id : list) {
      // Decided by the prefix of the id alone, before the provider is looked up.
      if (starts_with(id, "official-codex-") && client != "codex" && client != "opencode") {
        return refusal("ChatGPT 会员当前只支持 Codex 或 OpenCode 的原生 Responses 流式请求。");
      }
      const auto p = providers.find(id);
      if (p == providers.end()) return refusal("路由服务商已被移除，请重新选择。");
      auto url = kovra_core::url::Url::parse(p->second.base_url);
      if (!url) return refusal("服务商地址无效。");
      const auto scheme = url->protocol();
      // The query and fragment marks are searched in the raw address, so even a bare "?" at its
      // end is refused.
      if ((scheme != "http:" && scheme != "https:") || url->hostname().empty() ||
          !url->username().empty() || !url->password().empty() ||
          p->second.base_url.find_first_of("?#") != std::string::npos) {
        return refusal("服务商地址不支持代理转发。");
      }
      // A route into the proxy itself would send each request round again.
      if (loopback(url->hostname()) && effective_port(*url) == c.port) {
        return refusal("路由不能指向本地代理自身。");
      }
    }
  }
  for (const auto& [client, models] : c.stacks) {
    if ((client != "codex" && client != "claude") || models.empty() || models.size() > 1200) {
      return refusal("聚合模型目录无效。");
    }
    // A client may have stacks without a route; `routed` is then false for each of its models, and
    // the refusal below follows.
    const auto route = c.routes.find(client);
    for (const auto& [name, target] : models) {
      const bool named = starts_with(name, "kovra/") || starts_with(name, "kovra-claude-");
      // The target's provider must be in this same client's route, so taking a provider out of the
      // route invalidates the models that still point to it.
      const bool routed = route != c.routes.end() &&
                          std::find(route->second.begin(), route->second.end(), target.provider) !=
                              route->second.end();
      const auto p = providers.find(target.provider);
      // The provider must still exist, have a platform, and list exactly this model there.
      const bool bound = p != providers.end() && p->second.platform &&
                         std::find(p->second.platform->models.begin(), p->second.platform->models.end(),
                                   target.model) != p->second.platform->models.end();
      if (!named || !routed || !bound) return refusal("聚合模型没有有效的平台绑定。");
    }
  }
  // In millionths of a dollar per million tokens: 1,000,000,000 is 1000 dollars, itself still
  // allowed.
  constexpr std::uint64_t kMaxPrice = 1'000'000'000;
  for (const auto& [id, p] : c.prices) {
    if (p.input_micro_usd_per_million > kMaxPrice || p.output_micro_usd_per_million > kMaxPrice ||
        p.cache_read_micro_usd_per_million > kMaxPrice || p.cache_write_micro_usd_per_million > kMaxPrice) {
      return refusal("单价不能超过每百万 Token 1000 美元。");
    }
  }
  return {};
}

}  // namespace kovra_app::local_proxy
