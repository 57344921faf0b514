// A client file of any bytes in place of what a connection wrote, rolled
// back by its record (a settings object, a WorkBuddy row list, a ".env"
// file, chosen by the first byte): nothing crashes; a refusal leaves the
// file as it was; a rollback that goes through leaves no byte of the key the
// connection wrote unless the file held it already, and a second rollback
// leaves the file as the first one did.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/additional_clients/undo.h"
#include "core/atomic.h"

namespace ac = kovra_agents::additional_clients;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "sk-fuzz-relay-key-7c21";

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kovra-rollback-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Kind {
  const char* name;
  const char* original;
  std::string written;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Kind kinds[] = {
      {"settings.json", R"({"theme":"dark","mode":"1p"})",
       std::string(R"({"theme":"dark","mode":"3p","apiKey":")") + kKey + "\"}"},
      {"models.json", R"([{"id":"mine","apiKey":"mine"}])",
       std::string(R"([{"id":"mine","apiKey":"mine"},{"id":"m","apiKey":")") + kKey + "\"}]"},
      {".env", "# mine\nEDITOR=vi\n", std::string("# mine\nEDITOR=vi\nGEMINI_API_KEY=") + kKey + "\n"},
  };
  const Kind& kind = kinds[data[0] % 3];
  const std::string now(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path path = folder() / kind.name;
  check(kovra_core::atomic::write_atomic(path, now, true).ok());
  const ac::ConfigUndo record({ac::UndoFile{path, std::string(kind.original), kind.written}});
  auto first = record.rollback();
  auto after = ac::read(path);
  check(after.ok());
  if (!first.ok()) {
    check(*after == std::optional<std::string>(now));
    return 0;
  }
  const bool had_key = now.find(kKey) != std::string::npos;
  check(had_key || !*after || (*after)->find(kKey) == std::string::npos);
  check(record.rollback().ok());
  auto again = ac::read(path);
  check(again.ok() && *again == *after);
  return 0;
}
