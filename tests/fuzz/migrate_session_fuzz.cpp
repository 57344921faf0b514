// One line of a Codex session file, as the scan and the recovery read it.
// The scan's first-line reader never fails; what it accepts reads the same
// again from a line written from it. The recovery's routing rewrite, when it
// accepts a line, gives a line that decodes to the line with the provider
// set, leaves every other byte where it was whenever it does not write the
// line anew, and routing the result again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "migrate/json_util.h"
#include "migrate/jsonl.h"
#include "migrate/recover/files.h"

namespace {

namespace files = kovra_migrate::recover::files;
using kovra_core::json::Json;

void check_route(std::string_view line, const Json& value, const char* pointer, const std::string& target) {
  auto routed = files::route_record(line, value, pointer, target);
  if (!routed.ok()) return;
  auto decoded = files::json(*routed);
  if (!decoded.ok()) std::abort();
  Json expected = value;
  expected[Json::json_pointer(pointer)] = target;
  if (!kovra_migrate::json_util::equal(*decoded, expected)) std::abort();
  auto again = files::route_record(*routed, *decoded, pointer, target);
  if (!again.ok() || *again != *routed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto meta = kovra_migrate::jsonl::parse_session_meta(line)) {
    Json payload = Json::object();
    if (meta->id) payload["id"] = *meta->id;
    payload["model_provider"] = meta->model_provider;
    const Json record = {{"type", "session_meta"}, {"payload", payload}};
    auto again = kovra_migrate::jsonl::parse_session_meta(record.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!again || *again != *meta) std::abort();
  }

  auto value = files::json(line);
  if (!value.ok()) return 0;
  if (value->is_object() && value->contains("payload") && (*value)["payload"].is_object()) {
    check_route(line, *value, "/payload/model_provider", "kovra-relay");
    check_route(line, *value, "/payload/model_provider", "p");
  }
  if (value->contains(Json::json_pointer("/payload/thread_settings/model_provider_id"))) {
    check_route(line, *value, "/payload/thread_settings/model_provider_id", "kovra-relay");
  }
  return 0;
}
