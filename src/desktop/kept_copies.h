// The keys this application put into the tools' files, and the copies of
// those files it keeps: the rolling copies beside each managed file and the
// copies in the recovery points of the configuration runs and of the
// connection modes. Once undo-everything has put the files back, no such copy
// may still hold one of those keys in clear; the user's own content in them
// stays, and so does every key the user had before (a key found in a file as
// it is now, unless this application recorded writing exactly that text, or
// in a pinned copy of its state before the first connection is the user's,
// never cleaned, whatever else that text holds).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/state.h"

namespace kovra_desktop::agents {

// What this application wrote into the tools' files as keys and tokens,
// read while it still knows them (before the secure store is cleared): the
// record of every key it wrote (kovra_app::written_keys), the local proxy's
// token, and the bearer token of each Codex provider table this application
// writes, as found in its own writes of Codex's config.toml and in the
// copies. Nothing else the secure store holds (the sign-in session, the
// official accounts' credentials, a default key never written) is such a
// key.
struct KeysPutInFiles {
  std::vector<std::string> keys;
  // Where this application routed the tools: a text naming one of them
  // carries its connection, and no key in it is the user's.
  std::vector<std::string> urls;
  // The Codex provider tables whose bearer token is this application's.
  std::vector<std::string> codex_providers;
  // The digests of the texts the manifest recorded as this application's
  // writes: a tool's file holding such a text is not the user's.
  std::vector<std::string> written_digests;
};
KeysPutInFiles keys_put_in_files(kovra_app::state::App& app);

// Where the copies lie: the rolling copies ("<name>.kovra-backup-…") beside
// each of `tool_files`, and, with `points`, every file of the recovery
// points under backups/configuration and backups/connection-modes. The
// pinned copies are the user's files and are never among them. A point
// still marked as the way back of a write start-up could not settle is
// spared, as are the copies of `spared_files` (of a tool whose files were
// not put back): they are listed as spared when they hold a key.
struct CopyScope {
  std::vector<std::filesystem::path> tool_files;
  std::vector<std::filesystem::path> spared_files;
  bool points = true;
  // Recovery points looked at besides (or instead of) all of them.
  std::vector<std::filesystem::path> folders;
};
CopyScope kept_copy_scope(bool codex_spared);
// The copies in one tool's own folder ("codex", "claude"): what a
// disconnect or a restore of that tool leaves without its keys.
CopyScope tool_copy_scope(std::string_view tool);

struct CleanedCopies {
  std::vector<std::filesystem::path> cleaned;
  // Copies holding a key that could not be cleaned.
  std::vector<std::filesystem::path> left;
  // Copies holding a key that were left as they are, being spared.
  std::vector<std::filesystem::path> spared;
};
// Takes each of `keys` out of every copy in `scope` that holds it, byte for
// byte elsewhere: the key's text is replaced by nothing, so a TOML or JSON
// string, or a dotenv value, is left empty. A recovery point's record, or
// the manifest's, of a cleaned copy gets the copy's new digest. Keys a
// tool's file holds now (other than a text recorded as this application's
// write), or its pinned copy (the file as it was before the first
// connection), are the user's and stay in the copies of that file (a copy
// whose file is not known counts as a copy of each), as do texts shorter
// than 8 characters. Failures leave the copy as it was and list it
// as left.
CleanedCopies clean_kept_copies(const KeysPutInFiles& keys, const CopyScope& scope);

// After a disconnect or a restore of `tool`: its own folder keeps no key
// this application wrote there. The keys stay in the secure store. The
// copies that could not be cleaned.
std::vector<std::filesystem::path> clean_tool_copies(kovra_app::state::App& app,
                                                     std::string_view tool);

// After a restore of `tool` that kept the files it replaced in `folder`
// (the user's edits): the copies there keep the edits but no key this
// application wrote. The copies that could not be cleaned.
std::vector<std::filesystem::path> clean_kept_edits(kovra_app::state::App& app, std::string_view tool,
                                                    const std::filesystem::path& folder);

// Whether `text`, what `file` holds now, still holds a key this application
// put there: one of the keys it wrote that the user's own file from before
// the first connection (its pinned copy) does not hold as well.
bool holds_key_of_ours(kovra_app::state::App& app, std::string_view text,
                       const std::filesystem::path& file);

// At start-up: the tools the settings no longer list as connected (nor a
// connection mode manages) keep no key in their own folders, also where a
// disconnect was cut short between forgetting the tool and cleaning its
// copies.
void clean_disconnected_tools_at_start(kovra_app::state::App& app);

}  // namespace kovra_desktop::agents
