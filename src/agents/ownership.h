// Whose a text or a key in a tool's file is. A text is this system's only
// where this system recorded writing it (a digest in the manifest, a
// receipt's "written"), and a key only where it put that key; what a file
// held before this system's first write to it is the user's, whatever it
// says: the relay's address, a key of the account, even the very key this
// system then writes. Every way back (disconnect, restore of the original,
// undo-everything, the cleaning of kept copies) asks here instead of judging
// a text by what it contains.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/manifest.h"
#include "core/backup.h"

namespace kovra_agents::ownership {

// The pinned copy beside `file` (backup::pinned_copy_path), left by an
// earlier first write of this system whose record is gone: the file as it
// was before that write. Nothing when there is no such copy (a link or
// anything but a regular file counts as none). Its digest is taken from the
// copy as it is now, since the record that held it is gone.
std::optional<kovra_core::backup::BackupRecord> earlier_original(const std::filesystem::path& file);
// Whether this system left a trace of writing `file` beside it: its pinned
// copy or a rolling copy. Without one, what the file holds is the user's.
bool written_before(const std::filesystem::path& file);
// The bytes `record` describes; nothing when they cannot be read.
std::optional<std::string> copy_text(const kovra_core::backup::BackupRecord& record);

// The digests of the texts the manifest records as this system's own
// writes.
std::vector<std::string> written_digests(const manifest::Manifest& m);

// Whether `text` is one this system recorded writing (its SHA-256 is one of
// `digests`). Every other text found in a tool's file is the user's.
bool written_by_us(std::string_view text, const std::vector<std::string>& digests);

// Whether `key` stands in `text` as a whole value (a quoted string, the
// value of an assignment, a header's token), not only as part of a longer
// word; the position from `from`, npos when nowhere.
std::size_t find_whole(std::string_view text, std::string_view key, std::size_t from = 0);

// Of `put` (the keys this system put into files), those that are this
// system's in the copies: a key that stands in one of `users_texts` is the
// user's as well, and stays wherever it is.
std::vector<std::string> keys_of_ours(std::vector<std::string> put,
                                      const std::vector<std::string>& users_texts);

// The bearer tokens of the provider tables named `providers` in a Codex
// config text (none when it is not TOML). Found in a copy of one of this
// system's writes they are keys it put there, even one replaced since;
// keys_of_ours still spares any that stands in a text of the user's.
std::vector<std::string> bearer_tokens(std::string_view text, const std::vector<std::string>& providers);

}  // namespace kovra_agents::ownership
