// Drift of a connected tool: saved bindings that may be compared, versioned
// and older fingerprints, links and missing files, the stored key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/configuration/connection_state.h"
#include "core/digest.h"
#include "support/temp_dir.h"

namespace {

namespace cs = kovra_app::connection_state;
namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::settings::AgentState;
using kovra_core::settings::AppliedBinding;

// Replaces any earlier content. Binary mode keeps the bytes exactly as given, which matters where
// a test computes digests over the same text.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Member order matters: the guards use dir in their initialisers, so it comes first, and it is
// destroyed last, after the guards.
struct Homes {
  kovra_test::TempDir dir;
  kovra_test::EnvGuard codex{"CODEX_HOME", (dir / "codex").string()};
  kovra_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  kovra_test::EnvGuard data{"KOVRA_DATA_DIR", (dir / "data").string()};
  kovra_test::EnvGuard vault_file{"KOVRA_VAULT_FILE", (dir / "vault.json").string()};
};

const char* kConfig =
    "model = \"gpt-5\"\nmodel_provider = \"kovra\"\n\n[model_providers.kovra]\n"
    "name = \"Kovra\"\nbase_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\n";
// Differs from the text above only in the host of base_url, so a reported drift can have no other
// cause.
const char* kOtherConfig =
    "model = \"gpt-5\"\nmodel_provider = \"kovra\"\n\n[model_providers.kovra]\n"
    "name = \"Kovra\"\nbase_url = \"https://other.example/v1\"\nwire_api = \"responses\"\n";
const char* kAuth = "{\"OPENAI_API_KEY\": \"kv-codex-key\"}";

// The defaults give a binding that may be compared: connected, passed and with a time. Tests then
// spoil one field at a time or pass another fingerprint. The tool name is not part of it, so
// Claude tests use it too and set their own vault handle where it counts.
AgentState connected(std::string fingerprint, std::string verification = "passed",
                     std::optional<std::string> verified_at = "2026-01-01T00:00:00+00:00") {
  AppliedBinding b;
  b.credential_ref.source = "user";
  b.vault_handle = "tool-credential-codex";
  b.model = "gpt-5";
  b.relay_base_url = "https://relay.example";
  b.applied_at = "2026-01-01T00:00:00+00:00";
  b.verified_at = std::move(verified_at);
  b.verification = std::move(verification);
  b.configuration_fingerprint = std::move(fingerprint);
  b.codex_provider_id = "kovra";
  AgentState s;
  s.connected = true;
  s.applied_binding = b;
  return s;
}

// A passed binding needs its time and a configured one must not have one. For Claude, configured
// counts only with the local_provider source, while Codex is accepted with a user key. An empty
// fingerprint rules a binding out even when all else fits.
TEST(ConnectionState, SavedBindingEligibility) {
  struct Case {
    const char* name;
    std::string tool;
    std::string verification;
    std::optional<std::string> verified_at;
    std::string source;
    std::string fingerprint;
    bool eligible;
  };
  const std::string at = "2026-01-01T00:00:00+00:00";
  const std::vector<Case> cases = {
      {"passed with time", "codex", "passed", at, "user", "fp", true},
      {"passed without time", "codex", "passed", std::nullopt, "user", "fp", false},
      {"configured with time", "codex", "configured", at, "user", "fp", false},
      {"configured codex any source", "codex", "configured", std::nullopt, "user", "fp", true},
      {"configured claude user key", "claude", "configured", std::nullopt, "user", "fp", false},
      {"configured claude local provider", "claude", "configured", std::nullopt, "local_provider", "fp", true},
      {"empty fingerprint", "codex", "passed", at, "user", "", false},
  };
  for (const Case& c : cases) {
    AgentState s = connected(c.fingerprint, c.verification, c.verified_at);
    s.applied_binding->credential_ref.source = c.source;
    auto r = cs::saved_binding(c.tool, s);
    EXPECT_EQ(r.ok(), c.eligible) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "请先保存此工具的连接配置") << c.name;
    }
  }
  // A good binding does not count once the tool is disconnected, and a tool with no saved state
  // has none to offer.
  AgentState off = connected("fp");
  off.connected = false;
  EXPECT_FALSE(cs::saved_binding("codex", off).ok());
  EXPECT_FALSE(cs::saved_binding("codex", std::nullopt).ok());
}

// The steps build on each other: the files on disk change along the way, while fp stays the
// fingerprint of the first pair. Moving a step changes what it compares.
TEST(ConnectionState, DriftTable) {
  Homes homes;
  auto paths = cs::config_paths("codex").value();
  write(paths.first, kConfig);
  write(paths.second, kAuth);
  const auto vault = kovra_core::vault::Vault::open();
  const kovra_agents::manifest::Manifest manifest;

  auto fp = cs::fingerprint("codex");
  ASSERT_TRUE(fp.ok()) << fp.error().to_string();
  // The prefix marks the versioned form; the older forms tried below lack it and are compared in
  // another way.
  ASSERT_TRUE(fp->starts_with("codex-connection-v2:"));

  // Matching versioned fingerprint: no drift.
  EXPECT_FALSE(cs::changed_for("codex", connected(*fp), manifest, vault).value());
  // Another relay: drift.
  write(paths.first, kOtherConfig);
  // fp was taken while the file named relay.example and the file now names other.example, so the
  // saved connection no longer describes it.
  EXPECT_TRUE(cs::changed_for("codex", connected(*fp), manifest, vault).value());

  // Older file-digest fingerprint taken over the files as they are now.
  const std::string now = kovra_core::digest::sha256_hex(
      "[\"" + kovra_core::digest::sha256_hex(kOtherConfig) +
      "\",\"" + kovra_core::digest::sha256_hex(kAuth) + "\"]");
  // The older form is the SHA-256 of a JSON array text holding the two files' own digests,
  // configuration first and key file second. It has to be built from kOtherConfig, because that is
  // what the previous step left on disk.
  EXPECT_FALSE(cs::changed_for("codex", connected(now), manifest, vault).value());
  // A legacy fingerprint that matches nothing, and no stored key: drift.
  EXPECT_TRUE(cs::changed_for("codex", connected("legacy-other"), manifest, vault).value());

  // A migrated tool left unmanaged reports no drift whatever its files hold.
  AgentState migrated = connected("legacy-other");
  migrated.connected = false;
  // The fingerprint is the one that gave drift just above, so this flag, together with connected
  // being false, is what turns the answer into no drift.
  migrated.unmanaged_after_migration = true;
  EXPECT_FALSE(cs::changed_for("codex", migrated, manifest, vault).value());

  // No eligible binding: the manifest answers (empty manifest: no drift).
  EXPECT_FALSE(cs::changed_for("codex", connected(""), manifest, vault).value());

  // First file deleted: not matching, drifted, and no fingerprint.
  fs::remove(paths.first);
  // A missing file is an ordinary "does not match" with a value, not an error. Only taking a new
  // fingerprint fails, since there is nothing to take it from.
  EXPECT_FALSE(cs::matches_files("codex", *connected(*fp).applied_binding, std::nullopt, paths).value());
  EXPECT_TRUE(cs::changed_for("codex", connected(*fp), manifest, vault).value());
  auto gone = cs::fingerprint("codex");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), cs::failure());
}

// The link's target holds the same bytes that were fingerprinted, so a check that followed the
// link would find a match. Each call must instead return an error, not merely report drift.
TEST(ConnectionState, ALinkToAnIdenticalFileFailsEveryCheck) {
  Homes homes;
  auto paths = cs::config_paths("claude").value();
  const std::string settings = R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"kv-c"}})";
  write(paths.first, settings);
  // Taken while the path is still a regular file, which proves that the content is acceptable and
  // that the later failures come from the link. Only the first of the two paths is written for
  // this tool.
  auto fp = cs::fingerprint("claude");
  ASSERT_TRUE(fp.ok()) << fp.error().to_string();
  write(homes.dir / "elsewhere.json", settings);
  fs::remove(paths.first);
  fs::create_symlink(homes.dir / "elsewhere.json", paths.first);

  const auto vault = kovra_core::vault::Vault::open();
  const kovra_agents::manifest::Manifest manifest;
  EXPECT_EQ(cs::fingerprint("claude").error(), cs::failure());
  EXPECT_EQ(cs::matches_files("claude", *connected(*fp).applied_binding, std::nullopt, paths).error(),
            cs::failure());
  EXPECT_EQ(cs::changed_for("claude", connected(*fp), manifest, vault).error(), cs::failure());
  EXPECT_EQ(cs::read_file(paths.first).error(), cs::failure());
  // A tool name that is not known gives an error rather than a pair of made-up paths.
  EXPECT_FALSE(cs::config_paths("gemini").ok());
}

TEST(ConnectionState, LegacyFingerprintFallsBackToTheStoredKey) {
  Homes homes;
  auto paths = cs::config_paths("claude").value();
  const std::string key = "kv-claude-stored-key-123";
  write(paths.first, R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":")" + key + R"("}})");
  const auto vault = kovra_core::vault::Vault::open();
  AgentState s = connected("legacy-other");
  s.applied_binding->vault_handle = "tool-credential-claude";
  // A reference into s, so s must stay alive and its binding must not be replaced while b is in
  // use.
  const auto& b = *s.applied_binding;
  // No entry: no key-based match; a blank key never matches.
  EXPECT_FALSE(cs::matches_with_vault("claude", b, paths, vault, b.vault_handle).value());
  EXPECT_FALSE(cs::matches_files("claude", b, "   ", paths).value());
  // Records the answer for the key passed in directly. The check after the key is stored expects
  // the same answer by way of the vault, so it tests that both ways agree rather than fixing the
  // result.
  const bool by_key = cs::matches_files("claude", b, key, paths).value();
  ASSERT_TRUE(vault.set("tool-credential-claude", key).ok());
  EXPECT_EQ(cs::matches_with_vault("claude", b, paths, vault, b.vault_handle).value(), by_key);
  // A versioned fingerprint never reads the stored key.
  AgentState v = connected("claude-connection-v1:nope");
  // The key is in the vault by now, so the false comes from the versioned fingerprint not matching
  // the file.
  EXPECT_FALSE(cs::matches_with_vault("claude", *v.applied_binding, paths, vault, "tool-credential-claude").value());
}

}  // namespace

namespace {

TEST(ConfigurationDrift, JsonFormIsTwoBooleansCodexFirst) {
  struct Case {
    cs::ConfigurationDrift drift;
    const char* json;
  } cases[] = {
      {{false, false}, R"({"codex":false,"claude":false})"},
      {{true, false}, R"({"codex":true,"claude":false})"},
      {{false, true}, R"({"codex":false,"claude":true})"},
      {{true, true}, R"({"codex":true,"claude":true})"},
  };
  for (const Case& c : cases) {
    // Compared as text, so the order of the two members is part of the check.
    EXPECT_EQ(kovra_core::json::write(c.drift).dump(), c.json);
    auto back = kovra_core::json::read_text<cs::ConfigurationDrift>(c.json);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Reading the text back must give the same record, so writer and reader cannot swap the two
    // flags unnoticed.
    EXPECT_EQ(*back, c.drift);
  }
  // Both flags are always sent; a half record or a text flag is not a drift report.
  for (const char* bad : {R"({"codex":true})", R"({"codex":"yes","claude":false})"}) {
    EXPECT_FALSE(kovra_core::json::read_text<cs::ConfigurationDrift>(bad).ok()) << bad;
  }
}

}  // namespace
