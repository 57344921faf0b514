/*
 * Sets up the loopback environment the command tests run in and supplies helpers that seed a Codex
 * home and read it back. Env's constructor works in a fixed order: folders, saved settings and
 * key, application, published configuration, Codex connected by preview and apply, then the
 * command table. A command then goes through start(), which runs it on its own thread, and wait(),
 * which limits its time and searches the reply for the canary. Relay handlers run on behalf of the
 * server while tests change the relay, so its lists and hook are guarded by a mutex and its status
 * is atomic.
 */
#include "desktop/codex_commands/commands_env.h"

#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/wait.h>
#include <unistd.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/accounts/account_app.h"
#include "app/accounts/credentials.h"
#include "app/configuration/app_engine.h"
#include "app/local_proxy/config.h"
#include "app/local_proxy/manager.h"
#include "core/paths.h"
#include "desktop/dispatcher.h"
#include "desktop/migration_commands.h"
#include "desktop/recovery_commands.h"
#include "desktop/mode_commands.h"
#include "desktop/repair_commands.h"
#include "support/subprocess.h"

namespace codex_commands_test {

namespace cfg = kovra_app::configuration;
using kovra_test::HttpReply;
using kovra_test::HttpRequest;

namespace {

// Builds one server-sent event; the blank line ends it, so `data` must stay on a single line. For
// example, sse("a", "{}") gives "event: a\ndata: {}\n\n".
std::string sse(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// The body reports an invalid key whatever the status is; only the code varies.
HttpReply status_reply(int status) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"error":{"message":"invalid key","type":"invalid_request_error","code":"invalid_api_key"}})";
  return r;
}

}  // namespace

Relay::Relay(const kovra_test::TlsIdentity& tls) : server_(tls) {
  server_.on("GET", "/v1/models", [this](const HttpRequest&) {
    std::function<void()> hook;
    {
      // The hook is copied under the lock and called after it is released, so a hook may call
      // set_models() or on_models() without blocking on this non-recursive mutex.
      std::lock_guard lock(m_);
      hook = on_models_;
    }
    if (hook) hook();
    // Read after the hook has run, so a status set by the hook already applies to this reply.
    if (status_ != 200) return status_reply(status_);
    Json data = Json::array();
    {
      std::lock_guard lock(m_);
      for (const auto& m : models_) data.push_back({{"id", m}, {"object", "model"}});
    }
    HttpReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = Json{{"object", "list"}, {"data", data}}.dump();
    return r;
  });
  server_.on("POST", "/v1/responses", [this](const HttpRequest& request) {
    {
      std::lock_guard lock(m_);
      // Recorded before the status check, so responses() also holds requests that were refused.
      seen_.push_back(request);
    }
    if (status_ != 200) return status_reply(status_);
    HttpReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    // The four events tell one consistent story: response r1 and message m1 keep their ids
    // throughout, and the delta "OK" is the same text that the finished item and the completed
    // response carry.
    r.body = sse("response.created", R"({"type":"response.created","response":{"id":"r1","status":"in_progress"}})") +
             sse("response.output_text.delta",
                 R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"OK"})") +
             sse("response.output_item.done",
                 R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1",)"
                 R"("role":"assistant","status":"completed","content":[{"type":"output_text","text":"OK"}]}})") +
             sse("response.completed",
                 R"({"type":"response.completed","response":{"id":"r1","status":"completed",)"
                 R"("output":[{"type":"message","id":"m1","role":"assistant","status":"completed",)"
                 R"("content":[{"type":"output_text","text":"OK"}]}],)"
                 R"("usage":{"input_tokens":1,"output_tokens":1,"total_tokens":2}}})");
    return r;
  });
}

void Relay::set_models(std::vector<std::string> models) {
  std::lock_guard lock(m_);
  models_ = std::move(models);
}

void Relay::on_models(std::function<void()> hook) {
  std::lock_guard lock(m_);
  on_models_ = std::move(hook);
}

// Returns a copy taken under the lock, so the caller can walk it while further requests are being
// recorded.
std::vector<HttpRequest> Relay::responses() const {
  std::lock_guard lock(m_);
  return seen_;
}

// The current default logger is saved before the body replaces it. The sink writes into *out_ by
// reference, so the stream must live as long as the logger.
LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()), previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_));
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::string LogCapture::text() const {
  // Flushes whatever logger is the default now, which is the capturing one as long as nothing has
  // replaced it since construction.
  spdlog::default_logger()->flush();
  return out_->str();
}

Env::Env() {
  // The folders must exist early: home() calls fs::canonical, which throws on a missing path.
  for (const char* d : {"codex", "claude", "user"}) fs::create_directories(dir_ / d);
  auto s = kovra_core::settings::Settings::defaults();
  s.issuer = platform_.issuer();
  s.client_id = "desktop";
  EXPECT_TRUE(s.save().ok());
  // The EnvGuard members were initialised before this body, so the vault variable already points
  // into the temporary folder when the key is stored.
  EXPECT_TRUE(kovra_core::vault::Vault::open().set("cli-key", kCanary).ok());
  // Scripted before refresh_desktop_config() below, which needs a published configuration naming
  // the relay's loopback address.
  platform_.script({kovra_test::config_reply(5, relay_.base())});
  kovra_test::write_file(dir_ / "ca.pem", chain_.ca_pem);
  kovra_app::state::AppOptions o;
  o.api_client.http.use_system_proxy = false;
  // The relay's certificate comes from this test chain, so the client needs the chain's CA to
  // accept it.
  o.api_client.http.ca_file = (dir_ / "ca.pem").string();
  auto created = kovra_desktop::RealAppState::create(o);
  if (!created.ok()) {
    ADD_FAILURE() << created.error().to_string();
    // A constructor cannot report failure by returning, and app() dereferences state_, so the
    // process ends here instead of going on with a null pointer.
    std::_Exit(1);
  }
  state_ = *created;
  EXPECT_TRUE(app().refresh_desktop_config(false).ok());
  {
    // The site of the loopback platform.
    auto site = app().site.write();
    site->site_id = "kovrani";
    site->issuer = platform_.issuer();
  }

  // Codex connected to the site as the configuration engine does it.
  const kovra_app::AccountContext context = kovra_app::account_context(app(), [] {
    // Nobody is signed in: a request for the account's token gets AuthFailed, and the connection
    // below names its key through credential_ref.
    return kovra_core::Result<kovra_core::SecretString>(
        kovra_core::KovraError(kovra_core::ErrorCode::AuthFailed, "not signed in"));
  });
  cfg::Engine engine = cfg::engine_for_app(app(), context);
  // Replaces the lookup, so the result does not depend on whether this machine has Codex.
  engine.services.codex_installed = [] { return true; };
  cfg::ConfigRequest r;
  r.codex_cli_only = true;
  r.target_tools = {"codex"};
  r.credential_ref = kovra_app::default_credential_ref(context).value();
  r.model = kModel;
  r.relay_line_id = "main";
  {
    // One guard covers preview and apply, since both _locked calls expect the caller to hold the
    // lock. The block ends before any command runs; a command that locks would otherwise wait for
    // this guard.
    auto held = app().config_lock.lock();
    auto preview = cfg::preview_locked(engine, r);
    EXPECT_TRUE(preview.ok()) << preview.error().to_string();
    // EXPECT_TRUE does not stop the constructor, so the preview is tested again before it is
    // dereferenced.
    if (preview.ok()) {
      auto applied = cfg::apply_locked(engine, preview->preview_id, std::nullopt);
      EXPECT_TRUE(applied.ok()) << applied.error().to_string();
    }
  }

  kovra_app::local_proxy::Config proxy_config;
  proxy_config.port = kovra_test::closed_port();
  fs::create_directories(kovra_app::local_proxy::directory());
  kovra_test::write_file(kovra_app::local_proxy::path(), kovra_app::local_proxy::pretty(proxy_config));
  host_ = std::make_shared<kovra_desktop::ProxyCommandsHost>();
  kovra_app::local_proxy::Manager::Options options;
  options.http.use_system_proxy = false;
  host_->manager = std::make_shared<kovra_app::local_proxy::Manager>(options);
  table_ = kovra_desktop::commands::CommandTable::standard();
  kovra_desktop::register_mode_commands(table_, state_, host_);
  kovra_desktop::register_migration_commands(table_, state_);
  kovra_desktop::register_repair_commands(table_, state_);
  kovra_desktop::register_recovery_commands(table_, state_);
}

Env::~Env() {
  // Stops the manager while the relay, temporary folder and environment variables still exist;
  // members are destroyed only after this body.
  if (host_ && host_->manager) host_->manager->stop();
}

// An unknown name fails the test but still gives a ready future with a not-found reply, so callers
// can pass it to wait() as usual. The task keeps a pointer into table_, so Env must outlive it,
// and destroying an unfinished future blocks until the command ends.
std::future<Reply> Env::start(std::string_view name, const Json& args) {
  const kovra_desktop::commands::Command* command = table_.find(name);
  if (command == nullptr) {
    ADD_FAILURE() << "no command " << name;
    std::promise<Reply> none;
    none.set_value(Reply::not_found(name));
    return none.get_future();
  }
  // launch::async is required: a deferred task would make wait_for() return `deferred`, which
  // wait() would take for a hang.
  return std::async(std::launch::async, [command, args] { return kovra_desktop::Dispatcher::run(*command, args); });
}

Reply Env::wait(std::string_view name, std::future<Reply>& reply) {
  if (reply.wait_for(watchdog) != std::future_status::ready) {
    // Written to stderr as well as through ADD_FAILURE, because a death test matches its pattern
    // against stderr.
    std::fprintf(stderr, "%s has not answered: it waits for a lock it already holds\n", std::string(name).c_str());
    ADD_FAILURE() << name << " has not answered: it waits for a lock it already holds";
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit skips destructors; unwinding would destroy the future and block on the stuck thread.
    // It need not flush stdio either, hence the two flushes before it.
    std::_Exit(1);
  }
  Reply out = reply.get();
  // Each reply passes here, refusals included, so no test has to search its answer for the key
  // itself.
  EXPECT_EQ(out.value.dump().find(kCanary), std::string::npos) << name << ": " << out.value.dump();
  return out;
}

Reply Env::run(std::string_view name, const Json& args) {
  std::future<Reply> reply = start(name, args);
  return wait(name, reply);
}

// Resolves links on each call: after a test moves the home and leaves a link, this returns the
// "codex-moved" path.
fs::path Env::home() const { return fs::canonical(dir_ / "codex"); }

// Reads the settings file as it is now, but the log since log_ was built, which is before the
// application was created.
void Env::expect_no_canary(const std::string& context) const {
  EXPECT_EQ(kovra_test::read_file(kovra_core::paths::settings_path()).find(kCanary), std::string::npos) << context;
  EXPECT_EQ(log_.text().find(kCanary), std::string::npos) << context;
}

// The real open still follows, through the new link, so the caller gets its file while the
// canonical path of the home has changed. moved_ is set first, so the move is tried once.
int MoveHomeAfterPlanning::open(const char* path, int flags, mode_t mode) {
  if (!moved_ && std::string_view(path).ends_with("/auth.json")) {
    moved_ = true;
    fs::rename(dir_ / "codex", dir_ / "codex-moved");
    fs::create_directory_symlink(dir_ / "codex-moved", dir_ / "codex");
  }
  return FsOps::open(path, flags, mode);
}

std::string text(const Reply& reply) { return reply.value.dump(); }

// With -n, flock gives up at once if the file is already locked. "locked" is printed only after
// the lock is taken, so reading that line guarantees the lock is held on return. cat then keeps it
// until its input closes.
std::unique_ptr<kovra_test::ChildProcess> hold_lock(const fs::path& file) {
  auto holder = std::make_unique<kovra_test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/flock", "-n", file.string(), "/bin/sh", "-c", "echo locked; exec cat >/dev/null"});
  EXPECT_EQ(holder->read_line(), std::optional<std::string>("locked")) << file;
  return holder;
}

FakeCodex::FakeCodex(const fs::path& folder) {
  const fs::path program = folder / "codex";
  // The kernel takes a process's short name from the executed file, so the copy has to be named
  // "codex"; a different argv[0] alone would not do.
  fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execl(program.c_str(), "codex", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Until the kernel names the child after its new program.
  for (int i = 0; i < 500; ++i) {
    // Until exec succeeds, the child still carries this test's own name. The loop gives up after
    // 500 rounds of 10 ms, about five seconds, without reporting a failure.
    const std::string comm = kovra_test::read_file("/proc/" + std::to_string(pid_) + "/comm");
    if (comm.starts_with("codex")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

FakeCodex::~FakeCodex() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// Builds the files in a separate home and copies them in at the end. `provider` is pasted into the
// SQL text, so it must not contain a single quote.
void seed_conversations(const fs::path& home, const std::string& provider) {
  kovra_migrate_test::CodexHome built;
  // The index as the Codex CLI writes it: one row per conversation in
  // `threads`, with no host column and no second catalogue table.
  built.sql("state_5.sqlite",
            "CREATE TABLE threads(id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, model_provider TEXT NOT NULL, "
            "model TEXT, reasoning_effort TEXT);");
  for (int n : {1, 2}) {
    const std::string id = kovra_migrate_test::uuid(n);
    const fs::path file = built.session(id, {kovra_migrate_test::meta_line(id, provider), "{\"turn\":1}\n"});
    // rollout_path must name the final place, not the build folder: the path is made relative to
    // the build folder and joined to `home`, so <built>/sessions/a.jsonl becomes
    // <home>/sessions/a.jsonl.
    built.sql("state_5.sqlite", "INSERT INTO threads(id, rollout_path, model_provider, model) VALUES('" + id +
                                    "', '" + (home / fs::relative(file, built.path())).string() + "', '" + provider +
                                    "', 'gpt-5');");
  }
  // Files of the same name are overwritten; everything else already in the home, such as its
  // configuration, stays.
  fs::copy(built.path(), home, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Keys are bare file names, so equal names in different folders would share one entry. A home
// without "sessions" gives an empty map.
std::map<std::string, std::string> first_lines(const fs::path& home) {
  std::map<std::string, std::string> out;
  if (!fs::exists(home / "sessions")) return out;
  for (const auto& e : fs::recursive_directory_iterator(home / "sessions")) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    const std::string bytes = kovra_test::read_file(e.path());
    // Without a newline, find() returns npos and substr() keeps the whole file.
    out[e.path().filename().string()] = bytes.substr(0, bytes.find('\n'));
  }
  return out;
}

std::map<std::string, std::string> thread_providers(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    // The extension test also passes over SQLite's side files: "state_5.sqlite-wal" has the
    // extension ".sqlite-wal".
    if (!name.starts_with("state_") || e.path().extension() != ".sqlite") continue;
    const auto r = kovra_test::run_process({"/usr/bin/sqlite3", "-separator", "|", e.path().string(),
                                            "SELECT id, model_provider FROM threads ORDER BY id;"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first bar: "t1|openai" becomes out["t1"] = "openai". If several state files
      // hold the same id, the one read last wins.
      const auto bar = line.find('|');
      if (bar != std::string::npos) out[line.substr(0, bar)] = line.substr(bar + 1);
    }
  }
  return out;
}

}  // namespace codex_commands_test
