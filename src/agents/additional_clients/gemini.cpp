/*
 * Detects, installs and configures Gemini CLI. Configuration goes from the two current texts
 * through gemini_plan, which settles both new texts before gemini_apply_with_receipt writes
 * either, and each finished write joins a receipt that can undo it. The fingerprint reads the same
 * two files, so a caller can pass an earlier one back and have a changed configuration refused.
 * Detection does not go by a file's presence alone: a candidate counts only when probe gets a
 * version out of it. Installation starts and ends with that same detection, with the npm run and
 * the launcher in between.
 */
#include "agents/additional_clients/gemini.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <system_error>
#include <vector>

#include "agents/detection.h"
#include "agents/installer/npm_install.h"
#include "agents/installer/tool_check.h"
#include "agents/process.h"
#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"
#include "core/paths.h"
#include "core/semver.h"
#include "core/text.h"

namespace kovra_agents::additional_clients {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

namespace {

constexpr std::chrono::seconds kGeminiProbeLimit{12};
constexpr std::chrono::seconds kGeminiNpmLimit{600};

KovraError refuse(std::string_view message) {
  return KovraError::make(ErrorCode::ConfigAmbiguous, std::string(message));
}

bool managed(std::string_view name) {
  for (std::string_view m : kGeminiManagedVariables) {
    if (name == m) return true;
  }
  return false;
}

// Lines at "\n", the "\r"s before it dropped; a final "\n" starts no line.
// Every "\r" at a line's end goes: one kept would be written back before the
// "\n" and read as a Windows line end the next time, so a second plan of the
// file would differ from the first.
std::vector<std::string_view> env_lines(std::string_view text) {
  // Each view points into text, so the string behind it must outlive the result.
  // "A=1\r\n\r\nB=2\n" gives "A=1", "" and "B=2".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The plan puts values between single quotes without escaping, so a ' would end the value early
// and a line feed would start another line; such values are refused rather than rewritten.
bool forbidden_value(std::string_view value) {
  return kovra_core::text::has_control(value) ||
         value.find_first_of("$'\\`") != std::string_view::npos;
}

// "/security/auth" of the settings; nullptr when absent.
const Json* auth_of(const Json& settings) {
  auto security = settings.find("security");
  // A "security" that is not an object also gives nullptr, so a caller that must tell the two
  // apart checks its type first, as gemini_plan does.
  if (security == settings.end() || !security->is_object()) return nullptr;
  auto auth = security->find("auth");
  return auth == security->end() ? nullptr : &*auth;
}

// The member `key` of `parent` as an object, appended when missing.
Json& member_object(Json& parent, const char* key) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    parent[key] = Json::object();
    return parent[key];
  }
  // An existing member comes back whatever its type, which is why gemini_plan refuses the ones
  // that are not objects before calling this.
  return *it;
}

// Nothing can be escaped inside single quotes in sh, so each quote closes the string, adds \' and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const fs::path& path) {
  std::string text = kovra_core::encoding::utf8_lossy(path.native());
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

fs::path launcher_path() { return kovra_core::paths::kovra_bin_dir() / "gemini"; }
fs::path private_prefix() { return kovra_core::paths::kovra_runtime_dir() / "gemini"; }
// Where npm puts a global package under its prefix on Unix; install_gemini hands npm the same
// prefix that entry_script searches.
fs::path package_dir(const fs::path& prefix) {
  return prefix / "lib" / "node_modules" / "@google" / "gemini-cli";
}

bool existing_file(const fs::path& path);

// The package's entry script: "dist/index.js", or, in releases that ship a
// bundle instead, the "gemini" program its package.json names, when that
// stays inside the package. nullopt when neither exists.
std::optional<fs::path> entry_script(const fs::path& prefix) {
  const fs::path dir = package_dir(prefix);
  if (existing_file(dir / "dist" / "index.js")) return dir / "dist" / "index.js";
  auto manifest = kovra_core::atomic::read_optional(dir / "package.json");
  if (!manifest.ok() || !*manifest) return std::nullopt;
  auto doc = kovra_core::json::parse(**manifest);
  if (!doc.ok() || !doc->value().is_object()) return std::nullopt;
  // "bin" may be a single path or an object from program names to paths; any other form leaves
  // relative empty, which ends in nullopt below.
  const Json& bin = doc->value().contains("bin") ? doc->value()["bin"] : Json(nullptr);
  std::string relative;
  if (bin.is_string()) {
    relative = bin.get<std::string>();
  } else if (bin.is_object() && bin.contains("gemini") && bin["gemini"].is_string()) {
    relative = bin["gemini"].get<std::string>();
  }
  // Normalising first brings a ".." that climbs out to the front, so looking at the first part is
  // enough: "./bundle/gemini.js" becomes "bundle/gemini.js", while "bundle/../../x.js" becomes
  // "../x.js" and is refused.
  const fs::path rel = fs::path(relative).lexically_normal();
  if (relative.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == "..") {
    return std::nullopt;
  }
  if (!existing_file(dir / rel)) return std::nullopt;
  return dir / rel;
}

bool existing_file(const fs::path& path) {
  std::error_code ec;
  // Follows symbolic links, the form npm gives its programs on Unix. An error, such as a folder
  // that cannot be searched, counts as no file.
  return fs::is_regular_file(path, ec);
}

// Gemini CLI registers the working folder in its "projects.json" on every
// start, "--version" included, and leaves temporary files of that write
// behind in its folder. The probe gives it a home of its own, removed
// after the run, so that the user's Gemini folder is never touched.
std::optional<std::string> probe(const fs::path& candidate) {
  std::error_code ec;
  // mkdtemp replaces the six X in place, so scratch holds the real folder name afterwards. ec is
  // tested before it runs, as without a temporary folder the template would be a relative path.
  std::string scratch = (fs::temp_directory_path(ec) / "kovra-gemini-probe-XXXXXX").string();
  if (ec || ::mkdtemp(scratch.data()) == nullptr) return std::nullopt;
  const install::TreeGuard remove_scratch{fs::path(scratch)};
  process::Environment env = process::controlled_probe_environment(candidate);
  env["GEMINI_CLI_HOME"] = scratch;  // where Gemini CLI keeps its folder
  env["HOME"] = scratch;             // the same for releases that predate it
  process::Command command{candidate, {"--version"}, std::move(env), fs::path(scratch)};
  auto out = process::run_command_timeout(command, probe_limit(kGeminiProbeLimit));
  if (!out.ok() || !out->success()) return std::nullopt;
  const std::string text = kovra_core::encoding::utf8_lossy(out->out);
  // Takes the first word that parses as a version, so text around it does not matter: "gemini
  // v1.2.3" passes over "gemini", drops the "v" and yields 1.2.3.
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && kovra_core::text::is_ascii_space(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !kovra_core::text::is_ascii_space(text[end])) ++end;
    std::string_view token(text.data() + i, end - i);
    while (token.starts_with('v')) token.remove_prefix(1);
    if (!token.empty()) {
      if (auto v = kovra_core::semver::Version::parse(token)) return v->to_string();
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace

Result<GeminiFiles> gemini_plan(const std::optional<std::string>& settings,
                                const std::optional<std::string>& env,
                                std::string_view relay_base_url, std::string_view api_key,
                                std::string_view model) {
  Json object_value = KOVRA_TRY(object(settings));
  // Checked before any change, because the assignments further down index into both members as
  // objects.
  for (const char* key : {"security", "model"}) {
    auto it = object_value.find(key);
    if (it != object_value.end() && !it->is_object()) return refuse(kGeminiTypeMessage);
  }
  if (const Json* auth = auth_of(object_value)) {
    if (!auth->is_object()) return refuse(kGeminiAuthTypeMessage);
    auto enforced = auth->find("enforcedType");
    if (enforced != auth->end() && enforced->is_string() &&
        enforced->get<std::string>() != "gemini-api-key") {
      return refuse(kGeminiEnforcedMessage);
    }
  }
  Json& auth = member_object(member_object(object_value, "security"), "auth");
  auth["selectedType"] = "gemini-api-key";
  member_object(object_value, "model")["name"] = std::string(model);

  const std::string env_text = env.value_or(std::string());
  if (!kovra_core::encoding::is_valid_utf8(env_text)) return refuse(kGeminiEnvEncodingMessage);
  std::string out;
  bool first = true;
  for (std::string_view line : env_lines(env_text)) {
    if (managed(env_key(line))) continue;
    // The flag, not out.empty(), decides on the separator: after a blank opening line out is still
    // empty, yet the next line needs its "\n" before it. "\nA=1" thus stays "\nA=1\n".
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  if (!out.empty()) out += '\n';
  // Must keep the order of kGeminiManagedVariables, as value i is written under name i.
  const std::string_view values[] = {api_key, relay_base_url, model, "false"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (forbidden_value(values[i])) return refuse(kGeminiValueMessage);
    out.append(kGeminiManagedVariables[i]).append("='").append(values[i]).append("'\n");
  }
  std::string pretty = KOVRA_TRY(kovra_core::json::to_pretty(object_value));
  return GeminiFiles{std::move(pretty), std::move(out)};
}

Result<std::string> gemini_fingerprint() { return gemini_fingerprint(kovra_core::paths::gemini_dir()); }

Result<std::string> gemini_fingerprint(const fs::path& dir) {
  const auto settings = KOVRA_TRY(read(dir / "settings.json"));
  const auto env = KOVRA_TRY(read(dir / ".env"));
  const Json settings_value = KOVRA_TRY(object(settings));
  const std::string env_text = env.value_or(std::string());
  if (!kovra_core::encoding::is_valid_utf8(env_text)) return refuse(kGeminiEnvEncodingMessage);
  Json lines = Json::array();
  for (std::string_view line : env_lines(env_text)) {
    const std::string key = env_key(line);
    if (key == "GEMINI_API_KEY" || key == "GOOGLE_GEMINI_BASE_URL" ||
        key == "GOOGLE_GENAI_USE_VERTEXAI") {
      // The whole line goes in, not the parsed value, so GEMINI_API_KEY=a and GEMINI_API_KEY='a'
      // give different fingerprints.
      lines.push_back(std::string(line));
    }
  }
  const Json* auth = auth_of(settings_value);
  Json document = Json::object();
  // A missing "auth" and one that is null give the same fingerprint.
  document["auth"] = auth != nullptr ? *auth : Json(nullptr);
  document["env"] = std::move(lines);
  const std::string compact = KOVRA_TRY(kovra_core::json::to_compact(document));
  return kovra_core::digest::sha256_hex(compact);
}

Result<ConfigUndo> gemini_apply_with_receipt(std::string_view relay_base_url,
                                             std::string_view api_key, std::string_view model,
                                             const std::optional<std::string>& expected_fingerprint) {
  return gemini_apply_with_receipt(kovra_core::paths::gemini_dir(), relay_base_url, api_key, model,
                                   expected_fingerprint);
}

Result<ConfigUndo> gemini_apply_with_receipt(const fs::path& dir, std::string_view relay_base_url,
                                             std::string_view api_key, std::string_view model,
                                             const std::optional<std::string>& expected_fingerprint,
                                             const GeminiWriteHook& hook) {
  if (expected_fingerprint) {
    const std::string now = KOVRA_TRY(gemini_fingerprint(dir));
    if (now != *expected_fingerprint) return refuse(kGeminiChangedMessage);
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused too; a folder that does
  // not exist yet passes.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return refuse(kGeminiDirMessage);
  const fs::path settings_path = dir / "settings.json";
  const fs::path env_path = dir / ".env";
  auto settings = KOVRA_TRY(read(settings_path));
  auto env = KOVRA_TRY(read(env_path));
  GeminiFiles planned = KOVRA_TRY(gemini_plan(settings, env, relay_base_url, api_key, model));

  ConfigUndo receipt;
  const std::tuple<const char*, const fs::path*, std::optional<std::string>*, std::string*> steps[] = {
      {"settings", &settings_path, &settings, &planned.settings},
      {"env", &env_path, &env, &planned.env},
  };
  for (const auto& [name, path, before, bytes] : steps) {
    Result<void> written = hook ? hook(name) : Result<void>();
    // Asked for before the write, while the original file is still in place.
    const auto bits = original_bits(*path, *before);
    if (written.ok()) written = kovra_core::atomic::write_atomic(*path, *bytes, true);
    if (!written.ok()) {
      // A file enters the receipt only after its own write succeeded, so a failure on "env" undoes
      // "settings", and a failure on "settings" finds nothing to undo. When the undo itself fails,
      // its error is returned in place of the write error.
      if (auto undone = receipt.rollback(); !undone.ok()) return undone.error();
      return written.error();
    }
    receipt.files.push_back(UndoFile{*path, std::move(*before), *bytes, bits});
  }
  return receipt;
}

std::string gemini_launcher_script(const fs::path& node, const fs::path& entry) {
  // exec replaces the shell, so Node.js receives signals directly and its exit status becomes the
  // launcher's. The quotes around $@ keep an argument with spaces in one piece.
  return "#!/bin/sh\nexec " + quoted(node) + " " + quoted(entry) + " \"$@\"\n";
}

Detection detect_gemini() {
  std::vector<fs::path> candidates;
  const fs::path launcher = launcher_path();
  // nullopt moves the search on, so a candidate that hangs, fails or prints no version does not
  // hide a working one after it.
  auto answer = [](const fs::path& candidate) -> std::optional<Detection> {
    auto version = probe(candidate);
    if (!version) return std::nullopt;
    Detection d;
    d.installed = true;
    d.path = candidate.string();
    d.version = std::move(*version);
    return d;
  };
  if (existing_file(launcher)) {
    if (auto d = answer(launcher)) return *d;
  }
  for (const fs::path& dir : process::split_search_path(process::command_search_path())) {
    const fs::path candidate = dir / "gemini";
    if (!existing_file(candidate)) continue;
    if (auto d = answer(candidate)) return *d;
  }
  return Detection{};
}

Result<Detection> install_gemini() {
  if (Detection found = detect_gemini(); found.installed) return found;
  // Node.js 22 may sit in the private folder behind an older one on PATH; npm
  // runs on the Node.js it came with.
  const install::ToolCheck node = install::check_nodejs_at_least(22);
  const install::ToolCheck npm = install::check_npm_for(node);
  const auto major = install::major_version(node);
  // Both executables are dereferenced below without another test, so nothing that uses them may
  // move above this check.
  if (!node.usable() || !major || *major < 22 || !npm.usable()) {
    return KovraError::make(ErrorCode::NodeInstallRequired, std::string(kGeminiNodeMessage));
  }
  const fs::path prefix = private_prefix();
  // Empty settings files of our own, so that no user or machine npm setting
  // applies; two of them, as npm 10 refuses to load one file as both.
  const fs::path npmrc = prefix / "kovra.npmrc";
  const fs::path global_npmrc = prefix / "kovra-global.npmrc";
  std::error_code ec;
  fs::create_directories(prefix, ec);
  if (ec) return KovraError::io(ec);
  for (const fs::path& file : {npmrc, global_npmrc}) {
    if (auto made = kovra_core::atomic::write_atomic(file, "", false); !made.ok()) {
      return made.error();
    }
  }
  process::Command command{
      *npm.executable,
      {"install", "--global", std::string(kGeminiPackage) + "@latest",
       "--prefix=" + prefix.string(),
       "--registry=" + std::string(install::kNpmjsRegistry) + "/",
       "--userconfig=" + npmrc.string(), "--globalconfig=" + global_npmrc.string(),
       "--strict-ssl=true",
       "--no-audit", "--no-fund", "--fetch-retries=1", "--fetch-timeout=45000"},
      install::controlled_npm_environment(process::process_environment(),
                                          npm.executable->parent_path(), prefix),
      prefix};
  // An error here means the run itself did not complete and keeps its own message; an npm that ran
  // and reported failure gets the download message.
  auto ran = process::run_command_timeout(command, kGeminiNpmLimit);
  if (!ran.ok()) return KovraError::io_message(ran.error().message());
  if (!ran->success()) {
    return KovraError::make(ErrorCode::DownloadFailed, std::string(kGeminiDownloadMessage));
  }
  const auto entry = entry_script(prefix);
  if (!entry) return refuse(kGeminiEntryMissingMessage);
  const fs::path launcher = launcher_path();
  // detect_gemini has already had its chance with a launcher at this path, so one found now is
  // left untouched rather than overwritten. A failed existence check is refused as well.
  if (fs::exists(launcher, ec) || ec) return refuse(kGeminiLauncherExistsMessage);
  KOVRA_TRY(kovra_core::atomic::write_atomic(launcher, gemini_launcher_script(*node.executable, *entry),
                                             false));
  // The execute bits must be set before the detection below, which runs the launcher.
  fs::permissions(launcher, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return KovraError::io(ec);
  if (Detection found = detect_gemini(); found.installed) return found;
  return refuse(kGeminiNotDetectedMessage);
}

}  // namespace kovra_agents::additional_clients
