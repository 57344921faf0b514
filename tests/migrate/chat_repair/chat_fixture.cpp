/*
 * Builds session records as one-line JSON strings, each ending in a newline, and writes them into
 * a temporary Codex home. Home::session joins the given lines, compresses the bytes when asked and
 * stores them under the rollout name for the id. The record builders splice their arguments in
 * without escaping, so quotes, backslashes or line breaks must arrive already escaped for JSON.
 */
#include "chat_fixture.h"

#include <zstd.h>

#include <stdexcept>

#include "support/temp_dir.h"

namespace chat_fixture {

// `extra_payload` lands inside the payload object behind its last member, so a non-empty value has
// to start with a comma.
std::string meta(const std::string& id, const std::string& extra_payload) {
  return "{\"timestamp\":\"2025-03-01T08:15:02.000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" + id +
         "\",\"cwd\":\"/work\",\"originator\":\"codex_exec\",\"cli_version\":\"0.50.0\",\"model_provider\":\"openai\"" +
         extra_payload + "}}\n";
}

std::string user(const std::string& text) {
  return "{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\",\"content\":[{\"type\":"
         "\"input_text\",\"text\":\"" +
         text + "\"}]}}\n";
}

std::string notification(const std::string& text, std::size_t id_pad, const std::string& extra) {
  return "{\"timestamp\":\"2025-03-01T08:16:00.000Z\",\"type\":\"response_item\",\"payload\":{\"type\":"
         "\"function_call_output\",\"id\":\"" +
         std::string(id_pad, 'x') +
         "\",\"name\":\"send_message_to_thread\",\"namespace\":\"codex_app\",\"output\":\"<codex_delegation>" + text +
         "</codex_delegation>\"" + extra + "}}\n";
}

std::string call(const std::string& call_id, const std::string& name) {
  return "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"" + name +
         "\",\"arguments\":\"{}\",\"call_id\":\"" + call_id + "\"}}\n";
}

std::string output(const std::optional<std::string>& call_id, const std::string& name) {
  std::string s = "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"name\":\"" + name + "\"";
  // No value leaves the member out entirely, while an empty string still writes `"call_id":""`;
  // the two make different records.
  if (call_id) s += ",\"call_id\":\"" + *call_id + "\"";
  return s + ",\"output\":\"ok\"}}\n";
}

std::string event(const std::string& type, const std::string& message) {
  return "{\"type\":\"event_msg\",\"payload\":{\"type\":\"" + type + "\",\"message\":\"" + message + "\"}}\n";
}

std::string zstd(const std::string& bytes) {
  // ZSTD_compressBound gives the worst-case size, so the buffer is large enough even for bytes
  // that don't compress; the string is then cut to the real length.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

// `none_` is declared before `scoped_`, so it exists when `scoped_` receives it and is destroyed
// after it.
Home::Home() : scoped_(none_) {}

std::string Home::session(const std::string& id, const std::vector<std::string>& lines, bool compressed,
                          const std::string& folder) const {
  std::string rel = folder + "/" + kovra_migrate_test::rollout_name(id);
  std::string bytes = join(lines);
  if (compressed) {
    rel += ".zst";
    bytes = zstd(bytes);
  }
  home_.file(rel, bytes);
  return rel;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

}  // namespace chat_fixture
