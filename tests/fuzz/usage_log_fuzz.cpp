// The usage writer's log as a start-up reads it: reading never crashes; the
// rows it takes are written again and read back as the same record, and the
// whole records it counted read alone as they did.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/local_proxy/usage_log.h"

namespace pending = kovra_app::local_proxy::usage::pending;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto read = pending::decode(bytes);
  if (read.whole > bytes.size()) std::abort();
  const auto record = pending::encode(read.rows);
  const auto again = pending::decode(record);
  if (again.whole != record.size() || pending::encode(again.rows) != record) std::abort();
  const auto prefix = pending::decode(bytes.substr(0, read.whole));
  if (prefix.whole != read.whole || pending::encode(prefix.rows) != record) std::abort();
  return 0;
}
