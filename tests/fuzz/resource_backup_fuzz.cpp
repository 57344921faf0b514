// The archive reader and the restore journal reader: no crash, and what they
// accept is written back to text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/resource_backup/resource_backup.h"
#include "app/resource_backup/transaction.h"

namespace rb = kovra_app::resource_backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto archive = rb::read_archive(text); archive.ok()) {
    auto written = rb::write_archive(*archive);
    if (written.ok()) {
      auto again = rb::read_archive(written->view());
      if (!again.ok()) std::abort();
      if (rb::write_archive(*again)->view() != written->view()) std::abort();
    }
  }
  if (auto journal = rb::transaction::parse(text); journal.ok()) {
    auto written = rb::transaction::write(*journal);
    if (!written.ok()) return 0;
    auto again = rb::transaction::parse(*written);
    if (!again.ok() || *rb::transaction::write(*again) != *written) std::abort();
  }
  (void)rb::open(text, "fuzzing passphrase");
  return 0;
}
