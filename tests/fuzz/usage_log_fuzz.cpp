// The usage writer's log as a start-up reads it: reading never crashes; the
// rows it takes are written again and read back as the same record, and the
// whole records it counted read alone as they did. Read from a file, record
// by record, the log holds the same rows and damage as read at once, read
// in a few times the file's bytes at most.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/local_proxy/usage_log.h"

namespace pending = kovra_app::local_proxy::usage::pending;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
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
  return 0;
}
