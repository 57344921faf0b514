// Long values in an item store: a value above the threshold is kept as a
// series of base64 chunk items plus one manifest item under the entry's own
// name. A new series is written completely and verified before the manifest
// points at it, and the old series is deleted only afterwards, so a reader
// sees the old value or the new one, never a mixture.
//
// The operations run over the small Store interface, which the secure store
// implements with the platform's secret service and tests with memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/store/secret.h"

namespace kovra_core::vault::chunks {

inline constexpr std::string_view kManifestPrefix = "__KOVRA_VAULT_CHUNKS_V1__:";
inline constexpr std::string_view kChunkPrefix = "__kovra_blob_v1_";
// Bytes of the value's UTF-8 form per chunk.
inline constexpr std::size_t kSliceBytes = 900;
// The base64 length of a full slice; longer chunk items are refused.
inline constexpr std::size_t kMaxChunkItem = 1200;
// Largest value stored, in UTF-8 bytes (inclusive).
inline constexpr std::size_t kMaxValueBytes = 4 * 1024 * 1024;
// Values of more UTF-16 code units than this are chunked.
inline constexpr std::size_t kThresholdUnits = 1200;

inline constexpr std::string_view kSizeMessage = "配置凭据记录超过 4 MiB，已保留原记录。";
inline constexpr std::string_view kIntegrityMessage = "系统凭据记录不完整或校验失败，请重新配置。";

// An item store: named items. get hands out the item's bytes as stored; the
// chunk operations check that they are text, so that an item holding other
// bytes can still be replaced and deleted. Deleting a missing item succeeds.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::optional<SecretString>> get(std::string_view name) = 0;
  virtual Result<void> set(std::string_view name, std::string_view value) = 0;
  virtual Result<void> remove(std::string_view name) = 0;
  // Deletes every item of the store (of this application's service).
  virtual Result<void> clear() = 0;
};

// What the manifest item of a chunked value says about its series.
struct Manifest {
  std::string generation;  // 32 hexadecimal digits naming this series
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  std::string sha256;  // of the value's UTF-8 bytes, lower-case hex when written

  bool operator==(const Manifest&) const = default;
};

KovraError size_error();
KovraError integrity_error();
// An item whose bytes are not UTF-8 text.
KovraError not_utf8_error();

// "__kovra_blob_v1_" + sha256(entry) + "_" + generation + "_" + index.
std::string chunk_name(std::string_view entry, std::string_view generation, std::uint64_t index);
// The manifest prefix followed by the compact JSON of the manifest.
std::string manifest_text(const Manifest& m);

// nullopt when `value` is not a manifest (it does not start with the
// prefix); the manifest when it is a valid one; the integrity error when it
// starts with the prefix but breaks a rule.
Result<std::optional<Manifest>> manifest(std::string_view value);
// Reads, checks and joins the series a manifest describes.
Result<SecretString> read_chunks(Store& store, std::string_view entry, const Manifest& m);
// Deletes chunks 0 .. count-1 of the manifest's generation; failures are
// ignored (a chunk left behind is never read again).
void cleanup(Store& store, std::string_view entry, const Manifest& m, std::uint64_t count);

Result<std::optional<SecretString>> get(Store& store, std::string_view entry);
Result<void> set(Store& store, std::string_view entry, std::string_view value);
Result<void> remove(Store& store, std::string_view entry);

}  // namespace kovra_core::vault::chunks
