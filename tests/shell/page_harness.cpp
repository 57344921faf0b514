// Test-only: serves the page's asset table over HTTP on 127.0.0.1 and
// forwards the page's commands to the real dispatcher, so that a browser
// driven by a test can run the page against the real back end.
//
//   GET  /<path>                         an asset, with the page's policy
//   POST /__bridge/invoke/<command>      body: the arguments; header
//                                        X-Kovra-Token; answer: the wire reply
//   GET  /__bridge/events?token=…        the page's events (server-sent events)
//   POST /__bridge/test/event            body: an AppEvent to broadcast
//   POST /__bridge/test/link             body: a deep link to offer
//   POST /__bridge/test/opened           answer: the addresses the page had
//                                        opened in the browser, oldest first
//   POST /__bridge/test/dialog           body: the path (JSON text) or null
//                                        the next file dialog answers
//   POST /__bridge/test/installed        answer: the update packages the
//                                        update machine installed
//   POST /__bridge/test/save             body: {"path": …}, chosen by the next
//                                        save window; without it, cancelled
//   POST /__bridge/test/clipboard        answer: the text last put on the
//                                        clipboard
//
// Prints {"url":…,"token":…} on its first line, then serves until killed.
// The data folders come from the environment (KOVRA_DATA_DIR and so on).
// With KOVRA_TEST_ISSUER and KOVRA_TEST_CLIENT_ID the settings name that
// platform before start-up; KOVRA_TEST_CA_FILE is a CA the application's
// clients, the line measurements and the additional clients' connection
// checks trust (loopback relay lines over TLS). Codex installs skip the
// check for a newer release on the official registry.
// KOVRA_TEST_UPDATE_FEED and KOVRA_TEST_UPDATE_KEY aim the update machine
// at a signed feed (trusted through the test CA); its installs are recorded
// and the restart never happens. KOVRA_TEST_OFFICIAL_ORIGIN puts the
// official accounts' device endpoints at one origin, with Copilot API hosts
// under "copilot.test". KOVRA_TEST_BALANCE_TO ("host:port") sends the
// balance queries of every recognised balance host there.
// check for a newer release on the official registry. With
// KOVRA_TEST_PROCESS_FOLDER the back end sees only the processes working in
// that folder, so that tools other tests run beside it do not count as
// running. With KOVRA_TEST_KEYRING (the throwaway keyring of
// scripts/run-keyring-tests.sh) and no KOVRA_VAULT_FILE the secure store is
// the Secret Service, as in the shipped application.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "platform/secret_service.h"
#include "core/runtime/runtime.h"
#include "core/site/build_settings.h"
#include "core/store/settings.h"
#include "app/sign_in/official_settings.h"
#include "app/additional_clients/configure.h"
#include "app/additional_clients/page.h"
#include "app/configuration/app_engine.h"
#include "agents/detection.h"
#include "desktop/account_commands.h"
#include "desktop/additional_client_commands.h"
#include "desktop/agent_commands.h"
#include "desktop/app_state.h"
#include "desktop/backup_commands.h"
#include "desktop/assets.h"
#include "desktop/dispatcher.h"
#include "desktop/desktop_services.h"
#include "desktop/diagnostics_commands.h"
#include "desktop/event_forward.h"
#include "desktop/install_commands.h"
#include "desktop/line_commands.h"
#include "desktop/migration_commands.h"
#include "desktop/mode_commands.h"
#include "desktop/page_commands.h"
#include "desktop/process_stop.h"
#include "desktop/provider_commands.h"
#include "desktop/proxy_commands.h"
#include "desktop/real_app_state.h"
#include "desktop/recovery_commands.h"
#include "desktop/repair_commands.h"
#include "desktop/resource_links.h"
#include "platform/process_source.h"
#include "desktop/session_commands.h"
#include "desktop/shell_commands.h"
#include "desktop/update_commands.h"
#include "desktop/updater.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using kovra_desktop::Json;

// The page's events go to every open event stream.
class StreamPage final : public kovra_platform::Page {
 public:
  void emit(std::string_view event, const Json& payload) override {
    const Json message = {{"event", std::string(event)}, {"payload", payload}};
    const std::string frame =
        "data: " + message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    std::lock_guard lock(m_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      beast::error_code ec;
      net::write(**it, net::buffer(frame), ec);
      it = ec ? streams_.erase(it) : std::next(it);
    }
  }
  void add(std::shared_ptr<tcp::socket> socket) {
    std::lock_guard lock(m_);
    streams_.push_back(std::move(socket));
  }

 private:
  std::mutex m_;
  std::list<std::shared_ptr<tcp::socket>> streams_;
};

// Opening and notifying are recorded, never done.
class Recorder final : public kovra_platform::Opener, public kovra_platform::Notifier {
 public:
  kovra_core::Result<void> open_uri(std::string_view uri) override {
    std::fprintf(stderr, "harness: open %.*s\n", static_cast<int>(uri.size()), uri.data());
    std::lock_guard lock(m_);
    opened_.emplace_back(uri);
    return {};
  }
  Json opened() {
    std::lock_guard lock(m_);
    return Json(opened_);
  }
  kovra_core::Result<void> post(std::string_view title, std::string_view body) override {
    std::fprintf(stderr, "harness: notify %.*s / %.*s\n", static_cast<int>(title.size()),
                 title.data(), static_cast<int>(body.size()), body.data());
    return {};
  }

 private:
  std::mutex m_;
  std::vector<std::string> opened_;
};

// The shell services of the page commands without a window: start at login
// through the real autostart entry, the theme and the clipboard kept here
// (the secret is never printed), the browser recorded.
class HarnessServices final : public kovra_desktop::DesktopServices {
 public:
  explicit HarnessServices(Recorder& recorder) : recorder_(recorder) {}
  kovra_core::Result<bool> autostart_registered() override {
    return kovra_desktop::XdgAutostart::registered();
  }
  kovra_core::Result<void> set_autostart(bool enabled) override {
    return enabled ? kovra_desktop::XdgAutostart::enable("/usr/bin/kovra-desktop")
                   : kovra_desktop::XdgAutostart::disable();
  }
  void apply_theme(const std::string& theme) override {
    std::fprintf(stderr, "harness: theme %s\n", theme.c_str());
  }
  kovra_core::Result<void> write_clipboard(const kovra_core::SecretString& text) override {
    std::lock_guard lock(m_);
    clipboard_ = std::string(text.view());
    return {};
  }
  kovra_core::Result<void> open_uri(std::string_view uri) override {
    return recorder_.open_uri(uri);
  }
  std::string clipboard() {
    std::lock_guard lock(m_);
    return clipboard_;
  }

 private:
  Recorder& recorder_;
  std::mutex m_;
  std::string clipboard_;
};

// The machine's processes whose working folder lies in `folder`.
class FolderProcessSource final : public kovra_platform::ProcessSource {
 public:
  explicit FolderProcessSource(std::string folder) : folder_(std::move(folder)) {}
  std::vector<kovra_platform::ProcessName> processes() override {
    std::vector<kovra_platform::ProcessName> out;
    for (auto& p : real_.processes()) {
      std::error_code ec;
      const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec);
      if (!ec && cwd.string().rfind(folder_, 0) == 0) out.push_back(std::move(p));
    }
    return out;
  }
  std::optional<std::string> executable(pid_t pid) override { return real_.executable(pid); }

 private:
  std::string folder_;
  kovra_platform::ProcProcessSource real_;
};

// The save window's answers, as a test sets them: a path is chosen once,
// otherwise the window is cancelled.
class SaveAnswers {
 public:
  void set(std::optional<std::string> path) {
    std::lock_guard lock(m_);
    next_ = std::move(path);
  }
  kovra_app::diagnostics::SaveDialogAnswer take() {
    std::lock_guard lock(m_);
    using Kind = kovra_app::diagnostics::SaveDialogAnswer::Kind;
    if (!next_) return {Kind::Cancelled, {}};
    kovra_app::diagnostics::SaveDialogAnswer answer{Kind::Chosen, std::move(*next_)};
    next_.reset();
    return answer;
  }

 private:
  std::mutex m_;
  std::optional<std::string> next_;
};

// File dialogs answered by the test: each opened dialog takes the oldest
// queued answer; with none queued it is cancelled.
class QueuedDialogs final : public kovra_desktop::resource_frame::FileDialogs {
 public:
  void open(const kovra_desktop::resource_frame::DialogRequest&,
            kovra_desktop::resource_frame::DialogDone done) override {
    std::optional<std::string> answer;
    {
      std::lock_guard lock(m_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.erase(answers_.begin());
      }
    }
    if (!answer) return done(std::nullopt);
    kovra_desktop::resource_frame::DialogEntry entry;
    entry.path = *answer;
    entry.uri = "file://" + *answer;
    done(entry);
  }
  void queue(std::optional<std::string> answer) {
    std::lock_guard lock(m_);
    answers_.push_back(std::move(answer));
  }

 private:
  std::mutex m_;
  std::vector<std::optional<std::string>> answers_;
};

struct Harness {
  std::string token;
  std::shared_ptr<HarnessServices> services;
  SaveAnswers saves;
  std::shared_ptr<kovra_desktop::RealAppState> app;
  kovra_desktop::resource_links::ResourceLinks links;
  StreamPage page;
  Recorder recorder;
  std::shared_ptr<QueuedDialogs> dialogs = std::make_shared<QueuedDialogs>();
  std::mutex installed_m;
  std::vector<std::string> installed;
  kovra_core::runtime::Runtime runtime;
  std::unique_ptr<kovra_desktop::Dispatcher> dispatcher;
};

// An application event from a test's JSON: the kinds the page tests send,
// missing members at their defaults.
std::optional<kovra_app::AppEvent> test_event(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  const std::string kind = text("kind");
  if (kind == "line_switched") {
    kovra_app::LineSwitched e;
    if (j.contains("from") && j["from"].is_string()) e.from = text("from");
    e.to = text("to");
    for (const char* key : {"moved", "kept"}) {
      if (!j.contains(key) || !j[key].is_array()) continue;
      for (const auto& tool : j[key]) {
        if (tool.is_string()) (key[0] == 'm' ? e.moved : e.kept).push_back(tool.get<std::string>());
      }
    }
    return e;
  }
  if (kind == "notify") return kovra_app::Notify{text("title"), text("body"), text("band")};
  if (kind == "auth_changed") {
    return kovra_app::AuthChanged{j.contains("signed_in") && j["signed_in"] == true};
  }
  if (kind == "error") return kovra_app::ErrorEvent{text("code"), text("message")};
  if (kind == "login_failed") return kovra_app::LoginFailed{text("code"), text("message")};
  if (kind == "install_progress") {
    kovra_app::InstallProgress e;
    e.stage = text("stage");
    if (j.contains("downloaded") && j["downloaded"].is_number_unsigned())
      e.downloaded = j["downloaded"].get<std::uint64_t>();
    if (j.contains("total") && j["total"].is_number_unsigned()) e.total = j["total"].get<std::uint64_t>();
    return e;
  }
  return std::nullopt;
}

http::response<http::string_body> respond(const http::request<http::string_body>& req,
                                          http::status status, std::string body, std::string type) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

bool token_ok(const Harness& h, std::string_view given) {
  return !given.empty() && given == h.token;
}

void session(Harness& h, std::shared_ptr<tcp::socket> socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(*socket, buffer, req, ec);
    if (ec) return;
    const std::string target(req.target());
    http::response<http::string_body> res;
    if (target.rfind("/__bridge/events", 0) == 0) {
      const auto q = target.find("token=");
      if (q == std::string::npos || !token_ok(h, target.substr(q + 6))) {
        res = respond(req, http::status::forbidden, "forbidden", "text/plain");
      } else {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
            "no-cache\r\n\r\n: open\n\n";
        net::write(*socket, net::buffer(head), ec);
        if (ec) return;
        h.page.add(socket);
        char byte;
        socket->read_some(net::buffer(&byte, 1), ec);  // until the browser goes away
        return;
      }
    } else if (target.rfind("/__bridge/", 0) == 0) {
      if (req.method() != http::verb::post ||
          !token_ok(h,
                    std::string_view(req["X-Kovra-Token"].data(), req["X-Kovra-Token"].size()))) {
        res = respond(req, http::status::forbidden, "forbidden", "text/plain");
      } else if (target.rfind("/__bridge/invoke/", 0) == 0) {
        const std::string name = target.substr(17);
        std::promise<std::string> wire;
        const bool known = h.dispatcher->dispatch_text(
            name, req.body(),
            [&](kovra_desktop::commands::Reply r) { wire.set_value(r.to_wire()); });
        if (!known) wire.set_value(kovra_desktop::commands::Reply::not_found(name).to_wire());
        res = respond(req, http::status::ok, wire.get_future().get(), "application/json");
      } else if (target == "/__bridge/test/event") {
        if (auto event = test_event(Json::parse(req.body(), nullptr, false)))
          h.app->app()->emit(std::move(*event));
        res = respond(req, http::status::ok, "null", "application/json");
      } else if (target == "/__bridge/test/dialog") {
        const Json answer = Json::parse(req.body(), nullptr, false);
        h.dialogs->queue(answer.is_string() ? std::optional<std::string>(answer.get<std::string>())
                                            : std::nullopt);
        res = respond(req, http::status::ok, "null", "application/json");
      } else if (target == "/__bridge/test/installed") {
        std::lock_guard lock(h.installed_m);
        res = respond(req, http::status::ok, Json(h.installed).dump(), "application/json");
      } else if (target == "/__bridge/test/opened") {
        res = respond(req, http::status::ok, h.recorder.opened().dump(), "application/json");
      } else if (target == "/__bridge/test/save") {
        const Json body = Json::parse(req.body(), nullptr, false);
        h.saves.set(body.is_object() && body.contains("path") && body["path"].is_string()
                        ? std::optional<std::string>(body["path"].get<std::string>())
                        : std::nullopt);
        res = respond(req, http::status::ok, "null", "application/json");
      } else if (target == "/__bridge/test/clipboard") {
        res = respond(req, http::status::ok, Json(h.services->clipboard()).dump(), "application/json");
      } else if (target == "/__bridge/test/link") {
        kovra_desktop::resource_links::receive(h.links, nullptr, &h.page, req.body());
        res = respond(req, http::status::ok, "null", "application/json");
      } else {
        res = respond(req, http::status::not_found, "not found", "text/plain");
      }
    } else {
      const auto path = target.substr(0, target.find_first_of("?#"));
      auto served = kovra_desktop::assets::serve(kovra_desktop::assets::embedded(), path);
      if (!served) {
        res = respond(req, http::status::not_found, "not found", "text/plain");
      } else {
        res = respond(req, http::status::ok, std::move(served->body), served->content_type);
        if (!served->content_security_policy.empty())
          res.set("Content-Security-Policy", served->content_security_policy);
      }
    }
    http::write(*socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

// The update machine: the build's (updates off) unless a test names a feed.
std::shared_ptr<kovra_desktop::updater::AppUpdates> harness_updates(Harness& h) {
  namespace up = kovra_desktop::updater;
  const char* feed = std::getenv("KOVRA_TEST_UPDATE_FEED");
  const char* key = std::getenv("KOVRA_TEST_UPDATE_KEY");
  up::Deps deps;
  deps.runtime = &h.runtime;
  deps.send = [&h](const Json& status) { h.page.emit("app-update", status); };
  if (feed != nullptr && key != nullptr) {
    up::UpdaterConfig config;
    config.public_key = key;
    config.endpoints.emplace_back(feed);
    deps.config = [config] { return std::optional<up::UpdaterConfig>(config); };
    deps.http.use_system_proxy = false;
    if (const char* ca = std::getenv("KOVRA_TEST_CA_FILE")) deps.http.ca_file = ca;
  } else {
    deps.config = [] { return std::optional<up::UpdaterConfig>(kovra_desktop::build_updater_config()); };
  }
  deps.install = [&h](const up::Release& release, const up::Package& bytes) -> kovra_core::Result<void> {
    std::lock_guard lock(h.installed_m);
    h.installed.push_back(release.version + ":" + std::to_string(bytes->size()));
    return {};
  };
  deps.restart = [] {};
  return up::AppUpdates::create(std::move(deps));
}

int main() {
  // The tools' version probes share the machine with the whole test suite:
  // a busy machine must not read as a broken install.
  kovra_agents::set_probe_limit_floor(std::chrono::seconds(90));
  std::unique_ptr<FolderProcessSource> folder_processes;
  std::unique_ptr<kovra_platform::ScopedProcessSource> folder_processes_in_force;
  if (const char* folder = std::getenv("KOVRA_TEST_PROCESS_FOLDER"); folder && *folder) {
    folder_processes = std::make_unique<FolderProcessSource>(folder);
    folder_processes_in_force = std::make_unique<kovra_platform::ScopedProcessSource>(*folder_processes);
  }
  if (std::getenv("KOVRA_TEST_KEYRING") != nullptr) kovra_platform::register_secret_service();
  Harness h;
  auto random = kovra_core::encoding::secure_random_bytes(32);
  if (!random) return 1;
  h.token = kovra_core::encoding::hex_lower(*random);
  const char* issuer = std::getenv("KOVRA_TEST_ISSUER");
  const char* client_id = std::getenv("KOVRA_TEST_CLIENT_ID");
  if (issuer != nullptr && client_id != nullptr) {
    auto settings = kovra_core::settings::Settings::defaults();
    settings.issuer = issuer;
    settings.client_id = client_id;
    if (auto saved = settings.save(); !saved.ok()) {
      std::fprintf(stderr, "unable to write the settings: %s\n", saved.error().to_string().c_str());
      return 1;
    }
  }
  kovra_app::state::AppOptions options;
  kovra_desktop::LineCommandOptions line_options;
  kovra_app::additional_clients::Services client_services =
      kovra_app::configuration::additional_client_services();
  client_services.files = kovra_app::additional_clients::desktop_client_files();
  if (const char* ca = std::getenv("KOVRA_TEST_CA_FILE")) {
    options.api_client.http.use_system_proxy = false;
    options.api_client.http.ca_file = ca;
    line_options.speed_test.ca_file = ca;
    client_services.probe_client.use_system_proxy = false;
    client_services.probe_client.ca_file = ca;
    options.sign_in.official.http.use_system_proxy = false;
    options.sign_in.official.http.ca_file = ca;
    options.sign_in.balance_client.use_system_proxy = false;
    options.sign_in.balance_client.ca_file = ca;
  }
  if (const char* origin = std::getenv("KOVRA_TEST_OFFICIAL_ORIGIN")) {
    auto& s = options.sign_in.official.settings;
    const std::string o = origin;
    s.openai_device_code_url = o + "/api/accounts/deviceauth/usercode";
    s.openai_device_token_url = o + "/api/accounts/deviceauth/token";
    s.openai_token_url = o + "/oauth/token";
    s.openai_redirect_uri = o + "/deviceauth/callback";
    s.openai_verification_url = o + "/codex/device";
    s.github_device_code_url = o + "/login/device/code";
    s.github_token_url = o + "/login/oauth/access_token";
    s.github_verification_url = o + "/login/device";
    s.github_user_url = o + "/user";
    s.copilot_token_url = o + "/copilot_internal/v2/token";
    s.copilot_api_domain = "copilot.test";
    s.copilot_api_base = "https://api.copilot.test";
  }
  if (const char* to = std::getenv("KOVRA_TEST_BALANCE_TO")) {
    const std::string target = to;
    const auto colon = target.rfind(':');
    for (const auto& entry : kovra_core::build_settings::balance_hosts()) {
      options.sign_in.balance_client.connect_to.push_back(
          {std::string(entry.host), 443, target.substr(0, colon),
           static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)))});
    }
  }
  kovra_app::additional_clients::install_services(std::move(client_services));
  kovra_app::additional_clients::install_page_services(
      kovra_app::configuration::additional_client_page_services());
  auto app = kovra_desktop::RealAppState::create(std::move(options));
  if (!app) {
    std::fprintf(stderr, "unable to start: %s\n", app.error().to_string().c_str());
    return 1;
  }
  h.app = *app;
  if (const char* seed = std::getenv("KOVRA_TEST_PROVIDERS")) {
    const Json list = Json::parse(seed, nullptr, false);
    for (const Json& item : list.is_array() ? list : Json::array()) {
      kovra_core::settings::LocalProvider p;
      p.id = item.value("id", "");
      p.revision = "rev-" + p.id;
      p.agent = item.value("agent", "codex");
      p.name = item.value("name", p.id);
      p.base_url = item.value("base_url", "");
      p.model = item.value("model", "");
      p.api_format = item.value("api_format", "openai_chat");
      p.masked_key = "sk-…" + p.id;
      p.vault_handle = "local-provider-key-" + p.id;
      if (item.contains("platform") && item["platform"].is_object()) {
        const Json& b = item["platform"];
        kovra_core::settings::PlatformBinding binding;
        binding.issuer = b.value("issuer", "");
        binding.subject = b.value("subject", "");
        binding.key_id = b.value("key_id", std::int64_t{0});
        binding.line_id = b.value("line_id", "");
        binding.models = {p.model};
        p.platform = binding;
      }
      const auto core = (*app)->app();
      if (!core->update_settings([&](kovra_core::settings::Settings& s) { s.local_providers[p.id] = p; }).ok() ||
          !core->vault->set(p.vault_handle, item.value("key", "")).ok()) {
        std::fprintf(stderr, "unable to save the provider %s\n", p.id.c_str());
        return 1;
      }
    }
  }
  // The platform's site names the same issuer as the settings, as a
  // published configuration of that platform does, and its web console
  // (KOVRA_TEST_WEB_URL) in place of the built-in placeholder.
  if (issuer != nullptr && client_id != nullptr) (*app)->app()->site.write()->issuer = issuer;
  if (const char* web = std::getenv("KOVRA_TEST_WEB_URL"); web != nullptr && *web != '\0') {
    (*app)->app()->site.write()->web_url = web;
  }
  kovra_desktop::commands::CommandTable table = kovra_desktop::commands::CommandTable::standard();
  kovra_desktop::register_shell_commands(table, {h.app, &h.links, &h.recorder, &h.recorder});
  kovra_desktop::register_account_commands(table, h.app);
  kovra_desktop::register_line_commands(table, h.app, line_options);
  kovra_desktop::register_agent_commands(table, h.app);
  kovra_desktop::register_additional_client_commands(table, h.app);
  // The installers never ask the official registry for Codex's newest
  // release here: the freshness check is cut short and reported as skipped,
  // so that an install from a test's mirror stays the version it holds.
  kovra_desktop::agents::InstallCommandOptions install_options;
  install_options.install.update.view = std::chrono::milliseconds(1);
  kovra_desktop::register_install_commands(table, h.app, install_options);
  kovra_desktop::register_process_commands(table);
  kovra_desktop::register_provider_commands(table, h.app);
  auto proxy_host = std::make_shared<kovra_desktop::ProxyCommandsHost>();
  proxy_host->manager = std::make_shared<kovra_app::local_proxy::Manager>(kovra_desktop::manager_options());
  proxy_host->emit = [&h](std::string_view event, const Json& payload) { h.page.emit(event, payload); };
  proxy_host->opener = &h.recorder;
  kovra_desktop::register_proxy_commands(table, h.app, proxy_host);
  kovra_desktop::register_mode_commands(table, h.app, proxy_host);
  h.services = std::make_shared<HarnessServices>(h.recorder);
  kovra_desktop::register_page_commands(table, h.app, h.services);
  auto session_shell = std::make_shared<kovra_desktop::session_commands::SessionShell>();
  session_shell->save = [&h](const kovra_app::diagnostics::SaveDialogRequest&) { return h.saves.take(); };
  session_shell->clipboard = [&h](const std::string& text) {
    return h.services->write_clipboard(kovra_core::SecretString(std::string_view(text)));
  };
  kovra_desktop::session_commands::register_session_commands(table, session_shell);
  auto backup_host = std::make_shared<kovra_desktop::backup_commands::Host>();
  backup_host->core = h.app->app();
  backup_host->dialogs = h.dialogs;
  backup_host->emit = [&h](std::string_view event, const Json& payload) { h.page.emit(event, payload); };
  if (const char* ca = std::getenv("KOVRA_TEST_CA_FILE")) backup_host->sync.ca_file = ca;
  kovra_desktop::backup_commands::register_backup_commands(table, backup_host);
  kovra_desktop::register_update_commands(table, harness_updates(h));
  kovra_desktop::register_migration_commands(table, h.app);
  kovra_desktop::register_repair_commands(table, h.app);
  kovra_desktop::register_recovery_commands(table, h.app);
  // The final diagnostics and the support report; the export's save window
  // answers what the test set, the copy lands on the harness's clipboard.
  kovra_desktop::register_diagnostics_commands(
      table, h.app, std::make_shared<kovra_desktop::DialogHost>(),
      [&h](const kovra_core::SecretString& text) { return h.services->write_clipboard(text); });
  table.set_handler("export_support_report", [&h](const kovra_desktop::commands::Args&)
                                                 -> kovra_core::Result<Json> {
    namespace dg = kovra_app::diagnostics;
    auto saved = KOVRA_TRY(dg::export_support_report(
        *h.app->app(), [&h](const dg::SaveDialogRequest&) { return h.saves.take(); }));
    return saved ? Json(*saved) : Json(nullptr);
  });
  h.dispatcher = std::make_unique<kovra_desktop::Dispatcher>(std::move(table), h.runtime);
  h.runtime.spawn([&h, sub = std::shared_ptr<kovra_desktop::EventSubscription>(h.app->subscribe())](
                      const kovra_core::runtime::CancelToken& cancel) {
    kovra_desktop::forward_events(*sub, &h.recorder, h.page, cancel);
  });

  net::io_context ioc;
  tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const Json hello = {
      {"url", "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"},
      {"token", h.token}};
  std::cout << hello.dump() << std::endl;
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(ioc);
    beast::error_code ec;
    acceptor.accept(*socket, ec);
    if (ec) continue;
    std::thread([&h, socket] { session(h, socket); }).detach();
  }
}
