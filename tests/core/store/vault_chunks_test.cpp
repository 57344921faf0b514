/*
 * Tests how values too long for one credential item are split over several. set() stores a short
 * value as it is; a longer one becomes base64 chunks named after the entry's hash, a generation
 * and an index, plus a manifest in the entry itself. get() reads the manifest, collects the chunks
 * and checks sizes, digest and UTF-8. The entry item is the commit point: new chunks are written
 * before it, old ones are deleted after it, and remove() deletes it first. MemoryStore holds the
 * items in a map, logs operations and can inject faults, so tests can stop a write at a chosen
 * step.
 */
#include "core/store/vault_chunks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/store/memory_store.h"

namespace chunks = kovra_core::vault::chunks;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_test::MemoryStore;

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Chunk names carry the hash of the entry name. This prefix finds the chunks of one entry across
// all generations, including leftovers of earlier writes.
std::string chunk_prefix(std::string_view entry) {
  return std::string(chunks::kChunkPrefix) + kovra_core::digest::sha256_hex(entry) + "_";
}

// An absent entry and a failed read both give nullopt, but the failed read also records a test
// failure, so the two cannot be confused unnoticed.
std::optional<std::string> read_back(MemoryStore& store, std::string_view entry) {
  auto r = chunks::get(store, entry);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok() || !r.value()) return std::nullopt;
  return std::string(r.value()->view());
}

// Reads the item map directly, so injected faults and the operation log are not involved. The
// entry must exist, since at() throws otherwise; a plain value records a failure and gives a blank
// manifest.
chunks::Manifest stored_manifest(const MemoryStore& store, std::string_view entry) {
  auto m = chunks::manifest(store.items.at(std::string(entry)));
  EXPECT_TRUE(m.ok() && m.value());
  return m.ok() && m.value() ? *m.value() : chunks::Manifest{};
}

// Writes a series for arbitrary bytes straight into the store, bypassing set,
// so that tests can hold series set would never write.
chunks::Manifest plant(MemoryStore& store, std::string_view entry, std::string_view bytes) {
  // Adding 899 before dividing rounds up: 1000 bytes give 1899 / 900 = 2 chunks and 2000 bytes
  // give 3. The generation is a constant, so names are predictable, and planting twice under one
  // entry would overwrite the first series.
  chunks::Manifest m{"00112233445566778899aabbccddeeff", (bytes.size() + 899) / 900, bytes.size(),
                     kovra_core::digest::sha256_hex(bytes)};
  for (std::uint64_t i = 0; i < m.chunks; ++i) {
    // substr() stops at the end of the data, so the last chunk holds whatever remains: 200 bytes
    // for a value of 2000.
    store.items[chunks::chunk_name(entry, m.generation, i)] =
        kovra_core::encoding::base64_encode(bytes.substr(i * 900, 900));
  }
  store.items[std::string(entry)] = chunks::manifest_text(m);
  return m;
}

// The ASSERT leaves this helper and not the calling test; the calling test carries on after a
// failure here.
void expect_integrity(const kovra_core::Result<std::optional<kovra_core::SecretString>>& r) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), chunks::integrity_error());
  EXPECT_EQ(r.error().code(), ErrorCode::VaultUnavailable);
  EXPECT_EQ(r.error().message(), "系统凭据记录不完整或校验失败，请重新配置。");
  EXPECT_TRUE(r.error().params().empty());
}

// With written_anyway the store reports an error although the item was stored. This models a
// backend whose answer was lost after the write took effect.
std::optional<MemoryStore::Fault> fail_with(std::string message, bool written_anyway = false) {
  return MemoryStore::Fault{KovraError(ErrorCode::Io, std::move(message)), written_anyway};
}

}  // namespace

TEST(VaultChunks, FormFollowsUtf16LengthAndPrefix) {
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
  const std::string cjk = "\xE4\xB8\xAD";         // U+4E2D: one unit, three bytes
  // The limit for plain storage is 1200 UTF-16 units, not bytes: 1200 three-byte characters (3600
  // bytes) stay plain, while 1200 characters of two units each do not. A value that begins with
  // the manifest prefix is split at any length, because stored plainly it would later be read as a
  // manifest.
  struct Case {
    const char* label;
    std::string value;
    std::uint64_t chunks;  // 0: stored plainly
    std::size_t last_bytes;
  } cases[] = {
      {"empty", "", 0, 0},
      {"1200 ASCII", repeat("a", 1200), 0, 0},
      {"1201 ASCII", repeat("a", 1201), 2, 301},
      {"1200 CJK: 1200 units, 3600 bytes", repeat(cjk, 1200), 0, 0},
      {"1200 astral: 2400 units, 4800 bytes, slices cut inside characters", repeat(astral, 1200), 6,
       300},
      {"600 astral: exactly 1200 units", repeat(astral, 600), 0, 0},
      {"short value starting with the manifest prefix", "__KOVRA_VAULT_CHUNKS_V1__:{}", 1, 28},
      {"the bare manifest prefix", "__KOVRA_VAULT_CHUNKS_V1__:", 1, 26},
      {"one byte short of the prefix", "__KOVRA_VAULT_CHUNKS_V1__", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStore store;
    ASSERT_TRUE(chunks::set(store, "entry", c.value).ok());
    EXPECT_EQ(read_back(store, "entry"), c.value);
    const auto chunk_names = store.names_with(chunk_prefix("entry"));
    if (c.chunks == 0) {
      // A plain value takes exactly one item, so no chunk or manifest is left beside it.
      EXPECT_EQ(store.items.size(), 1u);
      EXPECT_EQ(store.items["entry"], c.value);
      continue;
    }
    const chunks::Manifest m = stored_manifest(store, "entry");
    EXPECT_EQ(store.items["entry"], chunks::manifest_text(m));
    // The generation is 32 lower-case hex digits and part of each chunk name, which keeps a new
    // series from overwriting the one in use.
    EXPECT_EQ(m.generation.size(), 32u);
    EXPECT_EQ(m.generation.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(m.bytes, c.value.size());
    EXPECT_EQ(m.chunks, c.chunks);
    EXPECT_EQ(m.sha256, kovra_core::digest::sha256_hex(c.value));
    ASSERT_EQ(chunk_names.size(), c.chunks);
    for (std::uint64_t i = 0; i < c.chunks; ++i) {
      // Slices are cut at 900 bytes because base64 turns 3 bytes into 4 characters: 900 bytes give
      // 1200 characters, the same limit that plain values have.
      const std::string& item = store.items.at(chunks::chunk_name("entry", m.generation, i));
      EXPECT_EQ(item, kovra_core::encoding::base64_encode(
                          std::string_view(c.value).substr(i * 900, 900)));
    }
    // What is left after the full slices: 1201 - 900 = 301, and 4800 - 5 * 900 = 300.
    const std::string& last =
        store.items.at(chunks::chunk_name("entry", m.generation, c.chunks - 1));
    EXPECT_EQ(kovra_core::encoding::base64_decode(last)->size(), c.last_bytes);
  }
}

TEST(VaultChunks, ManifestTextIsCompactJsonInDeclarationOrder) {
  // The text is compared in full because it is a stored format: a changed member order, space or
  // prefix would give other text for the same data. The chunk index is plain decimal without
  // padding, as 12 shows.
  const chunks::Manifest m{"0123456789abcdef0123456789abcdef", 2, 901, std::string(64, 'a')};
  EXPECT_EQ(chunks::manifest_text(m),
            "__KOVRA_VAULT_CHUNKS_V1__:{\"generation\":\"0123456789abcdef0123456789abcdef\","
            "\"chunks\":2,\"bytes\":901,\"sha256\":\"" +
                std::string(64, 'a') + "\"}");
  EXPECT_EQ(chunks::chunk_name("n", "G", 12),
            "__kovra_blob_v1_" + kovra_core::digest::sha256_hex("n") + "_G_12");
}

TEST(VaultChunks, LargestValueAndOneByteMore) {
  MemoryStore store;
  ASSERT_TRUE(chunks::set(store, "entry", "old").ok());

  const std::string largest(chunks::kMaxValueBytes, 'x');
  ASSERT_TRUE(chunks::set(store, "entry", largest).ok());
  const chunks::Manifest m = stored_manifest(store, "entry");
  // 4194304 bytes fill 4660 chunks of 900 (4194000 bytes) and leave 304 for one more, which makes
  // 4661.
  EXPECT_EQ(m.chunks, 4661u);
  EXPECT_EQ(m.bytes, 4194304u);
  EXPECT_EQ(store.names_with(chunk_prefix("entry")).size(), 4661u);
  EXPECT_EQ(kovra_core::encoding::base64_decode(
                store.items.at(chunks::chunk_name("entry", m.generation, 4660)))
                ->size(),
            304u);
  EXPECT_EQ(read_back(store, "entry"), largest);

  const auto before = store.items;
  // Emptied so that the log shows the refused call alone. The size is checked before the store is
  // touched, which is how the message can promise that the old record was kept.
  store.log.clear();
  const auto r = chunks::set(store, "entry", largest + "y");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), chunks::size_error());
  EXPECT_EQ(r.error().message(), "配置凭据记录超过 4 MiB，已保留原记录。");
  EXPECT_TRUE(store.log.empty()) << "nothing is read or written";
  EXPECT_EQ(store.items, before);
}

TEST(VaultChunks, ManifestRules) {
  // Mixed case on purpose of the table: the manifest reader takes hex digits of either case and
  // returns them unchanged.
  const std::string gen = "0123456789abcdef0123456789ABCDEF";
  const std::string sha = std::string(60, 'f') + "ABCD";
  const auto obj = [&](std::string members) {
    return "__KOVRA_VAULT_CHUNKS_V1__:{" + members + "}";
  };
  // 901 bytes is the smallest size that needs two chunks, so a count of 1 or 3 beside it must be
  // refused.
  const std::string good =
      "\"generation\":\"" + gen + "\",\"chunks\":2,\"bytes\":901,\"sha256\":\"" + sha + "\"";
  // Three outcomes are kept apart. Text without the exact 26-byte prefix is an ordinary value.
  // Text with the prefix must be a complete, consistent manifest; if it is not, that is an
  // integrity error and never a plain value, because set() does not store such text plainly.
  enum Want { NotManifest, Valid, Integrity };
  struct Case {
    const char* label;
    std::string text;
    Want want;
  } cases[] = {
      {"empty", "", NotManifest},
      {"plain text", "sk-secret", NotManifest},
      {"25-byte prefix", "__KOVRA_VAULT_CHUNKS_V1__", NotManifest},
      {"lower-case prefix", "__kovra_vault_chunks_v1__:{}", NotManifest},
      {"valid object, hex of either case", obj(good), Valid},
      {"white space around", "__KOVRA_VAULT_CHUNKS_V1__: {" + good + "} \n", Valid},
      {"array form", "__KOVRA_VAULT_CHUNKS_V1__:[\"" + gen + "\",2,901,\"" + sha + "\"]", Valid},
      {"members in another order",
       obj("\"sha256\":\"" + sha + "\",\"bytes\":901,\"chunks\":2,\"generation\":\"" + gen + "\""),
       Valid},
      {"largest size",
       obj("\"generation\":\"" + gen + "\",\"chunks\":4661,\"bytes\":4194304,\"sha256\":\"" + sha +
           "\""),
       Valid},
      {"prefix only", "__KOVRA_VAULT_CHUNKS_V1__:", Integrity},
      {"not JSON", "__KOVRA_VAULT_CHUNKS_V1__:{", Integrity},
      {"text after the JSON", obj(good) + "x", Integrity},
      {"1 chunk for 901 bytes",
       obj("\"generation\":\"" + gen + "\",\"chunks\":1,\"bytes\":901,\"sha256\":\"" + sha + "\""),
       Integrity},
      {"3 chunks for 901 bytes",
       obj("\"generation\":\"" + gen + "\",\"chunks\":3,\"bytes\":901,\"sha256\":\"" + sha + "\""),
       Integrity},
      {"zero bytes",
       obj("\"generation\":\"" + gen + "\",\"chunks\":0,\"bytes\":0,\"sha256\":\"" + sha + "\""),
       Integrity},
      {"over 4 MiB",
       obj("\"generation\":\"" + gen + "\",\"chunks\":4662,\"bytes\":4194305,\"sha256\":\"" + sha +
           "\""),
       Integrity},
      {"negative chunks",
       obj("\"generation\":\"" + gen + "\",\"chunks\":-2,\"bytes\":901,\"sha256\":\"" + sha + "\""),
       Integrity},
      {"fractional chunks",
       obj("\"generation\":\"" + gen + "\",\"chunks\":2.0,\"bytes\":901,\"sha256\":\"" + sha +
           "\""),
       Integrity},
      {"chunks as text",
       obj("\"generation\":\"" + gen + "\",\"chunks\":\"2\",\"bytes\":901,\"sha256\":\"" + sha +
           "\""),
       Integrity},
      {"generation of 31 digits",
       obj("\"generation\":\"" + gen.substr(1) + "\",\"chunks\":2,\"bytes\":901,\"sha256\":\"" +
           sha + "\""),
       Integrity},
      {"generation not hex",
       obj("\"generation\":\"" + gen.substr(1) + "g\",\"chunks\":2,\"bytes\":901,\"sha256\":\"" +
           sha + "\""),
       Integrity},
      {"sha256 of 65 digits",
       obj("\"generation\":\"" + gen + "\",\"chunks\":2,\"bytes\":901,\"sha256\":\"" + sha + "0\""),
       Integrity},
      {"missing member", obj("\"generation\":\"" + gen + "\",\"chunks\":2,\"bytes\":901"),
       Integrity},
      {"unknown member", obj(good + ",\"extra\":1"), Integrity},
      {"member given twice", obj(good + ",\"chunks\":2"), Integrity},
      {"array of five", "__KOVRA_VAULT_CHUNKS_V1__:[\"" + gen + "\",2,901,\"" + sha + "\",0]",
       Integrity},
      {"array of three", "__KOVRA_VAULT_CHUNKS_V1__:[\"" + gen + "\",2,901]", Integrity},
      {"a string", "__KOVRA_VAULT_CHUNKS_V1__:\"x\"", Integrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = chunks::manifest(c.text);
    switch (c.want) {
      case NotManifest:
        ASSERT_TRUE(r.ok());
        // Success with nothing inside means "not a manifest", so callers have to check both
        // layers.
        EXPECT_FALSE(r.value().has_value());
        break;
      case Valid:
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_TRUE(r.value().has_value());
        EXPECT_EQ(r.value()->generation, gen);
        EXPECT_EQ(r.value()->sha256, sha);
        break;
      case Integrity:
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), chunks::integrity_error());
        break;
    }
  }
}

TEST(VaultChunks, DamagedSeriesIsAnIntegrityError) {
  // The middle chunk is full and the last one short, so damage can be placed in either kind.
  const std::string value = repeat("0123456789", 200);  // 2000 bytes: 900, 900, 200
  struct Case {
    const char* label;
    // Runs after a correct series was planted and changes one thing, so the refusal can be traced
    // to it.
    std::function<void(MemoryStore&, const chunks::Manifest&)> damage;
    bool reads;  // still reads back as the value
  } cases[] = {
      {"untouched", [](MemoryStore&, const chunks::Manifest&) {}, true},
      {"extra chunk beyond the count is ignored",
       [](MemoryStore& s, const chunks::Manifest& m) {
         // Valid indexes are 0 to 2. An item at index 3 is not read, because the count comes from
         // the manifest and not from a search of the store.
         s.items[chunks::chunk_name("entry", m.generation, 3)] = "eHl6";
       },
       true},
      {"missing middle chunk",
       [](MemoryStore& s, const chunks::Manifest& m) {
         s.items.erase(chunks::chunk_name("entry", m.generation, 1));
       },
       false},
      {"short chunk",
       [&](MemoryStore& s, const chunks::Manifest& m) {
         // Correct base64, but 899 bytes: a chunk before the last must hold exactly 900.
         s.items[chunks::chunk_name("entry", m.generation, 0)] =
             kovra_core::encoding::base64_encode(value.substr(0, 899));
       },
       false},
      {"last chunk too long",
       [&](MemoryStore& s, const chunks::Manifest& m) {
         // 201 bytes where 2000 - 1800 = 200 are due; the length of the last chunk follows from
         // the total in the manifest.
         s.items[chunks::chunk_name("entry", m.generation, 2)] =
             kovra_core::encoding::base64_encode(value.substr(1800) + "0");
       },
       false},
      {"chunk item over 1200 characters",
       [](MemoryStore& s, const chunks::Manifest& m) {
         // A full chunk is already 1200 characters long, so four more exceed the limit for an
         // item.
         s.items[chunks::chunk_name("entry", m.generation, 0)] += "AAAA";
       },
       false},
      {"chunk not canonical base64",
       [](MemoryStore& s, const chunks::Manifest& m) {
         std::string& item = s.items[chunks::chunk_name("entry", m.generation, 2)];
         // 200 bytes encode with one padding character at the end. Without it some decoders would
         // still accept the text, but here the padding is required.
         item.pop_back();
       },
       false},
      {"other bytes of the right length",
       [&](MemoryStore& s, const chunks::Manifest& m) {
         // Length and encoding are right, so the digest over the joined value is what catches this
         // one.
         s.items[chunks::chunk_name("entry", m.generation, 1)] =
             kovra_core::encoding::base64_encode(std::string(900, 'z'));
       },
       false},
      {"digest in upper case",
       [](MemoryStore& s, const chunks::Manifest& m) {
         // The manifest by itself would pass, since its reader allows capitals. get() compares
         // with a lower-case digest, so the series is refused at that later step.
         chunks::Manifest upper = m;
         for (char& c : upper.sha256)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         s.items["entry"] = chunks::manifest_text(upper);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStore store;
    const chunks::Manifest m = plant(store, "entry", value);
    c.damage(store, m);
    const auto r = chunks::get(store, "entry");
    if (c.reads) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value()->view(), value);
    } else {
      expect_integrity(r);
    }
  }
}

TEST(VaultChunks, JoinedBytesMustBeUtf8) {
  // 1000 bytes whose digest matches but which split a character at the end.
  MemoryStore store;
  // 0xE4 opens a three-byte character that never ends. Text can be judged only after joining,
  // because slices may cut through a character. plant() is needed, as set() refuses such bytes.
  plant(store, "entry", repeat("a", 999) + "\xE4");
  expect_integrity(chunks::get(store, "entry"));
}

TEST(VaultChunks, StoreFailuresPassUnchanged) {
  MemoryStore store;
  plant(store, "entry", repeat("a", 1000));
  // 1000 bytes make two chunks; the fault hits the second, after the manifest and the first chunk
  // were read.
  const std::string chunk1 =
      chunks::chunk_name("entry", stored_manifest(store, "entry").generation, 1);
  store.fault = [&](MemoryStore::Op op, std::string_view name) {
    return op == MemoryStore::Op::Get && name == chunk1 ? fail_with("bus gone") : std::nullopt;
  };
  const auto r = chunks::get(store, "entry");
  ASSERT_FALSE(r.ok());
  // The store's own error must come through. Reporting it as an integrity error would ask the user
  // to configure again when the data may be fine.
  EXPECT_EQ(r.error(), KovraError(ErrorCode::Io, "bus gone"));
}

TEST(VaultChunks, OldSeriesIsDeletedOnlyAfterTheNewValueIsInPlace) {
  struct Case {
    const char* label;
    std::string next;
  } cases[] = {{"chunked replaced by plain", "short"},
               {"chunked replaced by chunked", repeat("b", 2000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStore store;
    // 1801 bytes give chunks of 900, 900 and 1, so three old chunks have to go.
    ASSERT_TRUE(chunks::set(store, "entry", repeat("a", 1801)).ok());
    const chunks::Manifest old = stored_manifest(store, "entry");
    store.log.clear();
    ASSERT_TRUE(chunks::set(store, "entry", c.next).ok());
    EXPECT_EQ(read_back(store, "entry"), c.next);

    // Writing the entry is the moment the value changes. Deleting an old chunk earlier would leave
    // the current manifest pointing at missing data if the write then failed.
    const int commit = store.position("set entry");
    ASSERT_GE(commit, 0);
    for (std::uint64_t i = 0; i < old.chunks; ++i) {
      const int removed =
          store.position("remove " + chunks::chunk_name("entry", old.generation, i));
      EXPECT_GT(removed, commit) << "old chunk " << i;
    }
    for (const auto& name : store.names_with(chunk_prefix("entry"))) {
      // No chunk of the old generation may remain, whatever its index.
      EXPECT_EQ(name.find(old.generation), std::string::npos) << name;
    }
    // 2000 bytes take three chunks and a manifest, 4 items in all; a plain value takes 1.
    EXPECT_EQ(store.items.size(), c.next.size() > 1200 ? 4u : 1u);
  }
}

TEST(VaultChunks, FailedWritesKeepThePreviousValue) {
  const std::string previous_long = repeat("p", 1500);
  const std::string next_long = repeat("n", 2000);  // three chunks
  // What the store must hold after the failed set(): exactly what it held before; the old value
  // plus the new chunks nobody points to; or the new value, although an error was returned.
  enum Outcome { Refused, RefusedKeepingNewSeries, NewValueLanded };
  struct Case {
    const char* label;
    std::string previous;
    std::string next;
    // Called with the operation and item name; a returned fault replaces the normal answer.
    std::function<std::optional<MemoryStore::Fault>(MemoryStore::Op, std::string_view)> fault;
    // Changes a value on its way into the store while the write still reports success.
    std::function<std::string(std::string_view, std::string_view)> garble;
    Outcome outcome;
  };
  // Compares the index at the end of the name, not the generation. That is enough here because the
  // fault is installed after the previous value was stored, so chunk writes from then on belong to
  // the new series.
  const auto is_new_chunk = [](std::string_view name, std::string_view index) {
    return name.starts_with(chunks::kChunkPrefix) &&
           name.ends_with(std::string("_") + std::string(index));
  };
  const Case cases[] = {
      {"third chunk write fails", previous_long, next_long,
       [&](MemoryStore::Op op, std::string_view name) {
         // Two new chunks are already stored at this point and have to be deleted again for the
         // items to match the state before.
         return op == MemoryStore::Op::Set && is_new_chunk(name, "2") ? fail_with("disk")
                                                                      : std::nullopt;
       },
       nullptr, Refused},
      {"first chunk write fails over a plain value", "plain", next_long,
       [&](MemoryStore::Op op, std::string_view name) {
         return op == MemoryStore::Op::Set && is_new_chunk(name, "0") ? fail_with("disk")
                                                                      : std::nullopt;
       },
       nullptr, Refused},
      {"a chunk is garbled on the way in (verification fails)", previous_long, next_long, nullptr,
       [&](std::string_view name, std::string_view value) {
         // Cutting four base64 characters loses three bytes. The write itself reports success, so
         // the damage is found by reading the new chunks back before the entry is changed.
         return is_new_chunk(name, "1") ? std::string(value.substr(4)) : std::string(value);
       },
       Refused},
      {"manifest write fails and nothing landed", previous_long, next_long,
       [](MemoryStore::Op op, std::string_view name) {
         // After the error the entry can still be read and shows the old manifest. This proves
         // that the new one did not land, so its three chunks may be deleted.
         return op == MemoryStore::Op::Set && name == "entry" ? fail_with("disk") : std::nullopt;
       },
       nullptr, Refused},
      // When the entry cannot be read after the failed write, nobody knows
      // whether the manifest landed: the new series must stay, or a manifest
      // that did land would point at deleted chunks.
      {"manifest landed but cannot be read back", previous_long, next_long,
       [wrote = std::make_shared<bool>(false)](
           MemoryStore::Op op, std::string_view name) -> std::optional<MemoryStore::Fault> {
         // The flag sits behind a shared pointer because copying a std::function copies the
         // lambda; the copy in the store and the one in the table then still use the same flag.
         if (op == MemoryStore::Op::Set && name == "entry") {
           *wrote = true;
           return fail_with("disk", true);
         }
         // Reads of the entry fail only after the write was tried, so the reads that come earlier
         // still work.
         if (op == MemoryStore::Op::Get && name == "entry" && *wrote) return fail_with("gone");
         return std::nullopt;
       },
       nullptr, NewValueLanded},
      {"manifest did not land and cannot be read back", previous_long, next_long,
       [wrote = std::make_shared<bool>(false)](
           MemoryStore::Op op, std::string_view name) -> std::optional<MemoryStore::Fault> {
         if (op == MemoryStore::Op::Set && name == "entry") {
           *wrote = true;
           // The same sequence as the case before, except that nothing was stored. set() cannot
           // tell the two apart and has to keep the new chunks in both.
           return fail_with("disk");
         }
         if (op == MemoryStore::Op::Get && name == "entry" && *wrote) return fail_with("gone");
         return std::nullopt;
       },
       nullptr, RefusedKeepingNewSeries},
      {"manifest write reports failure but landed", previous_long, next_long,
       [](MemoryStore::Op op, std::string_view name) {
         // The entry can be read here and shows the new manifest, so the new chunks are in use and
         // stay, although the caller gets the error.
         return op == MemoryStore::Op::Set && name == "entry" ? fail_with("disk", true)
                                                              : std::nullopt;
       },
       nullptr, NewValueLanded},
      {"plain write fails over a chunked value", previous_long, "short",
       [](MemoryStore::Op op, std::string_view name) {
         return op == MemoryStore::Op::Set && name == "entry" ? fail_with("disk") : std::nullopt;
       },
       nullptr, Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStore store;
    ASSERT_TRUE(chunks::set(store, "entry", c.previous).ok());
    // Taken before the faults are installed; for a refused write the whole map must match it
    // again, not just the value.
    const auto before = store.items;
    store.fault = c.fault;
    store.garble = c.garble;
    const auto r = chunks::set(store, "entry", c.next);
    // Both hooks are removed before the checks, or the reads below would run into the same faults.
    store.fault = nullptr;
    store.garble = nullptr;
    ASSERT_FALSE(r.ok());
    if (c.garble) {
      EXPECT_EQ(r.error(), chunks::integrity_error());
    } else {
      // The caller gets the error of the write, also in the two cases where the later read fails
      // with "gone".
      EXPECT_EQ(r.error(), KovraError(ErrorCode::Io, "disk"));
    }
    if (c.outcome == Refused) {
      EXPECT_EQ(store.items, before) << "new chunks are deleted, the old value is untouched";
      EXPECT_EQ(read_back(store, "entry"), c.previous);
    } else if (c.outcome == RefusedKeepingNewSeries) {
      EXPECT_EQ(read_back(store, "entry"), c.previous);
      // 1500 bytes left two old chunks and 2000 bytes brought three new ones.
      EXPECT_EQ(store.names_with(chunk_prefix("entry")).size(), 2u + 3u);
    } else {
      // The new manifest is current; its chunks stay, and so do the old ones
      // (nothing can tell whether the caller will retry).
      EXPECT_EQ(read_back(store, "entry"), c.next);
      for (const auto& [name, value] : before) {
        EXPECT_EQ(store.items.count(name), 1u) << name;
      }
    }
  }
}

TEST(VaultChunks, DeleteRemovesManifestFirstThenChunks) {
  MemoryStore store;
  ASSERT_TRUE(chunks::set(store, "entry", repeat("a", 2000)).ok());
  ASSERT_TRUE(chunks::set(store, "other", "kept").ok());
  const chunks::Manifest m = stored_manifest(store, "entry");
  store.log.clear();
  // The manifest goes first, so an interrupted delete can leave unused chunks but not an entry
  // whose chunks are missing.
  ASSERT_TRUE(chunks::remove(store, "entry").ok());
  EXPECT_EQ(store.items, (std::map<std::string, std::string>{{"other", "kept"}}));
  const int manifest_gone = store.position("remove entry");
  for (std::uint64_t i = 0; i < m.chunks; ++i) {
    EXPECT_GT(store.position("remove " + chunks::chunk_name("entry", m.generation, i)),
              manifest_gone);
  }
  // Deleting an entry that does not exist counts as success, so callers need not look first.
  EXPECT_TRUE(chunks::remove(store, "never-was").ok());

  // A failed delete of the manifest item deletes no chunk.
  ASSERT_TRUE(chunks::set(store, "entry", repeat("a", 2000)).ok());
  const auto before = store.items;
  // If the entry stays, its chunks must stay too; otherwise a failed delete would destroy the
  // value it reports as still there.
  store.fault = [](MemoryStore::Op op, std::string_view name) {
    return op == MemoryStore::Op::Remove && name == "entry" ? fail_with("locked") : std::nullopt;
  };
  EXPECT_FALSE(chunks::remove(store, "entry").ok());
  EXPECT_EQ(store.items, before);
}

// An entry that cannot be read (a damaged manifest, an item that is not
// text) can still be replaced and deleted, so that reconfiguring, as the
// integrity message asks, is possible. A series the item may have pointed at
// cannot be named with certainty and is left alone.
TEST(VaultChunks, UnreadableEntriesCanBeReplacedAndDeleted) {
  // Two ways for an entry to be unreadable, each with its own error from get(): a prefix followed
  // by a broken manifest, and bytes that are not UTF-8.
  struct Damage {
    const char* label;
    std::string item;
    KovraError error;
  } damages[] = {
      {"damaged manifest", "__KOVRA_VAULT_CHUNKS_V1__:{\"generation\":\"broken\"}",
       chunks::integrity_error()},
      {"item not text", "sk-\xFF\xFE", chunks::not_utf8_error()},
  };
  struct Case {
    const char* label;
    std::function<kovra_core::Result<void>(MemoryStore&)> act;
    // What a later read finds; nullopt stands for a deleted entry.
    std::optional<std::string> after;
  } cases[] = {
      {"set plain", [](MemoryStore& s) { return chunks::set(s, "entry", "fresh"); }, "fresh"},
      {"set chunked", [](MemoryStore& s) { return chunks::set(s, "entry", repeat("c", 1300)); },
       repeat("c", 1300)},
      {"delete", [](MemoryStore& s) { return chunks::remove(s, "entry"); }, std::nullopt},
  };
  for (const Damage& d : damages) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.label) + ", " + c.label);
      MemoryStore store;
      plant(store, "entry", repeat("a", 1000));
      // Only the entry item is overwritten. The two chunks planted before stay in the store, now
      // without a manifest that names them.
      store.items["entry"] = d.item;
      const auto orphans = store.names_with(chunk_prefix("entry"));
      const auto r = chunks::get(store, "entry");
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), d.error);
      ASSERT_TRUE(c.act(store).ok());
      EXPECT_EQ(read_back(store, "entry"), c.after);
      // The replaced or deleted entry leaves these chunks behind: without a readable manifest
      // their generation is not known for certain.
      for (const auto& name : orphans) EXPECT_EQ(store.items.count(name), 1u) << name;
    }
  }
}

TEST(VaultChunks, RefusesBytesThatAreNotText) {
  MemoryStore store;
  // The check comes before anything is written, so the store stays empty. Invalid text stored
  // plainly would make get() fail later instead.
  const auto r = chunks::set(store, "entry", "ab\xFF");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), KovraError(ErrorCode::VaultUnavailable, "Data is not UTF-8 encoded"));
  EXPECT_TRUE(store.items.empty());
}
