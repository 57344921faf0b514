// The usage writer's log as a start-up reads it: reading never crashes; the
// rows it takes are written again and read back as the same record, and the
// whole records it counted read alone as they did. Read from a file, record
// by record, the log holds the same rows and damage as read at once, read
// in a few times the file's bytes at most. Left by an earlier run, the log
// is folded into the table as a start-up folds it, in the memory its bytes
// need (a size taken from a field of it that did not check fails here, past
// the fuzzers' memory limit): the table then holds each key of its rows
// once, a damaged record's rows counted lost are never more than its bytes
// could hold, and the log is emptied.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/local_proxy/proxy_log.h"
#include "app/local_proxy/usage.h"
#include "app/local_proxy/usage_log.h"

namespace usage = kovra_app::local_proxy::usage;
namespace pending = usage::pending;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    // The fold's warnings of damage, one an input, are not wanted here.
    kovra_app::local_proxy::set_log_sink([](kovra_app::local_proxy::LogLevel, std::string_view) {});
    std::string name = (std::filesystem::temp_directory_path() / "usage-log-fuzz-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = pending::decode(bytes);
  if (read.whole > bytes.size() || read.damaged > bytes.size()) std::abort();
  const auto record = pending::encode(read.rows);
  const auto again = pending::decode(record);
  if (again.whole != record.size() || pending::encode(again.rows) != record) std::abort();
  const auto prefix = pending::decode(bytes.substr(0, read.whole));
  if (prefix.whole != read.whole || pending::encode(prefix.rows) != record) std::abort();

  std::ofstream(folder() / pending::kFileNames[0], std::ios::binary | std::ios::trunc) << bytes;
  std::ofstream(folder() / pending::kFileNames[1], std::ios::binary | std::ios::trunc);
  {
    const auto log = pending::Log::open(folder());
    if (!log) std::abort();
    const auto walk = log->walk(0, true);
    std::size_t rows = 0;
    std::string records;
    for (const auto& place : walk.places) {
      rows += place.rows;
      records += log->read(0, place.at, place.bytes);
    }
    if (rows != read.rows.size() || walk.damaged_bytes() != read.damaged) std::abort();
    if (walk.bytes_read > 4 * bytes.size() + (8u << 20)) std::abort();
    if (pending::encode(pending::decode(records).rows) != record) std::abort();
  }

  for (const char* name : {"usage.sqlite", "usage.sqlite-wal", "usage.sqlite-shm"}) {
    std::error_code ec;
    std::filesystem::remove(folder() / name, ec);
  }
  usage::Writer::Keeping keeping;
  {
    usage::Writer writer(folder());
    writer.settle();
    keeping = writer.keeping();
  }
  std::unordered_set<std::string> keys;
  for (const auto& row : read.rows) keys.insert(row.key);
  const auto summary = usage::summary(folder());
  if (!summary.ok() || summary->requests != std::min(keys.size(), usage::kKeptRows)) std::abort();
  if (keeping.unreadable_rows > bytes.size() / (5 * 4 + 2 + 1) || keeping.log_refused) std::abort();
  if (keeping.lost_rows != keeping.unreadable_rows || pending::left_in(folder())) std::abort();
  return 0;
}
