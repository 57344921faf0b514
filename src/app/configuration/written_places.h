// Where this system's files lie: the folder of every file it writes, each
// with how far below it such files may lie. Start-up looks there for the
// temporary copies that an atomic write cut short by an ended process left
// beside its file (".<name>.kovra-tmp-<pid>-…"), which may hold a whole
// tool file with its keys.
//
// The folders come from the same path functions the writers use, read afresh
// (the environment may have moved a tool's folder since the last run). A
// folder whose function refuses (a relative variable, a link where a folder
// should be) is left out.
#pragma once

#include <filesystem>
#include <vector>

#include "core/store/vault.h"

namespace kovra_app::configuration {

struct WrittenPlace {
  std::filesystem::path folder;
  int depth = 0;  // levels of sub-folders below `folder` that hold written files
  bool operator==(const WrittenPlace&) const = default;
};

// Each folder once, with the deepest depth asked for it: the Codex home,
// Claude Code's folder and file (in the home folder when CLAUDE_CONFIG_DIR
// is unset), Gemini CLI's folder and its launcher, OpenCode's folder and
// file, the shell profiles a PATH line may go to, the additional and
// community clients' files and their shared locks, the data folder and the
// folder of the secure-store file of `vault`.
std::vector<WrittenPlace> written_places(const kovra_core::vault::Vault& vault);

}  // namespace kovra_app::configuration
