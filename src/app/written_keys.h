// What this application has written into the tools' files as keys and
// tokens, and the addresses it routed them to, kept for the way back: once a
// tool is disconnected or everything is undone, no copy of a tool's file may
// still hold one of these keys. The record outlives the bindings that named
// the keys (a disconnect, a key switch, a lost manifest, a cut-short undo), so
// it is not read from the settings or from any cache: every key is remembered
// before it is written, and forgotten only once undo-everything has cleaned
// every copy.
//
// Kept in the secure store, as the keys themselves are, twice, under two
// entries holding the same text:
//   {"keys":["sk-…",…],"urls":["https://line.example/v1",…]}
// One entry damaged or lost forgets nothing: what is read is what both hold,
// and a damaged entry is rewritten only from the other one, whole, never
// replaced by a smaller record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/store/vault.h"

namespace kovra_app::written_keys {

using kovra_core::Result;

inline constexpr std::string_view kEntry = "keys-written-to-files";
inline constexpr std::string_view kSecondEntry = "keys-written-to-files-2";
// Shorter texts are no key of ours and could stand for anything.
inline constexpr std::size_t kShortestKey = 8;

struct Written {
  std::vector<std::string> keys;
  // Relay lines and the local proxy: a text routed to one of them carries
  // this application's connection.
  std::vector<std::string> urls;
};

// Adds `key` (when it is long enough to be recognised) and `url` (when not
// empty) to the record. Called before the key reaches any file. Refused, with
// nothing written, when no entry reads whole and one is damaged: the keys it
// held could not be written again, and the write must not go ahead unrecorded.
Result<void> remember(const kovra_core::vault::Vault& vault, std::string_view key,
                      std::string_view url = {});
// The record: whatever either entry holds, a damaged one read as far as it
// reads, and what the stores set aside as damaged (set_aside_stores) still
// hold of it; empty when there is none.
Result<Written> recall(const kovra_core::vault::Vault& vault);
// Whether the record may hold more than recall finds: an entry is there but
// damaged, and no entry reads whole.
Result<bool> damaged(const kovra_core::vault::Vault& vault);
// Writes the record as `written` (the entries are removed when it is empty).
Result<void> keep(const kovra_core::vault::Vault& vault, const Written& written);

// The stored form: read leniently (members other than "keys" and "urls",
// and elements that are not texts, are skipped; what is not such an object
// reads as empty, so a damaged record never stops a way back), written
// compact. What was read writes back to a text that reads the same.
Written parse(std::string_view text);
// The secure-store files set aside as damaged beside the file store
// ("<store>.damaged-<time>"), sorted: each is this application's copy of
// every key it held then. None for the item store.
std::vector<std::filesystem::path> set_aside_stores(const kovra_core::vault::Vault& vault);

// Whether `text` reads whole: a JSON object whose "keys" and "urls", where
// present, are lists of texts.
bool whole(std::string_view text);
Result<std::string> print(const Written& written);

}  // namespace kovra_app::written_keys
