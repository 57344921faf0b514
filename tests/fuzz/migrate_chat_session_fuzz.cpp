// Codex session content as the chat-repair diagnosis reads it: one line
// through the record rules and the effective-context record, the whole input
// as zstd through the streaming reader. Nothing crashes; a planned edit keeps
// the line's length and its replacement is one JSON value padded with spaces
// whose duplicate-member check passes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/formats/json.h"
#include "migrate/chat_repair/effective.h"
#include "migrate/chat_repair/scanner.h"
#include "migrate/chat_repair/storage.h"
#include "migrate/chat_repair/unique_keys.h"

namespace {

void zstd_reader(std::string_view bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (bytes.size() > 60000) bytes = bytes.substr(0, 60000);  // within the pipe's buffer
  if (::write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fds[1]);
  auto stream = kovra_migrate::chat_repair::storage::reader(kovra_core::Fd(fds[0]), true);
  if (!stream.ok()) return;
  char buffer[4096];
  std::size_t total = 0;
  for (;;) {
    auto n = (*stream)->read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0) break;
    total += *n;
    if (total > (64u << 20)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cr = kovra_migrate::chat_repair;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zstd_reader(text);
  (void)cr::scanner::unique_keys::Unique::parse(text);
  auto doc = kovra_core::json::parse(text);
  if (!doc.ok()) return 0;
  const auto& v = doc->value();
  (void)cr::effective::Record::from_value(v, 1, size);
  const auto* payload = v.is_object() && v.contains("payload") ? &v["payload"] : nullptr;
  if (payload != nullptr) (void)cr::scanner::missing_id(*payload);
  auto edit = cr::scanner::notification(v, text, 0);
  if (!edit) return 0;
  if (edit->after.size() != text.size() || edit->before != text || edit->end != size) std::abort();
  const std::string body = edit->after.substr(0, edit->after.find_last_not_of(" \r\n") + 1);
  if (!kovra_core::json::parse(edit->after).ok() || !cr::scanner::unique_keys::Unique::parse(body).ok()) std::abort();
  return 0;
}
