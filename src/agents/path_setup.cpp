/*
 * Makes Codex reachable from a terminal by way of a link and a marked block in one shell profile,
 * and takes both back out. Setup writes to disk first, then notes in the manifest what it created,
 * and saves the manifest last. Removal works from those notes alone, and checks that each link
 * still leads to our target before deleting it. The marker constants tie the two directions
 * together: setup looks for the opening one to avoid adding a second block, removal cuts from one
 * to the other.
 */
#include "agents/path_setup.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agents/process.h"
#include "core/atomic.h"
#include "core/encoding.h"
#include "core/paths.h"

namespace kovra_agents::path_setup {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;

namespace {

fs::path local_bin_dir() { return kovra_core::paths::home_dir() / ".local" / "bin"; }
fs::path codex_link() { return local_bin_dir() / "codex"; }
// Both setup and removal compare a link's stored destination with this exact path, so after a
// change here links made earlier count as the user's own.
fs::path link_target() { return kovra_core::paths::kovra_bin_dir() / "codex"; }

// Compares path text after folding "." and "..", without touching the disk: "/u/x/../.local/bin"
// matches "/u/.local/bin", but a folder reached through a symbolic link does not match its target.
bool on_search_path(const fs::path& dir) {
  for (const fs::path& entry : process::split_search_path(process::command_search_path())) {
    if (entry.lexically_normal() == dir.lexically_normal()) return true;
  }
  return false;
}

// The file a profile path names: a symbolic link's final target, so that a
// dotfiles link stays a link; the path itself otherwise (or when missing).
fs::path resolved_profile(const fs::path& profile) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(profile, ec))) return profile;
  const fs::path target = fs::weakly_canonical(profile, ec);
  return ec ? profile : target;
}

// nullopt when the file is missing; IO error when unreadable or not UTF-8.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // A failed check must not pass for a missing file: ensure_on_path treats missing as empty text
    // and would then write a profile holding nothing but our block.
    if (ec && ec != std::errc::no_such_file_or_directory) return KovraError::io(ec);
    return std::optional<std::string>();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return KovraError::last_os_error();
  std::ostringstream text;
  // An empty file inserts no characters, which sets the fail bit on `text`, not on `in`. Only `in`
  // is tested below, so an empty profile comes back as an empty string.
  text << in.rdbuf();
  if (in.bad()) return KovraError::io_message("unable to read " + path.string());
  std::string bytes = text.str();
  if (!kovra_core::encoding::is_valid_utf8(bytes))
    return KovraError::io_message(path.string() + " is not UTF-8 text");
  return std::optional<std::string>(std::move(bytes));
}

// The profile made when the user has none: zsh reads ~/.zprofile at login,
// bash and sh read ~/.profile.
std::string default_profile() {
  const char* shell = std::getenv("SHELL");
  // Only the last path component counts, so "/bin/zsh" and "/usr/local/bin/zsh" both select
  // .zprofile. An unset SHELL falls through to .profile.
  if (shell != nullptr && fs::path(shell).filename() == "zsh") return ".zprofile";
  return ".profile";
}

std::string block() {
  // The newline after the closing marker is part of the block, because remove_from_path searches
  // for the marker together with it.
  return std::string(kBlockOpen) + "\n" + std::string(kExportLine) + "\n" +
         std::string(kBlockClose) + "\n";
}

// The profiles looked for, in order.
constexpr std::string_view kProfileNames[] = {".zprofile", ".zshrc", ".bash_profile", ".profile"};

}  // namespace

std::vector<fs::path> profile_files(const manifest::Manifest& manifest) {
  const fs::path home = kovra_core::paths::home_dir();
  std::vector<fs::path> out;
  for (std::string_view name : kProfileNames) out.push_back(resolved_profile(home / name));
  // A recorded profile that is also one of the fixed candidates appears twice in the result.
  for (const std::string& recorded : manifest.shell_profile_lines) out.push_back(resolved_profile(recorded));
  return out;
}

Result<std::vector<std::string>> ensure_on_path(manifest::Manifest& manifest) {
  std::vector<std::string> notes;
  const fs::path bin = local_bin_dir();
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return KovraError::io(ec);

  const fs::path link = codex_link();
  const fs::path target = link_target();
  // No link is made while the target is missing, so setup does not leave a dangling one behind.
  if (fs::exists(target, ec)) {
    const fs::file_status held = fs::symlink_status(link, ec);
    const bool ours = fs::is_symlink(held) && fs::read_symlink(link, ec) == target && !ec;
    // `held` describes the link itself, so a dangling link of the user's still counts as present
    // and is preserved.
    if (!fs::exists(held)) {
      fs::create_symlink(target, link, ec);
      if (ec) return KovraError::io(ec);
      manifest.symlinks.push_back(link.string());
      notes.push_back("linked " + link.string() + " → " + target.string());
    } else if (!ours) {
      notes.push_back("preserved existing Codex at " + link.string());
    }
  }

  // Both folders must be reachable: ~/.local/bin for codex, the product's
  // bin folder for claude.
  if (!(on_search_path(bin) && on_search_path(kovra_core::paths::kovra_bin_dir()))) {
    const fs::path home = kovra_core::paths::home_dir();
    fs::path profile = home / default_profile();
    for (std::string_view name : kProfileNames) {
      // The first existing name wins. With .zshrc and .profile both present, .zshrc is edited and
      // .profile left alone.
      if (fs::exists(home / name, ec)) {
        profile = home / name;
        break;
      }
    }
    const fs::path file = resolved_profile(profile);
    std::string text = KOVRA_TRY(read_text(file)).value_or("");
    // A block already there is neither repeated nor recorded again, which makes a second run
    // harmless to the profile.
    if (text.find(kBlockOpen) == std::string::npos) {
      // Without this newline the opening marker would be glued to the user's last line.
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += block();
      KOVRA_TRY(kovra_core::atomic::write_atomic(file, text, /*private_file=*/false));
      // Records the path before link resolution; remove_from_path resolves it again and so follows
      // the link as it stands then.
      manifest.shell_profile_lines.push_back(profile.string());
      notes.push_back("added PATH line to " + profile.string());
    }
  }
  KOVRA_TRY(manifest.save());
  return notes;
}

Result<void> remove_from_path(manifest::Manifest& manifest) {
  const fs::path target = link_target();
  for (const std::string& recorded : manifest.symlinks) {
    const fs::path link = recorded;
    std::error_code ec;
    const fs::file_status held = fs::symlink_status(link, ec);
    // Gone, replaced by a file or pointing elsewhere: the user's now.
    if (!fs::is_symlink(held)) continue;
    const fs::path dest = fs::read_symlink(link, ec);
    if (ec || dest != target) continue;
    fs::remove(link, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return KovraError::io(ec);
  }
  for (const std::string& recorded : manifest.shell_profile_lines) {
    const fs::path file = resolved_profile(recorded);
    std::optional<std::string> text = KOVRA_TRY(read_text(file));
    // A profile deleted since setup has nothing to undo and does not stop the removal.
    if (!text) continue;
    const std::string open(kBlockOpen);
    const std::string close = std::string(kBlockClose) + "\n";
    const std::size_t start = text->find(open);
    const std::size_t end = text->find(close);
    if (start == std::string::npos && end == std::string::npos) continue;
    // Guessing where a half-deleted block ends could cut the user's own lines. Returning here
    // keeps the manifest lists, and a later call simply passes over the links already removed.
    if (start == std::string::npos || end == std::string::npos || end < start)
      return KovraError(ErrorCode::ConfigAmbiguous,
                        "managed PATH block in " + recorded + " is incomplete");
    // The count runs from the opening marker through the newline of the closing one. For "a\n"
    // followed by our block, start is 2, end is 78 and close.size() is 22, so 98 characters go and
    // "a\n" remains.
    text->erase(start, end + close.size() - start);
    KOVRA_TRY(kovra_core::atomic::write_atomic(file, *text, /*private_file=*/false));
  }
  manifest.path_entries.clear();
  manifest.symlinks.clear();
  manifest.shell_profile_lines.clear();
  return manifest.save();
}

}  // namespace kovra_agents::path_setup
