/*
 * Stores long values as a series of base64 chunks and reads them back only if the length and hash
 * agree with the manifest. A write goes through fixed stages: note the old manifest, write new
 * chunks, read them back, replace the entry, delete the old chunks. The entry's own item is the
 * single switch between old and new. No lock is taken here, so callers must keep operations on the
 * same entry from overlapping.
 */
#include "core/store/vault_chunks.h"

#include <algorithm>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/formats/json.h"

namespace kovra_core::json {

// This specialisation must come before the first json::read of a Manifest below. Missing or
// mistyped members surface as an error from finish.
template <>
struct Codec<vault::chunks::Manifest> {
  static Result<vault::chunks::Manifest> read(const Node& n) {
    RecordReader r(n, "Manifest");
    vault::chunks::Manifest m;
    r.required("generation", m.generation);
    r.required("chunks", m.chunks);
    r.required("bytes", m.bytes);
    r.required("sha256", m.sha256);
    return r.finish(std::move(m));
  }
};

}  // namespace kovra_core::json

namespace kovra_core::vault::chunks {
namespace {

constexpr std::string_view kManifestKeys[] = {"generation", "chunks", "bytes", "sha256"};

bool is_hex(std::string_view s, std::size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Rounds up: 900 bytes need 1 chunk, 901 need 2. Both callers bound the byte count by
// kMaxValueBytes first, so the addition cannot wrap.
std::uint64_t chunk_count(std::uint64_t bytes) {
  return (bytes + kSliceBytes - 1) / kSliceBytes;
}

// 1200 ASCII characters stay in one item and 1201 are chunked. A short value that begins with the
// manifest prefix is chunked too, since stored plainly it would be taken for a manifest when read.
bool is_chunked(std::string_view value) {
  return encoding::utf16_units(value) > kThresholdUnits || value.starts_with(kManifestPrefix);
}

// The previous state of an entry, as far as chunk cleanup is concerned. A
// damaged manifest, or an item that is not text at all, counts as no
// manifest: such an entry can then still be replaced or deleted, and the
// series it may have pointed at is left behind rather than guessed at.
Result<std::optional<Manifest>> previous_manifest(Store& store, std::string_view entry) {
  // A failed read is passed on rather than treated as "no manifest"; otherwise the caller would
  // overwrite the entry and lose track of its old chunks.
  std::optional<SecretString> current = KOVRA_TRY(store.get(entry));
  if (!current || !encoding::is_valid_utf8(current->view())) return std::optional<Manifest>{};
  Result<std::optional<Manifest>> m = manifest(current->view());
  if (!m.ok()) return std::optional<Manifest>{};
  return std::move(m).value();
}

}  // namespace

KovraError size_error() {
  return KovraError(ErrorCode::VaultUnavailable, std::string(kSizeMessage));
}

KovraError integrity_error() {
  return KovraError(ErrorCode::VaultUnavailable, std::string(kIntegrityMessage));
}

KovraError not_utf8_error() {
  return KovraError(ErrorCode::VaultUnavailable, "Data is not UTF-8 encoded");
}

// Hashing the entry gives names of predictable length whatever the entry is called: 16 + 64 + 1 +
// 32 + 1 characters before the index.
std::string chunk_name(std::string_view entry, std::string_view generation, std::uint64_t index) {
  std::string name(kChunkPrefix);
  name += digest::sha256_hex(entry);
  name += '_';
  name += generation;
  name += '_';
  name += std::to_string(index);
  return name;
}

// Nothing is escaped, which holds because generation and hash are hexadecimal digits. The text
// must also stay the same for equal manifests, as set compares it with what the store holds.
std::string manifest_text(const Manifest& m) {
  std::string text(kManifestPrefix);
  text += R"({"generation":")";
  text += m.generation;
  text += R"(","chunks":)";
  text += std::to_string(m.chunks);
  text += R"(,"bytes":)";
  text += std::to_string(m.bytes);
  text += R"(,"sha256":")";
  text += m.sha256;
  text += "\"}";
  return text;
}

Result<std::optional<Manifest>> manifest(std::string_view value) {
  if (!value.starts_with(kManifestPrefix)) return std::optional<Manifest>{};
  Result<json::Doc> doc = json::parse(value.substr(kManifestPrefix.size()));
  if (!doc.ok()) return integrity_error();
  const json::Json& root = doc->value();
  // The record reader skips unknown keys, so extra ones are refused here. A root that is not an
  // object is left to the typed read below.
  if (root.is_object()) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (std::find(std::begin(kManifestKeys), std::end(kManifestKeys), it.key()) ==
          std::end(kManifestKeys)) {
        return integrity_error();
      }
    }
  }
  Result<Manifest> m = json::read<Manifest>(doc->root());
  if (!m.ok()) return integrity_error();
  // The byte range is tested before chunk_count is called, and the count must then match exactly:
  // 2000 bytes demand 3 chunks. This also bounds the memory and the number of lookups a stored
  // manifest can cause.
  if (!is_hex(m->generation, 32) || !is_hex(m->sha256, 64) || m->bytes < 1 ||
      m->bytes > kMaxValueBytes || m->chunks != chunk_count(m->bytes)) {
    return integrity_error();
  }
  return std::optional<Manifest>(std::move(m).value());
}

Result<SecretString> read_chunks(Store& store, std::string_view entry, const Manifest& m) {
  SecretString joined;
  // Reserving the full length up front spares the secret from being moved to new buffers as it
  // grows.
  joined.reserve(m.bytes);
  std::uint64_t remaining = m.bytes;
  for (std::uint64_t i = 0; i < m.chunks; ++i) {
    std::optional<SecretString> item = KOVRA_TRY(store.get(chunk_name(entry, m.generation, i)));
    if (!item) return integrity_error();
    if (!encoding::is_valid_utf8(item->view())) return not_utf8_error();
    if (item->size() > kMaxChunkItem) return integrity_error();
    std::optional<std::string> slice = encoding::base64_decode(item->view());
    if (!slice) return integrity_error();
    // Every slice but the last must be full: for 2000 bytes the expected lengths are 900, 900 and
    // 200.
    const std::uint64_t expected = std::min<std::uint64_t>(remaining, kSliceBytes);
    const bool right_length = slice->size() == expected;
    if (right_length) joined.append(*slice);
    // The decoded slice is a plain string, so it is wiped before the length verdict is acted on,
    // covering the failing case too.
    wipe(*slice);
    if (!right_length) return integrity_error();
    remaining -= expected;
  }
  if (remaining != 0 || digest::sha256_hex(joined.view()) != m.sha256) return integrity_error();
  // Text is checked only after joining, because a slice boundary may fall inside a multi-byte
  // character.
  if (!encoding::is_valid_utf8(joined.view())) return integrity_error();
  return joined;
}

// The count is separate from the manifest's own so that a partly written series can be removed as
// well.
void cleanup(Store& store, std::string_view entry, const Manifest& m, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    (void)store.remove(chunk_name(entry, m.generation, i));
  }
}

Result<std::optional<SecretString>> get(Store& store, std::string_view entry) {
  std::optional<SecretString> item = KOVRA_TRY(store.get(entry));
  if (!item) return std::optional<SecretString>{};
  if (!encoding::is_valid_utf8(item->view())) return not_utf8_error();
  std::optional<Manifest> m = KOVRA_TRY(manifest(item->view()));
  // An item without the manifest prefix is the value itself.
  if (!m) return item;
  return std::optional<SecretString>(KOVRA_TRY(read_chunks(store, entry, *m)));
}

Result<void> set(Store& store, std::string_view entry, std::string_view value) {
  if (value.size() > kMaxValueBytes) return size_error();
  // The chunk size rule counts UTF-16 units, which only text has.
  if (!encoding::is_valid_utf8(value)) return not_utf8_error();
  // Read before anything is written, because replacing the entry destroys the only record of the
  // old generation.
  const std::optional<Manifest> previous = KOVRA_TRY(previous_manifest(store, entry));

  if (!is_chunked(value)) {
    KOVRA_TRY(store.set(entry, value));
    // The old chunks go only after the plain value is in place; if that write fails, the old
    // manifest still finds its series.
    if (previous) cleanup(store, entry, *previous, previous->chunks);
    return ok();
  }

  // 16 random bytes give the 32 digits that manifest requires. A fresh generation keeps new chunk
  // names apart from the old ones, so the old value stays readable meanwhile.
  const std::string random = KOVRA_TRY(encoding::secure_random_bytes(16));
  Manifest next;
  next.generation = encoding::hex_lower(random);
  next.bytes = value.size();
  next.chunks = chunk_count(next.bytes);
  next.sha256 = digest::sha256_hex(value);

  for (std::uint64_t i = 0; i < next.chunks; ++i) {
    // substr stops at the end of the value, so the last slice may be shorter. A full slice of 900
    // bytes encodes to exactly 1200 characters, the limit for an item.
    const std::string_view slice = value.substr(i * kSliceBytes, kSliceBytes);
    const SecretString encoded(encoding::base64_encode(slice));
    Result<void> written = store.set(chunk_name(entry, next.generation, i), encoded.view());
    if (!written.ok()) {
      // Passing i removes chunks 0 to i-1, whose writes succeeded.
      cleanup(store, entry, next, i);
      return std::move(written).error();
    }
  }
  {
    // The inner scope ends the life of the read-back copy of the secret before the entry is
    // written.
    Result<SecretString> verified = read_chunks(store, entry, next);
    if (!verified.ok()) {
      cleanup(store, entry, next, next.chunks);
      return std::move(verified).error();
    }
  }

  const std::string text = manifest_text(next);
  // This single write makes the new value visible; until then a reader follows the old entry.
  Result<void> committed = store.set(entry, text);
  if (committed.ok()) {
    if (previous) cleanup(store, entry, *previous, previous->chunks);
    return ok();
  }
  // The write may have reached the store even though it reported a failure.
  // The new series is garbage only when the entry is seen to hold something
  // else; when that cannot be seen, the series stays, since deleting it under
  // a manifest that did land would destroy the value.
  Result<std::optional<SecretString>> now = store.get(entry);
  const bool superseded = now.ok() && (!now.value() || now.value()->view() != text);
  if (superseded) cleanup(store, entry, next, next.chunks);
  return std::move(committed).error();
}

Result<void> remove(Store& store, std::string_view entry) {
  const std::optional<Manifest> m = KOVRA_TRY(previous_manifest(store, entry));
  // The entry goes before its chunks. If this fails, the series is untouched and the value can
  // still be read; the other order could leave a manifest pointing at missing chunks.
  KOVRA_TRY(store.remove(entry));
  if (m) cleanup(store, entry, *m, m->chunks);
  return ok();
}

}  // namespace kovra_core::vault::chunks
