// The provider migration's journal (`meta.json`) as the restore reads it:
// reading never crashes; a journal it accepts is written again and reads
// back equal, with the same text; the cell rule set decides every stored
// cell, and the SQL condition is built only from a cell it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "migrate/persistence.h"

namespace persistence = kovra_migrate::transaction::persistence;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = persistence::parse_journal(text);
  if (!read.ok()) return 0;
  auto written = persistence::journal_text(*read);
  if (written.ok()) {
    auto again = persistence::parse_journal(*written);
    if (!again.ok() || !(*again == *read)) std::abort();
    if (*persistence::journal_text(*again) != *written) std::abort();
  }
  for (const auto& cell : read->plan.cells) {
    const bool valid = persistence::valid_cell(cell).ok();
    auto where = persistence::where_cell(cell);
    if (where.ok() != valid) std::abort();
    if (where.ok() && where->find(';') != std::string::npos) std::abort();
  }
  return 0;
}
