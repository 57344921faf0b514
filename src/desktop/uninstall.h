// Undo everything the application did to the user's tools, before the
// application itself is removed: the additional clients' files from their
// undo receipts, the Codex and Claude Code files from the manifest, the PATH
// block and links, the published binaries still exactly as installed, the
// saved tool states and default key, the sign-in (revoked as sign-out does)
// and every entry of the application's secure store. Replies with English
// report lines.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/local_proxy/manager.h"
#include "app/state.h"
#include "core/error.h"

namespace kovra_desktop::agents {

// What still writes into the clients' files and is undone only by its own
// restore: connection modes, the providers bound into the clients that keep
// several and every community client the binding store holds a record of (a
// bound provider or a change cut short). Each as "connection mode <client>"
// or "provider binding <client>".
kovra_core::Result<std::vector<std::string>> active_bindings(const kovra_app::state::App& app);

// True when the binary at `path` is not exactly what was installed: no
// recorded hash, a file whose SHA-256 cannot be computed, or another hash.
bool binary_changed_from_receipt(const std::filesystem::path& path,
                                 const std::optional<std::string>& recorded_sha256);

// Leaves every connection mode (route or direct) as the access page's
// restore does, one client after another, each adding "client restored
// <client>". The first that cannot be restored stops the run: its error,
// with the one step to take first (params "active" and "restore_first");
// the clients restored before it stay restored.
kovra_core::Result<std::vector<std::string>> restore_connection_modes(kovra_app::state::App& app,
                                                                      kovra_app::local_proxy::Manager& proxy);

// With the proxy's manager, first refuses while active_bindings() lists
// anything besides the connection modes, then restore_connection_modes().
// Then takes the configuration lock for the rest of the run. Refuses while
// active_bindings() lists anything, saying for each where the page restores
// it (params "active" and "restore_first"). Each additional client put back
// adds "additional client restored <client>". Codex's files come back as
// restore-original brings them back (lost_codex_writes() included: the way
// back the copies of a connection cut short give), and each tool's files,
// the manifest and the tool's state in the settings change as one whole
// step, so that a kill after it never leaves a tool listed as connected over
// files put back. When Codex's files cannot be put back, they and Codex's
// state stay as they are, so that its disconnect can still take the
// connection out, and the report says why: "codex config/auth not restored:
// no copy from before the first connection", or "... not restored: its
// copies from before the first connection disagree: <copies>". Each Codex
// connection cut short that start-up kept adds "codex connection cut short
// put back from the copies kept in: <folder>" once Codex is back (its point
// is settled), else "codex connection cut short kept as it was, its record
// damaged: <folder>". Once the files are back, the copies kept of them hold
// no key this application wrote there (clean_kept_copies()): "keys this
// application wrote taken out of kept copies: <n>", for each copy that could
// not be cleaned "kept copy still holds a key this application wrote:
// <copy>", and for each of Codex's while its files stay as they are "kept
// copy of codex left with its key while codex is not restored: <copy>". Where the manifest
// records nothing of a connected Codex, the copies beside its files
// (unrecorded_originals()) are put back only when `confirmed` holds their
// confirmation; else Codex stays as it is and the line "codex config/auth not
// restored: its record is lost; confirm <confirmation> to put back its copies
// from before the first connection: <copies>" names them. A failure after a step was
// done carries the lines of the steps done (param "done").
kovra_core::Result<std::vector<std::string>> uninstall_revert(kovra_app::state::App& app,
                                                              kovra_app::local_proxy::Manager* proxy = nullptr,
                                                              const std::vector<std::string>& confirmed = {});

}  // namespace kovra_desktop::agents
