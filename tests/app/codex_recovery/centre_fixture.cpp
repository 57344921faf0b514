/*
 * Sets up the surroundings of a recovery test: a temporary Codex home, an application whose data
 * and vault paths lie in another temporary folder, and a connection check with a prepared answer.
 * A test fills the home, chooses the answer with `diagnose` and passes `deps()` to the recovery
 * code. The answer sits behind a mutex in shared state, so a later `diagnose` also reaches Deps
 * handed out earlier, even from another thread.
 */
#include "centre_fixture.h"

#include <gtest/gtest.h>

namespace centre_fixture {

TlsRecoveryView verified(std::string token) {
  return outcome("verified", "valid", "verified", std::move(token));
}

TlsRecoveryView outcome(std::string code, std::string tls, std::string wss, std::string token) {
  TlsRecoveryView v;
  v.provider_origin = "https://relay.test:8443";
  v.code = std::move(code);
  v.message = "检测结果：" + v.code;
  v.token = std::move(token);
  v.tls_status = std::move(tls);
  v.wss_status = std::move(wss);
  v.tls_message = v.message;
  return v;
}

// The environment guards are members, so they are in place before the body creates the
// application. The home is made canonical so that tests can compare it directly with the path a
// view reports. A constructor cannot use a fatal gtest assertion, hence the throw.
Centre::Centre()
    : home_path_(fs::canonical(home_.path())),
      data_("KOVRA_DATA_DIR", (dir_ / "data").string()),
      vault_("KOVRA_VAULT_FILE", (dir_ / "vault.json").string()),
      codex_("CODEX_HOME", home_path_.string()),
      scoped_(processes) {
  auto app = kovra_app::state::App::create();
  if (!app.ok()) throw std::runtime_error(app.error().to_string());
  app_ = *app;
  site_ = app_->site.read()->site_id;
}

void Centre::diagnose(kovra_core::Result<TlsRecoveryView> answer) {
  std::lock_guard lock(answer_->m);
  answer_->value = std::move(answer);
}

recovery::Deps Centre::deps() const {
  recovery::Deps d;
  d.diagnose = [answer = answer_](const fs::path&) -> kovra_core::Result<TlsRecoveryView> {
    std::lock_guard lock(answer->m);
    return answer->value;
  };
  // A launch marks the running test as failed but still returns a normal outcome, so the code
  // under test can finish.
  d.launch = []() -> kovra_core::Result<kovra_agents::codex_recovery::LaunchOutcome> {
    ADD_FAILURE() << "nothing may be launched here";
    return kovra_agents::codex_recovery::LaunchOutcome::NotApplicable;
  };
  return d;
}

std::vector<std::string> Centre::repairable(int n) {
  std::vector<std::string> rels;
  home_.codex().state_db();
  home_.codex().history_db();
  for (int i = 0; i < n; ++i) {
    // Ids start at 100, which keeps them apart from the small numbers tests use for sessions they
    // add themselves.
    const std::string id = kovra_migrate_test::uuid(100 + i);
    rels.push_back(home_.session(id,
                                 {chat_fixture::meta(id), chat_fixture::user("u" + std::to_string(i)),
                                  chat_fixture::notification("msg " + std::to_string(i))},
                                 i % 2 == 1));
    // The thread row needs the session's absolute path, so the session file is written first and
    // its relative path joined to the home.
    home_.codex().sql("state_5.sqlite", "INSERT INTO threads VALUES('" + id + "','" + (home_path_ / rels.back()).string() +
                                            "','openai','gpt-5','high','local');");
    home_.codex().sql("thread_history_1.sqlite",
                      "INSERT INTO thread_turns VALUES('" + id + "','a',0,0,1,100);"
                      "INSERT INTO thread_history_projection_state VALUES('" + id + "',100,1);");
  }
  return rels;
}

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, the same as an empty folder, so callers can take a snapshot
  // before the folder exists.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? std::string("<dir>") : kovra_test::read_file(e.path());
  }
  return out;
}

}  // namespace centre_fixture
