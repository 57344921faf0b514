// The legacy repair's journal as a restore reads it: reading never crashes;
// a journal it accepts is written pretty and compact, each reads back equal
// with the same scan token of its plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/formats/json.h"
#include "migrate/legacy_repair/persistence.h"

namespace persistence = kovra_migrate::legacy_repair::storage::persistence;
namespace storage = kovra_migrate::legacy_repair::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = persistence::parse(text);
  if (!read.ok()) return 0;
  auto value = persistence::to_json(*read);
  if (!value.ok()) return 0;  // a path that is not UTF-8 cannot be written
  const auto token = storage::token(read->plan);
  if (!token.ok()) std::abort();
  for (const std::string& form : {value->dump(), value->dump(2)}) {
    auto again = persistence::parse(form);
    if (!again.ok() || !(*again == *read)) std::abort();
    if (*storage::token(again->plan) != *token) std::abort();
  }
  return 0;
}
