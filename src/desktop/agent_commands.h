// The tools page's commands over the application object: preview and apply
// of a connection, the one-step run, the one-call connection with the
// account's default key, disconnect and restore of Codex and Claude Code,
// undo-everything.
//
// Each page command is a thin door over one named function here. The
// configuration lock is taken where the function says so and never twice:
// the engine's "_locked" steps run under the hold taken here, configure()
// takes it itself.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/codex.h"
#include "agents/manifest.h"
#include "app/configuration/agents/connect.h"
#include "app/configuration/engine.h"
#include "app/configuration/point_marks.h"
#include "app/configuration/records.h"
#include "core/backup.h"
#include "app/state.h"
#include "desktop/app_state.h"
#include "desktop/commands.h"

namespace kovra_desktop::agents {

namespace cfg = kovra_app::configuration;
using kovra_app::state::App;
using kovra_core::Result;

struct AgentCommandOptions {
  // Adjusts every engine the commands make (tests replace the detection of
  // the installed tools here).
  std::function<void(cfg::Engine&)> adjust_engine;
};

// The engine over the application object, with its account context.
cfg::Engine engine_for(App& app, const AgentCommandOptions& options = {});

// CONFIG_AMBIGUOUS "此客户端正在由接入模式管理，…" while a connection mode
// manages `tool` (its page identifier: modes keep "claude").
Result<void> ensure_unmanaged(const App& app, std::string_view tool);

// Multi-agent check before the lock; then under it the refresh of the
// published configuration and the parked preview.
Result<cfg::ConfigPreview> preview_agent_config(App& app, cfg::Engine& engine,
                                                const cfg::ConfigRequest& request);
// Under the lock: the parked preview re-checked, written and recorded.
Result<cfg::ConfigApplyResult> apply_agent_config(App& app, cfg::Engine& engine,
                                                  const std::string& preview_id);
// {"preview", "result", "key"} of a one-step run.
kovra_core::json::Json run_result_json(const cfg::ConfigRunResult& run);

// The one-call connection of `request.agent` with the signed-in account's
// default key; the lock is taken by the configuration run alone.
Result<kovra_app::agents::ConnectResult> connect_agent(App& app,
                                                       const kovra_app::agents::ConnectRequest& request);

// "codex" or "claude" only, refused before the lock. Puts the keys the
// connection changed back, forgets the tool's state and deletes a secret
// that belonged to its local-provider binding alone. The files, the manifest
// and the settings change as one whole step: a failure puts them back, or
// leaves the step marked for the next start. Once Codex's config.toml no
// longer carries the connection, the points of lost writes that left it
// there are settled (settle_lost_writes), their copies kept.
Result<void> disconnect_agent(App& app, std::string_view agent, bool keep_provider_id);

// A file of Codex whose two copies from before a lost write differ, and
// neither can be trusted: the pinned copy beside it (none when there is
// only the point's, which then does not match its record) and the point's.
struct CopiesDisagree {
  std::filesystem::path file;
  std::optional<std::filesystem::path> pinned;
  std::filesystem::path point;
};

// A file of Codex whose only trustworthy-looking copy from before a lost
// write does not read as the file's format (TOML for config.toml, JSON for
// auth.json) while no digest vouches for it: cut short by a storage fault,
// most likely. `copies` are the copies there were of it (the pinned one
// first).
struct CopyDamaged {
  std::filesystem::path file;
  std::vector<std::filesystem::path> copies;
};

// One copy of a file that may be its way back: where it is, its bytes, and
// what a record says of it (its digest, whether the file existed), where one
// does.
struct CopyOfFile {
  std::filesystem::path copy;
  std::string bytes;
  std::optional<std::string> sha256;
  std::optional<bool> original_exists;
};
// Of a file's two copies from before a lost write, the pinned one beside it
// and the point's own, the one that is whole, described as a record to
// restore `file` from: the one that matches the digest the point's record
// gives; with no record, either when they agree, or the longer when the
// other holds only its beginning (a copy cut short or emptied by a storage
// fault), or the only one there is. The file existed when a record says so;
// with none, when the copy is not empty. CopiesDisagree when neither can be
// trusted; CopyDamaged when the copy chosen without a digest does not read
// as the file's format; nothing when there is no copy at all.
std::variant<std::monostate, kovra_core::backup::BackupRecord, CopiesDisagree, CopyDamaged> choose_way_back(
    const std::filesystem::path& file, const std::optional<CopyOfFile>& pinned,
    const std::optional<CopyOfFile>& point);

// The Codex writes that start-up kept because it could not roll them back
// (their records damaged), and the way back they give of each Codex file
// that the manifest does not record: of the copy the write pinned beside
// the file and the write's own copy in its point, the one that is whole (it
// matches the digest the point's record gives, or, with no record, the two
// agree, or the other holds only its beginning, as a copy cut short or
// emptied does). A pinned copy written before or after every one of these
// writes is not theirs and is left out; the point's copy of a file the
// manifest recorded before the write is not the user's and is left out too.
// A file none of these writes changed gets no way back: it is left as it
// is. A write changed a file that its log names, or that shows the change
// (config.toml carries the connection to `provider_id`; auth.json has lost
// the global key the point's copy holds). A copy of config.toml that still
// carries that connection is no way back either.
struct LostCodexWrites {
  // The provider whose connection the copies were checked for.
  std::string provider_id;
  std::vector<cfg::KeptPoint> points;
  std::vector<std::filesystem::path> changed;  // by one of these writes
  std::vector<kovra_core::backup::BackupRecord> copies;
  std::vector<CopiesDisagree> disagree;
  std::vector<CopyDamaged> damaged;
};
LostCodexWrites lost_codex_writes(std::string_view provider_id);
// CONFIG_RESTORE_FAILED naming both copies (param "copies") of each file
// whose copies disagree, or whose copy is damaged (CopyDamaged, and then the
// param "damaged"), and that the manifest has no copy of its own for; none
// when there is none.
std::optional<kovra_core::KovraError> copies_disagree(const kovra_agents::manifest::Manifest& m,
                                                      const LostCodexWrites& lost);
// The Codex files that would be left as they are while the other is put
// back: those the system changed (recorded, or changed by a write cut short)
// with no copy from before, neither recorded nor among `lost.copies`. Empty
// when there is nothing to put back at all.
std::vector<std::string> files_without_way_back(const kovra_agents::manifest::Manifest& m,
                                                const LostCodexWrites& lost);
// Whether config.toml carries the connection to `provider_id` now.
bool config_carries(std::string_view provider_id);
// CONFIG_RESTORE_FAILED when config.toml would still carry the connection to
// `lost.provider_id` once `targets` are put back (none of them a copy of it
// without the connection, and the file carries it now): such a restore would
// be told as done while Codex stays on the relay. The refusal says where the
// connection can be taken out, and tells `lost`'s points. None otherwise.
std::optional<kovra_core::KovraError> connection_stays(
    const std::vector<kovra_agents::codex::RestoreTarget>& targets, const LostCodexWrites& lost);
// Once the files are back from them: each lost write's point is settled
// (cfg::settle_kept_point), noting `by` and the copies used, unless
// config.toml still carries the connection to `lost.provider_id`. False when
// a point was not settled: it is still described as kept.
bool settle_lost_writes(const LostCodexWrites& lost, std::string_view by);

// The Codex files a restore from `targets` is about to replace where they
// are no longer what this system last wrote there (the manifest's record,
// or the log of one of `lost`'s writes) nor what the restore puts back: the
// user or the tool edited them. They are kept as a restoration of a
// connection mode keeps the files it replaces: captured in a recovery point
// of the connection modes marked as the user's (modes::mark_replaced),
// before anything is replaced. `note` tells where. None when nothing was
// edited; a failure leaves nothing behind.
struct KeptEdits {
  std::filesystem::path folder;
  std::string note;
};
Result<std::optional<KeptEdits>> keep_codex_edits(const std::vector<kovra_agents::codex::RestoreTarget>& targets,
                                                  const LostCodexWrites& lost);
// After the restore's step: a step put back (or never begun) needs no copy
// and it goes; a done one prunes Codex's kept copies to the newest ones.
// A step that could not put its files back keeps it.
void after_kept_edits(const std::optional<KeptEdits>& kept, const Result<void>& step);

// Runs `body`, which changes `tool`'s files, the manifest and the state kept
// under settings key `key`, as one whole step (cfg::as_whole_step): on a
// failure the files are as they were, or will be at the next start, and the
// settings held in memory say so too.
Result<void> whole_tool_step(App& app, std::string_view tool, const std::string& key,
                             const std::function<Result<void>()>& body);
// Forgets the state kept under settings key `key`, and saves the settings.
Result<void> forget_state(App& app, const std::string& key);

// The copies from before the first connection beside Codex's files (their
// pinned copies) while Codex is connected and the manifest records nothing
// of it, its record lost or damaged: still the way back, but their digests
// went with the record, so they are put back only once the user confirms
// them as they are now. `confirm` names them (a digest of their paths and
// bytes); a way back given it puts them back. Empty when the manifest
// records Codex, or config.toml does not carry the connection to
// `provider_id`.
struct UnrecordedOriginals {
  std::vector<kovra_core::backup::BackupRecord> copies;
  std::string confirm;
  // Whether `confirmed` (the confirmations a way back was given) holds this one.
  bool confirmed_by(const std::vector<std::string>& confirmed) const {
    return std::find(confirmed.begin(), confirmed.end(), confirm) != confirmed.end();
  }
};
UnrecordedOriginals unrecorded_originals(const kovra_agents::manifest::Manifest& m, std::string_view provider_id);
// The pinned copies beside `files` as they are now, and their confirmation.
UnrecordedOriginals originals_beside(const std::vector<std::filesystem::path>& files);
// CONFIG_RESTORE_FAILED naming the copies and asking for the confirmation
// (params "copies" and "confirm").
kovra_core::KovraError unconfirmed_originals(const UnrecordedOriginals& originals);

// Refusal of a Codex restore when no copy from before is recorded.
inline constexpr std::string_view kNothingToRestore =
    "没有记录首次接入前的原始配置，无法恢复；文件未做任何修改。";
// The pinned pre-connection copies of Codex's files; for "claude" only the
// checks run. CONFIG_RESTORE_FAILED kNothingToRestore when Codex has none.
// The files, the manifest and the settings change as one whole step: a
// failure puts them back, or leaves the step marked for the next start.
// Where start-up kept a Codex write it could not roll back (its record
// damaged), the way back lost_codex_writes() gives serves for the files the
// manifest does not record; copies that disagree are refused with
// copies_disagree(), and a file left without a way back while the other has
// one with the files named (param "paths"). Once the files are back, those
// writes' points are settled. Files edited since the connection wrote them
// are kept first (keep_codex_edits). The answer, null when neither happened,
// is {"message", "points": [kept_point_json], "kept_copy"?}: which copy each
// file came from, where the points' copies stay and where the edited files
// are kept. A refusal for want of a copy says which
// record is damaged and where its copies are, in its message and params.
// Where the manifest records nothing of a connected Codex, the copies beside
// its files are put back only when `confirmed` holds the confirmation
// unrecorded_originals() gives for them; else unconfirmed_originals().
Result<kovra_core::json::Json> restore_agent_original(App& app, std::string_view agent,
                                                      const std::vector<std::string>& confirmed = {});

// The confirmations of copies a way back was given (argument
// "acceptCopies", a list of unrecorded_originals() confirmations); none
// when it is absent.
std::vector<std::string> confirmed_copies(const commands::Args& a);

}  // namespace kovra_desktop::agents

namespace kovra_desktop {

// preview_agent_config, apply_agent_config, configure_agent, connect_agent,
// disconnect_agent, restore_agent_original, uninstall_revert; nothing when `state` is not the
// application object.
void register_agent_commands(commands::CommandTable& table, const std::shared_ptr<AppState>& state,
                             const agents::AgentCommandOptions& options = {});

}  // namespace kovra_desktop
