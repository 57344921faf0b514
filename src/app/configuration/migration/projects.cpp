/*
 * Finds the folders whose project configuration could apply and checks each of them and their
 * parents. check puts the trusted projects of the user config and the working folders named by
 * session files into one set, then walks from each folder up to the root. Doubt is handled in two
 * ways: a session file that cannot be read or understood just adds no folder, while an unreadable
 * folder, a link on the way or a bad project file ends the whole check with a refusal.
 */
#include "app/configuration/migration/projects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "agents/codex_migration.h"
#include "app/configuration/migration/plan.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/formats/json.h"
#include "core/formats/toml.h"

namespace kovra_app::migration::projects {

namespace fs = std::filesystem;
namespace toml = kovra_core::toml;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

// Bounds both the first line of a session file and a whole project config.toml, in bytes.
constexpr std::size_t kCap = 1024 * 1024;

KovraError refuse(std::string_view message, const fs::path& path) {
  return invalid(std::string(message) + "：" + kovra_core::encoding::utf8_lossy(path.native()));
}

std::string_view strip_bom(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// Up to `cap` + 1 bytes of the file; nullopt when it cannot be read. With
// `line`, reading stops after the first "\n".
std::optional<std::string> read_bounded(int fd, std::size_t cap, bool line) {
  std::string out;
  char buf[65536];
  while (out.size() <= cap) {
    // At least 1, since the loop runs only while out.size() <= cap; a request for zero bytes would
    // return 0 and look like the end of the file. The one byte beyond the cap lets callers tell a
    // full file from one that is too long: 1048576 bytes fit, 1048577 do not.
    const std::size_t want = std::min(sizeof buf, cap + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (line) {
      if (const std::size_t nl = out.find('\n'); nl != std::string::npos) {
        out.resize(nl + 1);
        break;
      }
    }
  }
  return out;
}

// The working folder a session file's first line names, if it names one.
std::optional<fs::path> session_cwd(const fs::path& file) {
  // The caller's lstat and this open are separate steps. O_NOFOLLOW makes the open fail if a link
  // has taken the file's place in between.
  kovra_core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  auto bytes = read_bounded(fd.get(), kCap, true);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string_view line = *bytes;
  if (line.ends_with('\n')) line.remove_suffix(1);
  // More than kCap bytes means the line was cut off before its end. A line of exactly 1048576
  // bytes plus its "\n" still passes, as the newline is already removed.
  if (line.empty() || line.size() > kCap) return std::nullopt;
  if (!kovra_core::encoding::is_valid_utf8(line)) return std::nullopt;
  auto doc = kovra_core::json::parse(strip_bom(line));
  if (!doc.ok()) return std::nullopt;
  const auto& v = doc->value();
  if (!v.is_object() || v.value("type", kovra_core::json::Json()) != "session_meta") return std::nullopt;
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_object()) return std::nullopt;
  auto cwd = payload->find("cwd");
  if (cwd == payload->end() || !cwd->is_string()) return std::nullopt;
  const std::string& text = cwd->get_ref<const std::string&>();
  // A relative folder is dropped here because directory_exists would refuse it and so end the
  // whole check.
  if (text.empty() || !fs::path(text).is_absolute()) return std::nullopt;
  return fs::path(text);
}

// Walks the tree with its own stack instead of recursion. A missing root is a success that adds
// nothing.
Result<void> collect_sessions(const fs::path& root, std::set<fs::path>& out) {
  if (!KOVRA_TRY(directory_exists(root))) return kovra_core::ok();
  std::vector<fs::path> stack = {root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return refuse("无法读取会话目录，请检查访问权限", folder);
    std::vector<fs::path> entries;
    bool failed = false;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (!e) {
        failed = errno != 0;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Names are gathered first and the folder is closed before they are examined, so the early
      // returns below leave no open handle behind.
      entries.push_back(folder / std::string(name));
    }
    ::closedir(dir);
    if (failed) return refuse("无法枚举会话目录", folder);
    for (const fs::path& entry : entries) {
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) return refuse("无法读取会话文件信息", entry);
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry);
      } else if (S_ISLNK(st.st_mode)) {
        return refuse("会话目录包含链接，未读取链接目标，请检查数据位置", entry);
      } else if (S_ISREG(st.st_mode) && entry.extension() == ".jsonl") {
        if (auto cwd = session_cwd(entry)) out.insert(*cwd);
      }
    }
  }
  return kovra_core::ok();
}

// The path without "." components and a trailing separator; ".." was
// refused by directory_exists before.
fs::path tidy(const fs::path& path) {
  fs::path out;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

}  // namespace

Result<bool> directory_exists(const fs::path& path) {
  if (!path.is_absolute()) return refuse("项目路径不是本机绝对路径，无法检查项目配置", path);
  fs::path current;
  // Each prefix is tested in turn, because lstat on the full path would follow links in all but
  // its last component. For "/a/b" these are "/", "/a" and "/a/b"; the first missing one gives
  // false without looking further.
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    if (part == "..") return refuse("项目路径包含上级目录跳转，无法检查项目配置", path);
    current /= part;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return refuse("无法读取项目目录，请检查访问权限", current);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) return refuse("项目路径包含目录链接，未读取链接目标，请检查项目配置位置", current);
    return refuse("项目配置的父路径不是目录", current);
  }
  return true;
}

Result<void> check_project_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return kovra_core::ok();
    return refuse("无法读取项目配置，请检查访问权限", path);
  }
  if (!S_ISREG(st.st_mode)) return refuse("项目配置不是普通文件，未读取链接目标", path);
  kovra_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return refuse("无法打开项目配置，请检查访问权限", path);
  auto bytes = read_bounded(fd.get(), kCap, false);
  if (!bytes) return refuse("无法读取项目配置", path);
  // Must come before parsing: beyond the cap the bytes are only the start of the file.
  if (bytes->size() > kCap) return refuse("项目配置超过 1 MB，请检查配置文件", path);
  if (!kovra_core::encoding::is_valid_utf8(*bytes)) return refuse("项目配置编码无效，请修正后重试", path);
  const std::string_view text = strip_bom(*bytes);
  auto doc = toml::Document::parse(text);
  if (!doc.ok()) return refuse("项目配置格式无效，请修正后重试", path);
  if (const toml::Item* profiles = doc->root().get("profiles")) {
    const toml::Table* table = profiles->as_table_like();
    if (!table) return refuse("项目配置档格式无效，请修正后重试", path);
    for (const auto& entry : table->entries()) {
      if (!entry.item().as_table_like()) return refuse("项目配置档格式无效，请修正后重试", path);
    }
  }
  // Whatever the validator objects to, the caller gets this one message with the path.
  if (!kovra_agents::codex_migration::validate_project_config(text).ok()) {
    return refuse("项目配置覆盖了服务商、模型或登录设置，请先移除项目的接入覆盖，再迁移对话", path);
  }
  return kovra_core::ok();
}

Result<void> check(const fs::path& codex_home, const std::optional<std::string>& config_text) {
  const std::string_view raw = config_text ? std::string_view(*config_text) : std::string_view();
  if (!kovra_core::encoding::is_valid_utf8(raw)) return invalid("Codex 用户配置编码无效，无法检查项目配置。");
  auto doc = toml::Document::parse(strip_bom(raw));
  if (!doc.ok()) return invalid("Codex 用户配置格式无效，无法检查项目配置。");

  std::set<fs::path> projects;
  if (const toml::Item* item = doc->root().get("projects")) {
    const toml::Table* table = item->as_table_like();
    if (!table) return invalid("Codex projects 配置不是有效项目表。");
    for (const auto& entry : table->entries()) {
      const toml::Table* project = entry.item().as_table_like();
      if (!project) return invalid("Codex 项目设置格式无效：" + kovra_core::encoding::utf8_lossy(entry.key().name()));
      const toml::Item* trust = project->get("trust_level");
      const std::string* level = trust ? trust->as_string() : nullptr;
      // Only the exact text "trusted" adds the project. One with another level or none can still
      // be checked if a session was held in it.
      if (level && *level == "trusted") projects.insert(fs::path(entry.key().name()));
    }
  }
  for (const char* folder : {"sessions", "archived_sessions"}) {
    KOVRA_TRY(collect_sessions(codex_home / folder, projects));
  }

  std::error_code ec;
  const std::optional<fs::path> canonical_home = [&]() -> std::optional<fs::path> {
    fs::path p = fs::canonical(codex_home, ec);
    if (ec) return std::nullopt;
    return p;
  }();
  // Brought into the same form as the walked folders, so that the comparison below works on text
  // alone when the home cannot be resolved.
  const fs::path home = tidy(codex_home);
  std::set<fs::path> visited;
  for (const fs::path& project : projects) {
    if (!KOVRA_TRY(directory_exists(project))) continue;
    for (fs::path d = tidy(project);; d = d.parent_path()) {
      // Folders above a visited one were covered by the walk that reached it. After "/w/a" has
      // visited "/w/a", "/w" and "/", the walk from "/w/b" checks "/w/b" and stops at "/w".
      if (!visited.insert(d).second) break;  // this folder and all above it are done
      const fs::path c = d / ".codex";
      // The home's own config.toml is the user configuration, not a project override, and a walk
      // meets it whenever projects lie below the home's parent. The resolved comparison comes
      // before the link check, so a `.codex` that is a link to the home is skipped, not refused.
      bool skip = c == home;
      if (!skip && canonical_home) {
        std::error_code cec;
        const fs::path resolved = fs::canonical(c, cec);
        skip = !cec && resolved == *canonical_home;
      }
      if (!skip && KOVRA_TRY(directory_exists(c))) KOVRA_TRY(check_project_file(c / "config.toml"));
      // The root is its own parent, which ends the walk.
      if (d == d.parent_path()) break;
    }
  }
  return kovra_core::ok();
}

}  // namespace kovra_app::migration::projects
