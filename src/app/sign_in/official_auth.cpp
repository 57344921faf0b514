#include "app/sign_in/official_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/rfc3339.h"
#include "core/store/secret_json.h"
#include "core/net/url.h"

namespace kovra_app::official_auth {

namespace fs = std::filesystem;
namespace http = kovra_core::http;
namespace json = kovra_core::json;
namespace sj = kovra_core::secret_json;
using Json = json::Json;
using kovra_core::ErrorCode;

kovra_core::runtime::Mutex<> LOCK;

namespace {

KovraError refuse(std::string message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::move(message));
}

constexpr std::string_view kCorruptStore = "官方账户 Vault 记录损坏，已保留现场。";
constexpr std::string_view kTooMany = "官方账户数量超限。";
constexpr std::string_view kCancelled = "授权流程已取消，请重新开始。";
constexpr std::string_view kNotRegular = "Codex 认证文件不是受限大小的普通文件。";
constexpr std::string_view kCodexMembership = "当前 Codex 不是明确的 ChatGPT 会员登录。";
constexpr std::size_t kMaxLabelChars = 180;
constexpr std::int64_t kMaxInterval = 60;

std::optional<std::string_view> view_of(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return s->view();
}
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::optional<std::string> string_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number of seconds given as a JSON number or a decimal text.
std::optional<std::int64_t> seconds_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return INT64_MAX;
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (!(v > -1e15 && v < 1e15)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    if (text.empty() || text.size() > 15 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(text);
  }
  return std::nullopt;
}

std::string truncate_chars(const std::string& text, std::size_t max) {
  const std::string valid = kovra_core::encoding::utf8_lossy(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      if (count == max) return valid.substr(0, i);
      ++count;
    }
  }
  return valid;
}

// ---- Store records ---------------------------------------------------------

SecretString write_account(const Account& a) {
  sj::ObjectWriter w;
  w.string("id", a.id)
      .string("kind", a.kind)
      .string("label", a.label)
      .optional_string("workspace", view_of(a.workspace))
      .string("access", a.access.view())
      .optional_string("refresh", view_of(a.refresh))
      .optional_string("id_token", view_of(a.id_token))
      .integer("expires", a.expires)
      .integer("updated", a.updated)
      .string("model", a.model)
      .boolean("imported", a.imported);
  SecretString out = w.finish();
  // The nested Copilot record goes in before the closing brace.
  SecretString whole;
  whole.reserve(out.size() + 64);
  whole.append(out.view().substr(0, out.size() - 1));
  whole.append(",\"copilot\":");
  if (a.copilot) {
    SecretString c = sj::ObjectWriter()
                         .string("token", a.copilot->token.view())
                         .string("endpoint", a.copilot->endpoint)
                         .integer("expires", a.copilot->expires)
                         .finish();
    whole.append(c.view());
  } else {
    whole.append("null");
  }
  whole.append("}");
  return whole;
}

// Takes a secret member out of an object: required ones must be strings,
// optional ones strings or null.
std::optional<std::optional<SecretString>> take_secret(Json& object, const char* key,
                                                       bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return std::nullopt;
    return std::optional<SecretString>{};
  }
  std::optional<SecretString> s = sj::take_string(*it);
  if (!s) return std::nullopt;
  return std::optional<SecretString>(std::move(s));
}

std::optional<Account> read_account(const json::Node& node, Json& mutable_value) {
  struct Plain {
    std::string id;
    std::string kind;
    std::string label;
    std::optional<std::string> workspace;
    std::int64_t expires = 0;
    std::int64_t updated = 0;
    std::string model;
    bool imported = false;
  };
  if (!mutable_value.is_object()) return std::nullopt;
  for (const char* key : {"access", "refresh", "id_token", "copilot"}) {
    if (node.has_duplicate(key)) return std::nullopt;
  }
  json::RecordReader r(node, "Account");
  Plain p;
  r.required("id", p.id);
  r.required("kind", p.kind);
  r.required("label", p.label);
  r.optional("workspace", p.workspace);
  r.required("expires", p.expires);
  r.optional_or("updated", p.updated, std::int64_t{0});
  r.optional_or("model", p.model, std::string());
  r.optional_or("imported", p.imported, false);
  Result<Plain> plain = r.finish(std::move(p));
  if (!plain.ok()) return std::nullopt;
  Account a;
  a.id = std::move(plain->id);
  a.kind = std::move(plain->kind);
  a.label = std::move(plain->label);
  a.workspace = std::move(plain->workspace);
  a.expires = plain->expires;
  a.updated = plain->updated;
  a.model = std::move(plain->model);
  a.imported = plain->imported;
  auto access = take_secret(mutable_value, "access", true);
  auto refresh = take_secret(mutable_value, "refresh", false);
  auto id_token = take_secret(mutable_value, "id_token", false);
  if (!access || !refresh || !id_token) return std::nullopt;
  a.access = std::move(**access);
  a.refresh = std::move(*refresh);
  a.id_token = std::move(*id_token);
  auto copilot = mutable_value.find("copilot");
  if (copilot != mutable_value.end() && !copilot->is_null()) {
    if (!copilot->is_object()) return std::nullopt;
    auto token = take_secret(*copilot, "token", true);
    const std::optional<std::string> endpoint = string_of(*copilot, "endpoint");
    const std::optional<std::int64_t> expires = seconds_of(*copilot, "expires");
    if (!token || !endpoint || !expires) return std::nullopt;
    a.copilot = Copilot{std::move(**token), *endpoint, *expires};
  }
  return a;
}

// ---- HTTP helpers ----------------------------------------------------------

std::string form(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += kovra_core::url::form_urlencode(name);
    body.push_back('=');
    std::string encoded = kovra_core::url::form_urlencode(value);
    body += encoded;
    kovra_core::wipe(encoded);
  }
  return body;
}

http::Request post(const std::string& url, std::string body, const char* type) {
  http::Request request = http::Request::post(url, std::move(body), type);
  request.header("Accept", "application/json");
  return request;
}

bool success(int status) {
  return status >= 200 && status <= 299;
}

// The flow identifier a device authorization returns, and its field name.
const char* flow_id_key(std::string_view kind) {
  return kind == "codex" ? "device_auth_id" : "device_code";
}

}  // namespace

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json AccountView::to_json() const {
  return json::object({{"id", id},
                       {"kind", kind},
                       {"label", label},
                       {"workspace", workspace ? Json(*workspace) : Json(nullptr)},
                       {"updated", updated},
                       {"model", model},
                       {"imported", imported}});
}

AccountView view(const Account& a) {
  return AccountView{
      a.id,    a.kind,    a.label, a.workspace, kovra_core::rfc3339::format(a.updated, 0, 0),
      a.model, a.imported};
}

Json Device::to_json() const {
  return json::object({{"handle", handle},
                       {"kind", kind},
                       {"user_code", user_code},
                       {"verification_url", verification_url},
                       {"interval", interval},
                       {"expires_at", expires_at}});
}

Json Poll::to_json() const {
  return json::object(
      {{"account", account ? account->to_json() : Json(nullptr)}, {"interval", interval}});
}

// ---- Store ---------------------------------------------------------------

Result<std::map<std::string, Account>> load(const Vault& vault) {
  Result<std::optional<SecretString>> text = vault.get(kStoreEntry);
  if (!text.ok()) return std::move(text).error();
  std::map<std::string, Account> out;
  if (!text->has_value()) return out;
  Result<json::Doc> doc = json::parse((*text)->view());
  if (!doc.ok()) return refuse(std::string(kCorruptStore));
  Json& root = doc->value();
  bool ok = root.is_object() && doc->root().duplicates().empty();
  if (ok) {
    for (auto it = root.begin(); it != root.end() && ok; ++it) {
      std::optional<Account> account = read_account(doc->root().child(it.value()), it.value());
      ok = account.has_value() && account->id == it.key();
      if (ok) out.emplace(it.key(), std::move(*account));
    }
  }
  sj::wipe_strings(root);
  if (!ok) return refuse(std::string(kCorruptStore));
  if (out.size() > kMaxAccounts) return refuse(std::string(kTooMany));
  return out;
}

Result<void> save(const Vault& vault, const std::map<std::string, Account>& accounts) {
  SecretString text;
  text.append("{");
  bool first = true;
  for (const auto& [id, account] : accounts) {
    if (!first) text.append(",");
    first = false;
    sj::append_string(text, id);
    text.append(":");
    const SecretString record = write_account(account);
    text.append(record.view());
  }
  text.append("}");
  return vault.set(kStoreEntry, text.view());
}

Result<std::vector<AccountView>> list(const Vault& vault) {
  auto guard = LOCK.lock();
  Result<std::map<std::string, Account>> accounts = load(vault);
  if (!accounts.ok()) return std::move(accounts).error();
  std::vector<AccountView> out;
  for (const auto& [id, account] : *accounts) out.push_back(view(account));
  return out;
}

Result<AccountView> store_account(const Vault& vault, Account account) {
  auto guard = LOCK.lock();
  Result<std::map<std::string, Account>> accounts = load(vault);
  if (!accounts.ok()) return std::move(accounts).error();
  auto existing = accounts->find(account.id);
  if (existing == accounts->end() && accounts->size() >= kMaxAccounts) {
    return refuse("最多保存 30 个官方账户。");
  }
  if (existing != accounts->end()) account.model = existing->second.model;
  AccountView shown = view(account);
  const std::string id = account.id;
  accounts->insert_or_assign(id, std::move(account));
  Result<void> saved = save(vault, *accounts);
  if (!saved.ok()) return saved.error();
  return shown;
}

std::map<std::string, kovra_core::settings::LocalProvider> profiles(
    const std::vector<AccountView>& accounts, const ServiceSettings& settings) {
  std::map<std::string, kovra_core::settings::LocalProvider> out;
  for (const AccountView& a : accounts) {
    const bool codex = a.kind == "codex";
    kovra_core::settings::LocalProvider p;
    p.id = a.id;
    p.agent = codex ? "codex" : "opencode";
    p.name = std::string(codex ? "ChatGPT 会员" : "GitHub Copilot") + " · " + a.label;
    p.base_url = codex ? settings.chatgpt_api_base : settings.copilot_api_base;
    p.api_format = codex ? "openai_responses" : "openai_chat";
    p.model = a.model;
    p.masked_key = "官方账户授权";
    out.emplace(a.id, std::move(p));
  }
  return out;
}

// ---- ChatGPT logins ---------------------------------------------------------

Result<Account> from_codex(const Json& tokens, std::int64_t at) {
  const std::optional<std::string> access = string_of(tokens, "access_token");
  if (!access || access->empty()) return refuse("官方授权缺少访问令牌。");
  const std::optional<std::string> refresh = string_of(tokens, "refresh_token");
  if (!refresh || refresh->empty()) return refuse("官方授权缺少刷新令牌。");
  const std::optional<std::string> id_token = string_of(tokens, "id_token");
  if (!id_token || id_token->empty()) return refuse("官方授权缺少身份信息。");
  // The claims are the middle part of the JWT.
  const std::size_t dot1 = id_token->find('.');
  const std::size_t dot2 = dot1 == std::string::npos ? dot1 : id_token->find('.', dot1 + 1);
  std::optional<std::string> payload;
  if (dot2 != std::string::npos) {
    payload = kovra_core::encoding::base64url_decode(
        std::string_view(*id_token).substr(dot1 + 1, dot2 - dot1 - 1));
  }
  Result<json::Doc> claims_doc = payload ? json::parse(*payload) : Result<json::Doc>(refuse(""));
  if (!claims_doc.ok() || !claims_doc->value().is_object()) return refuse("官方授权缺少身份信息。");
  const Json& claims = claims_doc->value();
  const std::optional<std::string> sub = string_of(claims, "sub");
  if (!sub || sub->empty()) return refuse("官方身份缺少 subject。");

  Account a;
  a.kind = "codex";
  auto auth = claims.find("https://api.openai.com/auth");
  std::optional<std::string> workspace;
  if (auth != claims.end()) workspace = string_of(*auth, "chatgpt_account_id");
  if (!workspace) workspace = string_of(claims, "chatgpt_account_id");
  a.workspace = workspace;
  std::optional<std::string> label = string_of(claims, "email");
  if (!label || label->empty()) label = string_of(claims, "name");
  if (!label || label->empty()) label = "ChatGPT 账户";
  a.label = truncate_chars(*label, kMaxLabelChars);
  a.id = "official-codex-" + kovra_core::digest::sha256_hex(*sub + ":" + workspace.value_or(""));
  a.access = SecretString(std::string_view(*access));
  a.refresh = SecretString(std::string_view(*refresh));
  a.id_token = SecretString(std::string_view(*id_token));
  if (const std::optional<std::int64_t> expires_in = seconds_of(tokens, "expires_in")) {
    a.expires = at + std::max<std::int64_t>(*expires_in, 0);
  } else {
    a.expires = seconds_of(claims, "exp").value_or(0);
  }
  a.updated = at;
  return a;
}

Result<Account> read_codex() {
  const fs::path path = fs::absolute(kovra_core::paths::codex_auth_path()).lexically_normal();
  // Every folder on the way and the file itself, without following links.
  fs::path prefix = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return refuse(std::string(kNotRegular));
      return KovraError::last_os_error();
    }
    if (S_ISLNK(st.st_mode)) return refuse("Codex 认证路径含符号链接，请使用设备授权。");
  }
  const kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ELOOP) return refuse("Codex 认证路径含符号链接，请使用设备授权。");
    return refuse(std::string(kNotRegular));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResponseBytes) {
    return refuse("Codex 认证文件超过大小限制。");
  }
  std::optional<std::string> bytes = KOVRA_TRY(
      kovra_core::read_capped(fd.get(), kMaxResponseBytes, static_cast<std::size_t>(st.st_size)));
  if (!bytes) return refuse("Codex 认证文件超过大小限制。");
  SecretString text(std::move(*bytes));
  Result<json::Doc> doc = json::parse(text.view());
  if (!doc.ok() || !doc->value().is_object()) return refuse("Codex 认证文件格式无效。");
  Json& root = doc->value();
  auto fail = [&](KovraError e) {
    sj::wipe_strings(root);
    return e;
  };
  if (auto mode = root.find("auth_mode");
      mode != root.end() && mode->is_string() && mode->get<std::string>() != "chatgpt") {
    return fail(refuse(std::string(kCodexMembership)));
  }
  if (auto key = root.find("OPENAI_API_KEY");
      key != root.end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
    return fail(refuse(std::string(kCodexMembership)));
  }
  auto tokens = root.find("tokens");
  if (tokens == root.end() || !tokens->is_object()) {
    return fail(refuse("当前文件未包含会员登录凭据。"));
  }
  Result<Account> account = from_codex(*tokens);
  sj::wipe_strings(root);
  if (!account.ok()) return account;
  account->imported = true;
  return account;
}

// ---- HTTP ----------------------------------------------------------------

http::ClientOptions client_options() {
  http::ClientOptions o;
  o.user_agent = "Kovra-Desktop-Official-Auth";
  o.follow_redirects = false;
  o.timeout = std::chrono::seconds(30);
  o.max_body_bytes = kMaxResponseBytes;
  return o;
}

Result<http::Client> client(http::ClientOptions options) {
  try {
    return http::Client(std::move(options));
  } catch (const std::exception&) {
    return refuse("无法初始化官方授权客户端。");
  }
}

Result<Reply> send(const http::Client& c, http::Request request, std::string_view network_message,
                   std::optional<http::Failure>* failure) {
  Reply out;
  bool head = false;
  Result<http::StreamResult> r = c.stream(
      request,
      [&](const http::ResponseHead& h) {
        head = true;
        out.status = h.status;
        return true;
      },
      [&](std::string_view chunk) {
        out.body.append(chunk);
        return true;
      });
  kovra_core::wipe(request.body);
  request.headers.wipe_values();
  if (r.ok()) return out;
  const std::optional<http::Failure> kind = http::failure_of(r.error());
  if (failure != nullptr) *failure = kind;
  if (kind == http::Failure::BodyTooLarge) return refuse("官方授权响应超过大小限制。");
  if (!head) return refuse(std::string(network_message));
  return refuse("官方授权响应读取中断。");
}

Result<Json> response(Reply&& reply) {
  Result<json::Doc> doc = json::parse(reply.body.view());
  reply.body.clear();
  if (!doc.ok()) return refuse("官方授权响应格式无效。");
  return std::move(doc).value().take();
}

// ---- Device flows ----------------------------------------------------------

Result<Device> Manager::start(std::string_view kind) {
  if (kind != "codex" && kind != "copilot") return refuse("不支持的官方授权类型。");
  const ServiceSettings& s = options_.settings;
  Result<http::Client> c = client(options_.http);
  if (!c.ok()) return std::move(c).error();
  http::Request request =
      kind == "codex" ? post(s.openai_device_code_url,
                             Json{{"client_id", s.openai_client_id}}.dump(), "application/json")
                      : post(s.github_device_code_url,
                             form({{"client_id", s.github_client_id}, {"scope", "read:user"}}),
                             "application/x-www-form-urlencoded");
  Result<Reply> reply = send(*c, request, "设备授权启动请求失败，请检查网络。");
  if (!reply.ok()) return std::move(reply).error();
  if (!success(reply->status)) {
    return refuse("设备授权启动失败（HTTP " + std::to_string(reply->status) + "）。");
  }
  Result<Json> body = response(std::move(reply).value());
  if (!body.ok()) return std::move(body).error();
  Json& b = body.value();
  const std::optional<std::string> user_code = string_of(b, "user_code");
  std::optional<SecretString> flow_id;
  if (b.is_object()) {
    if (auto it = b.find(flow_id_key(kind)); it != b.end()) flow_id = sj::take_string(*it);
  }
  const std::optional<std::int64_t> interval = seconds_of(b, "interval");
  const std::optional<std::int64_t> expires_in = seconds_of(b, "expires_in");
  sj::wipe_strings(b);
  if (!user_code || user_code->empty()) return refuse("设备授权未返回用户码。");
  if (!flow_id || flow_id->empty()) return refuse("设备授权未返回流程标识。");
  const std::int64_t every = std::clamp<std::int64_t>(interval.value_or(5), 5, kMaxInterval);
  const std::int64_t lifetime = std::clamp<std::int64_t>(expires_in.value_or(900), 30, 1800);

  Result<std::string> random = kovra_core::encoding::secure_random_bytes(24);
  if (!random.ok()) return refuse("无法生成授权流程标识。");
  Device device{kovra_core::encoding::base64url_encode(*random),
                std::string(kind),
                *user_code,
                kind == "codex" ? s.openai_verification_url : s.github_verification_url,
                every,
                0};
  auto flows = flows_.lock();
  const std::int64_t t = options_.unix_now();
  std::erase_if(*flows, [&](const auto& entry) { return entry.second.expires_at <= t; });
  if (flows->size() >= kMaxPendingFlows) return refuse("设备授权流程过多，请取消旧流程后重试。");
  device.expires_at = t + lifetime;
  Pending pending;
  pending.kind = device.kind;
  pending.flow_id = std::move(*flow_id);
  pending.user_code = device.user_code;
  pending.expires_at = device.expires_at;
  pending.interval = every;
  pending.next_poll = t + every;
  flows->insert_or_assign(device.handle, std::move(pending));
  return device;
}

void Manager::cancel(std::string_view handle) {
  flows_.lock()->erase(std::string(handle));
}

void Manager::forget(const std::string& handle) {
  flows_.lock()->erase(handle);
}

void Manager::release(const std::string& handle) {
  auto flows = flows_.lock();
  if (auto it = flows->find(handle); it != flows->end()) it->second.busy = false;
}

void Manager::mark_exchange_unknown(const std::string& handle) {
  auto flows = flows_.lock();
  if (auto it = flows->find(handle); it != flows->end()) it->second.exchange_unknown = true;
}

Poll Manager::wait_more(const std::string& handle, bool slow_down) {
  auto flows = flows_.lock();
  auto it = flows->find(handle);
  if (it == flows->end()) return Poll{std::nullopt, 5};
  Pending& p = it->second;
  if (slow_down) p.interval = std::min<std::int64_t>(p.interval + 5, kMaxInterval);
  p.next_poll = options_.unix_now() + p.interval;
  return Poll{std::nullopt, p.interval};
}

Result<Poll> Manager::poll(const Vault& vault, std::string_view handle_view) {
  const std::string handle(handle_view);
  Pending flow;
  {
    auto flows = flows_.lock();
    auto it = flows->find(handle);
    if (it == flows->end()) return refuse(std::string(kCancelled));
    Pending& p = it->second;
    const std::int64_t t = options_.unix_now();
    if (t >= p.expires_at) {
      flows->erase(it);
      return refuse("设备授权已过期，请重新开始。");
    }
    if (p.exchange_unknown) {
      return refuse("令牌换取结果未确认，请取消后重新授权；不会重放一次性授权码。");
    }
    if (p.busy || t < p.next_poll) return Poll{std::nullopt, p.interval};
    p.busy = true;
    flow.kind = p.kind;
    flow.flow_id = SecretString(p.flow_id.view());
    flow.user_code = p.user_code;
    flow.interval = p.interval;
  }
  Result<Poll> result =
      flow.kind == "codex" ? poll_openai(vault, handle, flow) : poll_github(vault, handle, flow);
  release(handle);
  return result;
}

Result<Poll> Manager::poll_openai(const Vault& vault, const std::string& handle,
                                  const Pending& flow) {
  const ServiceSettings& s = options_.settings;
  Result<http::Client> c = client(options_.http);
  if (!c.ok()) return std::move(c).error();
  std::string status_body = Json{
      {"device_auth_id", std::string(flow.flow_id.view())},
      {"user_code",
       flow.user_code}}.dump();
  Result<Reply> reply =
      send(*c, post(s.openai_device_token_url, std::move(status_body), "application/json"),
           "设备授权状态查询失败，请检查网络。");
  if (!reply.ok()) return std::move(reply).error();
  const int status = reply->status;
  if (status == 403 || status == 404) return wait_more(handle, false);
  if (status == 429) return wait_more(handle, true);
  if (!success(status)) {
    return refuse("设备授权失败（HTTP " + std::to_string(status) + "），请重新开始。");
  }
  Result<Json> body = response(std::move(reply).value());
  if (!body.ok()) return std::move(body).error();
  std::optional<SecretString> code;
  std::optional<SecretString> verifier;
  if (body->is_object()) {
    if (auto it = body->find("authorization_code"); it != body->end()) code = sj::take_string(*it);
    if (auto it = body->find("code_verifier"); it != body->end()) verifier = sj::take_string(*it);
  }
  sj::wipe_strings(*body);
  if (!code || code->empty()) return refuse("设备授权结果缺少 code。");
  if (!verifier || verifier->empty()) return refuse("设备授权结果缺少 verifier。");

  // The code is good for one exchange: from here on it is never sent again.
  std::optional<http::Failure> failure;
  Result<Reply> exchanged = send(*c,
                                 post(s.openai_token_url,
                                      form({{"grant_type", "authorization_code"},
                                            {"client_id", s.openai_client_id},
                                            {"code", code->view()},
                                            {"code_verifier", verifier->view()},
                                            {"redirect_uri", s.openai_redirect_uri}}),
                                      "application/x-www-form-urlencoded"),
                                 "官方授权换取令牌请求失败，请重新授权。", &failure);
  if (!exchanged.ok()) {
    // Only a failure to reach the service at all leaves the code unused.
    const bool never_sent = failure == http::Failure::Resolve ||
                            failure == http::Failure::Connect || failure == http::Failure::Tls;
    if (never_sent) {
      forget(handle);
    } else {
      mark_exchange_unknown(handle);
    }
    return std::move(exchanged).error();
  }
  if (!success(exchanged->status)) {
    forget(handle);
    return refuse("官方授权换取令牌失败（HTTP " + std::to_string(exchanged->status) +
                  "），请重新授权。");
  }
  Result<Json> tokens = response(std::move(exchanged).value());
  if (!tokens.ok()) {
    mark_exchange_unknown(handle);
    return std::move(tokens).error();
  }
  Result<Account> account = from_codex(*tokens, options_.unix_now());
  sj::wipe_strings(*tokens);
  forget(handle);
  if (!account.ok()) return std::move(account).error();
  Result<AccountView> stored = store_account(vault, std::move(account).value());
  if (!stored.ok()) return std::move(stored).error();
  return Poll{std::move(stored).value(), flow.interval};
}

Result<Poll> Manager::poll_github(const Vault& vault, const std::string& handle,
                                  const Pending& flow) {
  const ServiceSettings& s = options_.settings;
  Result<http::Client> c = client(options_.http);
  if (!c.ok()) return std::move(c).error();
  Result<Reply> reply =
      send(*c,
           post(s.github_token_url,
                form({{"client_id", s.github_client_id},
                      {"device_code", flow.flow_id.view()},
                      {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}),
                "application/x-www-form-urlencoded"),
           "设备授权状态查询失败，请检查网络。");
  if (!reply.ok()) return std::move(reply).error();
  const int status = reply->status;
  Result<Json> body = response(std::move(reply).value());
  if (!body.ok()) {
    if (!success(status)) {
      return refuse("设备授权失败（HTTP " + std::to_string(status) + "），请重新开始。");
    }
    return std::move(body).error();
  }
  if (const std::optional<std::string> error = string_of(*body, "error")) {
    sj::wipe_strings(*body);
    if (*error == "authorization_pending") return wait_more(handle, false);
    if (*error == "slow_down") return wait_more(handle, true);
    forget(handle);
    return refuse("GitHub 授权被拒绝或已过期，请重新开始。");
  }
  if (!success(status)) {
    sj::wipe_strings(*body);
    return refuse("设备授权失败（HTTP " + std::to_string(status) + "），请重新开始。");
  }
  std::optional<SecretString> github_token;
  if (body->is_object()) {
    if (auto it = body->find("access_token"); it != body->end()) {
      github_token = sj::take_string(*it);
    }
  }
  const std::optional<std::int64_t> expires_in = seconds_of(*body, "expires_in");
  sj::wipe_strings(*body);
  if (!github_token || github_token->empty()) return refuse("官方授权响应格式无效。");
  // The device code has been spent; whatever happens next, this flow ends.
  forget(handle);

  std::string authorization = "token ";
  authorization += github_token->view();
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { kovra_core::wipe(text); }
  } wipe_authorization{authorization};
  http::Request user_request = http::Request::get(s.github_user_url);
  user_request.header("Authorization", authorization).header("Accept", "application/json");
  Result<Reply> user_reply = send(*c, std::move(user_request), "GitHub 账户信息查询失败。");
  if (!user_reply.ok() || !success(user_reply->status)) return refuse("GitHub 账户信息查询失败。");
  Result<Json> user = response(std::move(user_reply).value());
  if (!user.ok()) return refuse("GitHub 账户信息查询失败。");
  std::string user_id;
  if (user->is_object()) {
    auto id = user->find("id");
    if (id != user->end() && id->is_number_integer()) user_id = id->dump();
    if (id != user->end() && id->is_string()) user_id = id->get<std::string>();
  }
  if (user_id.empty()) return refuse("GitHub 身份编号缺失。");
  std::optional<std::string> login = string_of(*user, "login");

  http::Request copilot_request = http::Request::get(s.copilot_token_url);
  copilot_request.header("Authorization", authorization).header("Accept", "application/json");
  Result<Reply> copilot_reply = send(*c, std::move(copilot_request), "Copilot 订阅验证网络失败。");
  if (!copilot_reply.ok()) return std::move(copilot_reply).error();
  if (!success(copilot_reply->status)) {
    return refuse("Copilot 订阅验证失败（HTTP " + std::to_string(copilot_reply->status) +
                  "），请检查账户订阅。");
  }
  Result<Json> copilot = response(std::move(copilot_reply).value());
  if (!copilot.ok()) return std::move(copilot).error();
  std::optional<SecretString> copilot_token;
  if (copilot->is_object()) {
    if (auto it = copilot->find("token"); it != copilot->end())
      copilot_token = sj::take_string(*it);
  }
  std::optional<std::string> api;
  if (copilot->is_object() && copilot->contains("endpoints")) {
    api = string_of((*copilot)["endpoints"], "api");
  }
  const std::int64_t copilot_expires = seconds_of(*copilot, "expires_at").value_or(0);
  sj::wipe_strings(*copilot);
  if (!copilot_token || copilot_token->empty()) return refuse("Copilot 响应缺少访问令牌。");
  Result<kovra_core::url::Url> url =
      api ? kovra_core::url::Url::parse(*api) : Result<kovra_core::url::Url>(refuse(""));
  if (!url.ok() || url->scheme() != "https" || url->has_credentials() ||
      url->host_kind() != kovra_core::url::HostKind::Domain || url->query() || url->fragment()) {
    return refuse("Copilot API 地址无效。");
  }
  const std::string host = url->hostname();
  const std::string& domain = s.copilot_api_domain;
  if (host != domain && !(host.size() > domain.size() && host.ends_with("." + domain))) {
    return refuse("Copilot 返回了不受支持的 API 地址。");
  }
  std::string endpoint = url->href();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  Account account;
  account.id = "official-copilot-" + user_id;
  account.kind = "copilot";
  account.label = truncate_chars(login && !login->empty() ? *login : "GitHub 账户", kMaxLabelChars);
  account.access = std::move(*github_token);
  account.expires = expires_in ? options_.unix_now() + std::max<std::int64_t>(*expires_in, 0) : 0;
  account.updated = options_.unix_now();
  account.copilot = Copilot{std::move(*copilot_token), std::move(endpoint), copilot_expires};
  Result<AccountView> stored = store_account(vault, std::move(account));
  if (!stored.ok()) return std::move(stored).error();
  return Poll{std::move(stored).value(), flow.interval};
}

}  // namespace kovra_app::official_auth

// ---- Credentials for the local proxy ----------------------------------------

namespace kovra_app::official_auth {
namespace {

// A token counts as usable while it expires more than 60 s from now.
bool usable(std::int64_t expires, std::int64_t at) {
  return at + 60 < expires;
}

// Accounts renewed by a credential call whose save failed, keyed by the
// store's file and the account id, with the access token they replaced.
// They stand in for the stored account while it still holds that token.
// Read and written under LOCK only.
struct Unsaved {
  SecretString replaced;
  Account account;
};
std::map<std::string, Unsaved>& unsaved() {
  static std::map<std::string, Unsaved> cache;
  return cache;
}
std::string unsaved_key(const Vault& vault, std::string_view id) {
  return vault.file_path().string() + '\n' + std::string(id);
}

Account copy_of(const Account& a) {
  Account out;
  out.id = a.id;
  out.kind = a.kind;
  out.label = a.label;
  out.workspace = a.workspace;
  out.access = SecretString(a.access.view());
  if (a.refresh) out.refresh = SecretString(a.refresh->view());
  if (a.id_token) out.id_token = SecretString(a.id_token->view());
  out.expires = a.expires;
  out.updated = a.updated;
  out.model = a.model;
  out.imported = a.imported;
  if (a.copilot) out.copilot = Copilot{SecretString(a.copilot->token.view()), a.copilot->endpoint, a.copilot->expires};
  return out;
}

// The Copilot API base of a token reply: HTTPS on port 443, on the Copilot
// API host or another host of its domain, nothing else in the authority.
Result<std::string> copilot_base(const std::string& text, const ServiceSettings& s) {
  Result<kovra_core::url::Url> url = kovra_core::url::Url::parse(text);
  if (!url.ok() || !url->has_host()) return refuse("Copilot API 地址无效。");
  const std::string host = url->hostname();
  const std::string& domain = s.copilot_api_domain;
  const bool in_domain = host == domain || (host.size() > domain.size() && host.ends_with("." + domain));
  if (url->scheme() != "https" || url->port_or_default() != 443 || !in_domain ||
      url->has_credentials() || url->query() || url->fragment()) {
    return refuse("Copilot 返回了不受支持的 API 地址。");
  }
  std::string base = url->href();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The ChatGPT account refreshed with its refresh token.
Result<Account> refreshed(const http::Client& c, const Account& account,
                          const CredentialOptions& options) {
  if (!account.refresh || account.refresh->empty()) return refuse("官方账户缺少刷新令牌，请重新授权。");
  const ServiceSettings& s = options.settings;
  Result<Reply> reply = send(c,
                             post(s.openai_token_url,
                                  form({{"grant_type", "refresh_token"},
                                        {"client_id", s.openai_client_id},
                                        {"refresh_token", account.refresh->view()}}),
                                  "application/x-www-form-urlencoded"),
                             "官方账户刷新网络请求失败。");
  if (!reply.ok()) return std::move(reply).error();
  if (!success(reply->status)) return refuse("官方账户刷新失败，请重新授权。");
  Result<Json> tokens = response(std::move(reply).value());
  if (!tokens.ok()) return std::move(tokens).error();
  if (tokens->is_object()) {
    if (!tokens->contains("refresh_token")) (*tokens)["refresh_token"] = std::string(account.refresh->view());
    if (!tokens->contains("id_token")) {
      (*tokens)["id_token"] = account.id_token ? std::string(account.id_token->view()) : std::string();
    }
  }
  Result<Account> next = from_codex(*tokens, options.unix_now());
  sj::wipe_strings(*tokens);
  if (!next.ok()) return std::move(next).error();
  if (next->id != account.id) return refuse("刷新后官方身份不匹配，请重新授权。");
  next->model = account.model;
  return next;
}

}  // namespace

Result<void> copilot(const http::Client& c, Account& account, const CredentialOptions& options) {
  const std::int64_t at = options.unix_now();
  if (account.copilot && usable(account.copilot->expires, at)) return {};
  const ServiceSettings& s = options.settings;
  std::string authorization = "token " + std::string(account.access.view());
  http::Request request = http::Request::get(s.copilot_token_url);
  request.header("authorization", authorization)
      .header("editor-version", "vscode/1.110.1")
      .header("editor-plugin-version", "copilot-chat/0.38.2")
      .header("user-agent", "GitHubCopilotChat/0.38.2")
      .header("x-github-api-version", "2025-10-01")
      .header("accept", "application/json");
  kovra_core::wipe(authorization);
  Result<Reply> reply = send(c, std::move(request), "Copilot 订阅验证网络失败。");
  if (!reply.ok()) return std::move(reply).error();
  if (!success(reply->status)) {
    return refuse("Copilot 订阅验证失败（HTTP " + std::to_string(reply->status) + "），请检查账户订阅。");
  }
  Result<Json> body = response(std::move(reply).value());
  if (!body.ok()) return std::move(body).error();
  std::optional<SecretString> token;
  std::optional<std::string> api;
  std::optional<std::int64_t> expires;
  if (body->is_object()) {
    if (auto it = body->find("token"); it != body->end() && it->is_string()) token = sj::take_string(*it);
    if (auto it = body->find("expires_at"); it != body->end() && it->is_number_integer()) {
      expires = it->get<std::int64_t>();
    }
    const Json::json_pointer pointer("/endpoints/api");
    if (body->contains(pointer) && (*body)[pointer].is_string()) api = (*body)[pointer].get<std::string>();
  }
  sj::wipe_strings(*body);
  if (!token) return refuse("Copilot 响应缺少访问令牌。");
  Result<std::string> base = copilot_base(api.value_or(s.copilot_api_base), s);
  if (!base.ok()) return std::move(base).error();
  account.copilot = Copilot{std::move(*token), std::move(base).value(), expires.value_or(at + 600)};
  return {};
}

Result<Credential> credential(const Vault& vault, std::string_view id, const CredentialOptions& options) {
  auto guard = LOCK.lock();
  Result<std::map<std::string, Account>> loaded = load(vault);
  if (!loaded.ok()) return std::move(loaded).error();
  auto& accounts = *loaded;
  auto found = accounts.find(std::string(id));
  if (found == accounts.end()) return refuse("官方账户已移除，请重新授权。");
  Account& account = found->second;
  const std::string key = unsaved_key(vault, id);
  bool changed = false;
  if (auto cached = unsaved().find(key); cached != unsaved().end()) {
    if (cached->second.replaced.view() == account.access.view()) {
      std::string model = account.model;
      account = copy_of(cached->second.account);
      account.model = std::move(model);
      changed = true;
    } else {
      unsaved().erase(cached);
    }
  }
  Result<http::Client> c = client(options.http);
  if (!c.ok()) return std::move(c).error();
  const SecretString before(account.access.view());
  const std::int64_t copilot_before = account.copilot ? account.copilot->expires : -1;

  Credential out;
  out.kind = account.kind;
  if (account.kind != "codex") {
    if (Result<void> renewed = copilot(*c, account, options); !renewed.ok()) return renewed.error();
    changed = changed || account.copilot->expires != copilot_before;
    out.token = SecretString(account.copilot->token.view());
    out.base_url = account.copilot->endpoint;
  } else {
    const std::int64_t at = options.unix_now();
    if (account.imported) {
      Result<Account> current = options.read_codex();
      if (!current.ok()) return std::move(current).error();
      if (current->id != account.id) return refuse("Codex CLI 已切换账户，请重新导入或使用独立设备授权。");
      if (!usable(current->expires, at)) {
        return refuse(
            "导入的 Codex 凭据已过期，请先在 Codex CLI 登录刷新，或使用独立设备授权。Kovra 不轮换 CLI 的令牌。");
      }
      current->model = account.model;
      account = std::move(current).value();
    } else if (!usable(account.expires, at)) {
      Result<Account> next = refreshed(*c, account, options);
      if (!next.ok()) return std::move(next).error();
      account = std::move(next).value();
      changed = true;
    }
    out.token = SecretString(account.access.view());
    out.base_url = options.settings.chatgpt_api_base;
    out.account_id = account.workspace;
  }
  Result<void> saved = options.save(vault, accounts);
  if (saved.ok()) {
    unsaved().erase(key);
    return out;
  }
  if (!changed) return saved.error();
  // The service may already have retired the tokens this account replaced:
  // keep the renewed account rather than lose it.
  const auto kept = unsaved().find(key);
  SecretString replaced(kept != unsaved().end() ? kept->second.replaced.view() : before.view());
  unsaved().insert_or_assign(key, Unsaved{std::move(replaced), copy_of(account)});
  return out;
}

}  // namespace kovra_app::official_auth
