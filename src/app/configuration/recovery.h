// Putting several files back exactly as they were: numbered copies with a
// ledger in a folder of their own, and the recovery point of one tool
// connection (its two files, the manifest and the settings file), kept on
// disk or in memory.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backup.h"
#include "core/error.h"
#include "core/store/vault.h"

namespace kovra_app::configuration {

using kovra_core::KovraError;
using kovra_core::Result;

// The log of what a write under way changed (recovery.cpp).
class WriteLog;

struct OperationBackup {
  std::string id;
  std::vector<kovra_core::backup::BackupRecord> files;

  // Copies each file (an absent one as an empty copy) to "<n>.backup" in
  // `folder`, then writes "ledger.json". Copies and ledger are private files;
  // folders this creates are 0700. A path that is not a regular file is
  // refused. Copies written before a failure stay.
  static Result<OperationBackup> capture_at(const std::filesystem::path& folder, std::string id,
                                            const std::vector<std::filesystem::path>& files);

  // Reads the ledger of `folder` for restoring. Only records whose copy lies
  // in `folder` itself and whose original is one of `allowed` are accepted;
  // anything else refuses the whole ledger.
  static Result<OperationBackup> load_ledger(const std::filesystem::path& folder,
                                             const std::vector<std::filesystem::path>& allowed);

  // Best effort over every record; then CONFIG_RESTORE_FAILED listing each
  // "<path>: <message>" joined by "; ".
  Result<void> restore() const;
};

// The recovery points a tool keeps on disk: the newest `keep` of
// backups/configuration/<operation>/<tool>, by the time that leads the
// operation id, are kept, and `current` always; older ones are deleted with
// their operation folder once it is empty. They hold copies of the tool's
// key. A point still marked, or kept by start-up, is never deleted: it is
// the way back of a write that start-up could not settle. Failures are
// ignored.
void prune_recovery_points(std::string_view tool, std::size_t keep, std::string_view current);

class ConfigurationRecovery {
 public:
  // The tool's two files, manifest.json and settings.json. In memory: their
  // contents, nothing on disk. On disk: backups/configuration/<operation>/<tool>
  // with the backup id "<operation>/<tool>". Both ids are refused when they
  // hold "/" or "..".
  static Result<ConfigurationRecovery> capture(std::string_view operation_id, std::string_view tool,
                                               bool in_memory);

  std::optional<std::string> backup_id() const;
  // May run more than once.
  Result<void> restore() const;

  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // Puts back only the file captured at `index` (0, 1: the tool's files;
  // 2: the manifest; 3: the settings file).
  Result<void> restore_only(std::size_t index) const;
  // What was captured at `index`; none when the file did not exist.
  Result<std::optional<std::string>> captured(std::size_t index) const;
  // Whether every captured file is still exactly as captured (a file that
  // cannot be read counts as changed).
  bool unchanged() const;

  // Marks the point as the way back of a write now under way, so that a
  // start-up after a crash rolls the write back (recover_interrupted_writes).
  // The in-memory form first keeps a copy on disk for that purpose alone
  // (pending-tool-writes/<operation>/<tool> in the data folder), which end()
  // deletes again. `vault_handle` names the secure-store entry the write may
  // create; a rollback at start-up deletes it. Until end() or hold(), every
  // change this process makes to the captured files is logged in the folder
  // of the mark before it becomes visible, so that start-up can tell the
  // write's own files from what was written since.
  Result<void> begin(std::string_view vault_handle);
  // The write is settled (done, or undone in this process): the mark goes.
  void end();
  // The write failed and could not be undone: the mark stays, with the copy
  // the in-memory form keeps for it, so that the next start tries again.
  // This process records no more changes in its log.
  void hold();

 private:
  std::vector<std::filesystem::path> paths_;
  std::optional<OperationBackup> on_disk_;
  std::string operation_id_;
  std::string tool_;
  std::optional<std::filesystem::path> marked_;  // the folder holding the mark
  std::shared_ptr<WriteLog> log_;
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> in_memory_;
};

// The mark begin() leaves in a recovery point's folder.
inline constexpr std::string_view kInProgressName = "in-progress.json";
// Beside the mark, the log of each change the write made to its files (its
// lines are described in recovery.cpp): last written at the write's last
// change.
inline constexpr std::string_view kWrittenName = "written.log";

// Rolls back every tool write that a crash interrupted: each recovery point
// still marked in progress is put back from its ledger, its mark removed and,
// for the in-memory form's copy, its folder deleted. The decision is made
// file by file: a file is put back only when it is as it was before the write
// or is still exactly the file the write made (its log, kWrittenName); a file
// changed since, by the user or the tool, is left as it is, a copy of it is
// kept in the point's folder as "<n>.kept" with a note (kKeptName), and its
// records in the manifest stay, so that the way back from its pinned original
// still works (kept_after_interrupted_writes() tells of it). Returns the
// secure-store entries the writes rolled back in full may have created, for
// the caller to delete. A point whose writer is another process that still
// runs is left alone. A point that cannot be put back (its record or a copy
// damaged, a file that cannot be written) stays as it is with its mark, so a
// later start tries again; start-up goes on, and kept_points() describes it
// for the pages. A point a restore has settled since (kSettledName) is left
// as it is, copies and all.
Result<std::vector<std::string>> recover_interrupted_writes();

// The digests of every version of `file` that the write logged in the point
// `folder` (kWrittenName) put in place: what that write made of the file.
std::vector<std::string> logged_digests(const std::filesystem::path& folder,
                                        const std::filesystem::path& file);

// Whether the write logged in the point `folder` changed `file` (put a
// version of it in place or removed it); none when the point has no log.
std::optional<bool> logged_change(const std::filesystem::path& folder, const std::filesystem::path& file);

// The note beside the files of an interrupted write that start-up left as
// they were, and the log of what the write changed.
inline constexpr std::string_view kKeptName = "kept.json";

// Files that start-up left as they were after an interrupted write, because
// they had been changed since: one record per point, newest first.
struct KeptAfterInterruption {
  std::string tool;                    // "codex", "claude", "gemini"; "lines" for a line switch
  std::filesystem::path folder;        // the point: copies from before the write, and the kept ones
  std::vector<std::string> files;      // the files left as they are
  std::vector<std::string> copies;     // their content as it was found, kept beside the point
  std::string message;                 // what was kept and how to get back
};
std::vector<KeptAfterInterruption> kept_after_interrupted_writes();

// Runs `body`, which changes `tool`'s files, the manifest and the settings
// file, as one step that a crash cannot leave half done: the files are
// captured first and a start-up after a crash inside `body` puts them back
// (recover_interrupted_writes: all but those changed since). A failure of `body` is returned as it is,
// and the files stay as `body` left them.
Result<void> as_one_step(std::string_view tool, const std::function<Result<void>()>& body);

// as_one_step() for a step that is never left half done, in this process
// either: when `body` fails, every file it changed is put back as captured
// and its error is returned. When a file cannot be put back (the disk is
// full), the mark stays with its copy, so that the next start puts the files
// back (recover_interrupted_writes), and the error carries the param
// "restore_error".
Result<void> as_whole_step(std::string_view tool, const std::function<Result<void>()>& body);

// as_one_step() for an additional client whose record of the user's original
// lives in the secure store (Gemini CLI): that record as it was before `body`
// is kept there too, under "additional-step-<tool>", so that a start-up that
// rolls the files back puts the record back with them
// (recover_tool_writes_at_start); the entry goes once `body` has ended. A
// failure of `body` that leaves the captured files changed (its own undo
// failed too) keeps the mark and the entry, so that the next start puts the
// files it wrote and the record back; a later step of the tool in this
// process that ends well (a retry once there is space) ends such marks
// (end_held_steps). Inside a line switch (LineSwitchStep) the entry is the
// switch's and is left to it.
Result<void> additional_client_step(std::string_view tool, const kovra_core::vault::Vault& vault,
                                    const std::function<Result<void>()>& body);

// Ends the marks that this process's earlier steps of `tool`
// (additional_client_step) kept after a failure they could not undo, once the
// tool's files have been settled since (a later step ended well, or its
// record rolled back in full): a start rolling those marks back would undo
// part of it.
void end_held_steps(std::string_view tool);

// Puts back, before a new step of `tool` starts, the files that this
// process's earlier steps of the tool left held after a failure they could
// not undo (the disk was full), with the record of the original of an
// additional client (in `vault`, when given), as the next start would: the
// new step then starts from the files as the user had them, and no start
// rolls back over it. Fails when they still cannot be put back; their marks
// then stay.
Result<void> put_back_held_steps(std::string_view tool, const kovra_core::vault::Vault* vault);

// Names in the step entry of `tool` the secure-store entry of the key the
// step is about to store, so that a start-up that rolls the step back deletes
// it too. Called inside additional_client_step() only.
Result<void> note_additional_step_key(std::string_view tool, const kovra_core::vault::Vault& vault,
                                      std::string_view key_entry);

// A line switch that moves several tools, as one step: the files of
// `tools` ("codex", "claude" and the additional clients "gemini",
// "antigravity", "workbuddy", "claude_desktop"), the manifest, the settings
// file and lines.json are captured in pending-line-switch/<operation> of the
// data folder and marked, so that a start-up after a crash in the middle
// puts every tool back on the line it was on (recover_interrupted_writes);
// end() deletes the capture. An additional client's record of the user's
// original is kept in `vault` the way additional_client_step() keeps it, so
// that putting the switch back, now or at the next start, puts the record
// back with the client's files; the client's own step inside the switch
// leaves that entry to the switch.
class LineSwitchStep {
 public:
  static Result<LineSwitchStep> begin(const std::vector<std::string>& tools,
                                      const kovra_core::vault::Vault& vault);
  void end();
  // Undoes the whole switch now, as a start-up after a crash would: every
  // captured file, and every additional client's record, is put back as it
  // was before the switch, except a file changed since by someone else,
  // which is kept as it is with a copy (false). Then the step is over. When
  // a file or a record cannot be put back, the mark stays, so that the next
  // start finishes the job, and the error says what is left.
  Result<bool> roll_back();

 private:
  // The additional clients whose entries this switch still holds, which it
  // then no longer holds; close_steps() also deletes those entries.
  std::vector<std::string> release_steps();
  void close_steps();

  std::optional<std::filesystem::path> folder_;
  std::vector<std::filesystem::path> files_;
  std::shared_ptr<WriteLog> log_;
  const kovra_core::vault::Vault* vault_ = nullptr;
  std::vector<std::string> clients_;  // additional clients whose records the vault keeps
};

// What start-up settles for the tool writes, before the settings are read:
// the interrupted writes are rolled back (recover_interrupted_writes) and the
// secure-store entries they may have stored are deleted from `vault`, and the
// record of an additional client's step rolled back is put back as it was
// before it (additional_client_step); then
// the temporary files that the atomic write of an ended process left beside
// any file this system writes (written_places, each folder where its links
// lead) are deleted, and what a
// conversation move cut short left in the Codex home is settled
// (kovra_migrate::recover::settle_at_start).
Result<void> recover_tool_writes_at_start(const kovra_core::vault::Vault& vault);

}  // namespace kovra_app::configuration
