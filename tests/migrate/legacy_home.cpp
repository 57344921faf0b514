/*
 * Writes a Codex home in its state before the repair and reads it back as text for comparison. The
 * constructor puts down the configuration, then the session files, then two SQLite databases whose
 * rows use the same uuid numbers as the sessions. It records the three legacy session paths in
 * `sessions`, and snapshot() later reads exactly the paths still listed there.
 */
#include "legacy_home.h"

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace kovra_legacy_test {

using kovra_migrate_test::uuid;

kovra_migrate::legacy_repair::RepairTarget target(const std::string& site, const std::string& key) {
  return {site, kProvider, kEndpoint, kovra_core::SecretString(std::string_view(key))};
}

std::string bearer_config(const std::string& base_url) {
  return "# Codex configuration\n"
         "model = \"gpt-5\"\n"
         "model_provider = \"kovra\"\n"
         "tui.notifications = true\n\n"
         "[profiles.fast]\nmodel = \"gpt-5-mini\"\n\n"
         "[model_providers.kovra]\n"
         "name = \"Kovra\"\n"
         "base_url = \"" + base_url + "\"  # the relay\n"
         "wire_api = \"responses\"\n"
         "requires_openai_auth = false\n"
         "experimental_bearer_token = \"" + std::string(kKey) + "\"\n"
         "http_headers.X-Client = \"kovra\"\n\n"
         "[projects.\"/srv/demo/project\"]\ntrust_level = \"trusted\"\n\n"
         "[model_providers.other]\nname = \"Other\"\nbase_url = \"https://other.example/v1\"\n";
}

// The host in capitals, the default port 443 and the trailing slash spell the same origin as
// kEndpoint, so a plain string comparison would not match them.
std::string auth_file_config() {
  return "model_provider = \"kovra\"\n"
         "model_providers.kovra.name = \"Kovra\"\n"
         "model_providers.kovra.base_url = \"https://RELAY.example.com:443/\"\n"
         "model_providers.kovra.wire_api = \"responses\"\n"
         "model_providers.kovra.requires_openai_auth = true\n"
         "model = \"gpt-5\"\n";
}

std::string auth_json(const std::string& key) {
  return "{\n  \"OPENAI_API_KEY\": \"" + key + "\",\n  \"tokens\": null\n}\n";
}

// Both fragments are pasted in unescaped. A `payload_extra` that is not empty must begin with its
// own comma and must not end with one, because the text after it starts with ",\"git\"".
std::string cli_meta_line(const std::string& id, const std::string& provider_member,
                          const std::string& payload_extra) {
  return "{\"timestamp\":\"2025-03-01T08:15:02.118Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
         "\",\"timestamp\":\"2025-03-01T08:15:02.101Z\",\"cwd\":\"/srv/demo/project\",\"originator\":\"codex_exec\","
         "\"cli_version\":\"0.46.0\",\"instructions\":null,\"source\":\"exec\"," +
         provider_member + payload_extra +
         ",\"git\":{\"commit_hash\":\"4f1c2a9\",\"branch\":\"main\"}}}\n";
}

LegacyHome::LegacyHome() {
  home.file("config.toml", bearer_config());
  const std::string turn =
      "{\"timestamp\":\"2025-03-01T08:15:03.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\","
      "\"role\":\"user\",\"content\":[{\"type\":\"input_text\",\"text\":\"hello\"}]}}\n";
  sessions.push_back(home.session(uuid(1), {cli_meta_line(uuid(1), "\"model_provider\":\"openai\""), turn}));
  sessions.push_back(home.session(uuid(2), {cli_meta_line(uuid(2), "\"model_provider\" :  \"OpenAI\""), turn}));
  sessions.push_back(home.session(uuid(3), {cli_meta_line(uuid(3), "\"model_provider\":\"openai\""), turn},
                                  "archived_sessions/2025/02/01"));
  // Already "custom" and left out of `sessions`, so snapshot() does not cover this file.
  home.session(uuid(4), {cli_meta_line(uuid(4), "\"model_provider\":\"custom\""), turn});
  home.state_db();
  // Legacy rows the repair counts: uuid 1, 2 and 3 in threads, uuid 1 in local_thread_catalog and
  // uuid 2 in sqlite/x.db, five in all. The "custom" row and the one with host_id remote-1 are not
  // counted; an empty host_id is.
  home.sql("state_5.sqlite",
           "INSERT INTO threads(id, model_provider, host_id) VALUES ('" + uuid(1) + "','openai','local'),('" +
               uuid(2) + "','OpenAI',''),('" + uuid(3) + "','openai','local'),('" + uuid(4) +
               "','custom','local'),('" + uuid(5) + "','openai','remote-1');"
               "INSERT INTO local_thread_catalog VALUES ('" + uuid(1) + "','openai','local');");
  // This catalog has no host_id column, unlike the table of the same name in state_5.sqlite, and
  // its row still counts as legacy.
  home.sql("sqlite/x.db", "CREATE TABLE local_thread_catalog(thread_id TEXT, model_provider TEXT);"
                          "INSERT INTO local_thread_catalog VALUES ('" + uuid(2) + "','OpenAI');");
}

std::map<std::string, std::string> LegacyHome::snapshot() const {
  std::map<std::string, std::string> out;
  out["config.toml"] = kovra_test::read_file(path() / "config.toml");
  for (const fs::path& s : sessions) out[s.string()] = kovra_test::read_file(s);
  // Databases are compared by their dump, since SQLite may lay out the same rows in different
  // bytes after a write and an undo.
  for (const char* db : {"state_5.sqlite", "sqlite/x.db"}) out[db] = kovra_migrate_test::dump(path() / db);
  return out;
}

std::string quick_check(const fs::path& database) {
  kovra_test::ProcessResult r =
      kovra_test::run_process({"/usr/bin/sqlite3", database.string(), "PRAGMA quick_check;"});
  // The shell prints "ok\n"; without the line end it can be compared with "ok". A failed call
  // returns a text that cannot equal "ok" and carries the error output.
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return r.exit_code == 0 ? out : "sqlite3 failed: " + r.err;
}

}  // namespace kovra_legacy_test
