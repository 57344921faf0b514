// Making the installed tools reachable from a terminal, and undoing it.
//
// Two changes outside the product's folders, each recorded in the manifest:
//   ~/.local/bin/codex -> ~/.kovra/bin/codex       (manifest "symlinks")
//   a marked block at the end of one shell profile  ("shell_profile_lines")
//
//   # >>> kovrani desktop
//   export PATH="$HOME/.local/bin:$HOME/.kovra/bin:$PATH"
//   # <<< kovrani desktop
//
// The profile is the first of ~/.zprofile, ~/.zshrc, ~/.bash_profile,
// ~/.profile that exists (else ~/.zprofile is made for a zsh user, ~/.profile
// for anyone else). A profile that is a
// symbolic link is edited at its target, whose mode is kept. Removal touches
// only what the manifest lists and what still carries our marks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/manifest.h"
#include "core/error.h"

namespace kovra_agents::path_setup {

inline constexpr std::string_view kBlockOpen = "# >>> kovrani desktop";
inline constexpr std::string_view kBlockClose = "# <<< kovrani desktop";
inline constexpr std::string_view kExportLine =
    "export PATH=\"$HOME/.local/bin:$HOME/.kovra/bin:$PATH\"";

// Links Codex into ~/.local/bin and adds the block unless both ~/.local/bin
// and ~/.kovra/bin are already on our PATH; saves the manifest. Returns the
// notes of what it did ("linked A → B", "preserved existing Codex at A",
// "added PATH line to P").
kovra_core::Result<std::vector<std::string>> ensure_on_path(manifest::Manifest& manifest);

// Every shell profile ensure_on_path may edit or has edited: the candidates
// in the home folder and those the manifest records, each at the file a
// symbolic link leads to.
std::vector<std::filesystem::path> profile_files(const manifest::Manifest& manifest);

// Removes our link (when it still points at ~/.kovra/bin/codex) and the
// first block of each recorded profile, empties the three lists and saves.
// CONFIG_AMBIGUOUS "managed PATH block in P is incomplete" for a profile
// with one marker or the markers reversed (nothing saved then).
kovra_core::Result<void> remove_from_path(manifest::Manifest& manifest);

}  // namespace kovra_agents::path_setup
