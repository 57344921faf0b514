// A client file of any bytes, planned for every community client served
// here: nothing crashes; an accepted plan restored untouched gives back the
// very bytes; restored after an unrelated edit (a line break added at the
// end), it either refuses or no longer holds the system's key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/additional_clients/ccs_group_a.h"
#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/codebuddy_restore.h"

namespace group_a = kovra_agents::additional_clients::ccs_group_a;
namespace group_c = kovra_agents::additional_clients::ccs_group_c;
namespace codebuddy = kovra_agents::additional_clients::codebuddy_restore;
using Text = std::optional<std::string>;

namespace {

// Letters, digits and hyphens need no escaping inside a quoted string, so a plain substring search
// finds the key in a written file.
constexpr const char* kKey = "sk-fuzz-6b1f0e";
constexpr const char* kModel = "fuzz-model";
constexpr const char* kUrl = "https://relay.example.com/v1";

void check(bool ok) {
  // Unlike assert, abort also stops the run in builds that define NDEBUG, and the fuzzer reports
  // it as a crash.
  if (!ok) std::abort();
}

kovra_core::Result<std::string> plan(std::string_view client, const Text& current) {
  if (client == "copilot" || client == "codebuddy") {
    return group_c::plan(client, current, kUrl, kKey, kModel, "openai_chat", false);
  }
  if (client == "zcode") return group_c::plan_zcode(current, kUrl, kKey, kModel, "openai_chat", false);
  // Only grokbuild is planned with the responses protocol; the other clients that get this far use
  // chat.
  const char* protocol = client == "grokbuild" ? "openai_responses" : "openai_chat";
  return group_a::plan_with_context(client, current, kUrl, kKey, kModel, protocol, false, 8192);
}

// The branches must cover the same clients as plan, because a name without its own branch falls
// through to group_a. codebuddy is planned by group_c but restored by its own module, which also
// needs the model name.
kovra_core::Result<Text> restore(std::string_view client, const Text& current, const Text& before,
                                 const std::string& written) {
  if (client == "copilot") return group_c::restore_copilot(current, before, written);
  if (client == "codebuddy") return codebuddy::restore(current, before, written, kModel);
  if (client == "zcode") return group_c::restore_zcode(current, before, written);
  return group_a::restore(client, current, before, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // An input that already contains the key may rightly keep it after a restore, so the last check
  // is skipped for it.
  const bool holds_key = input.find(kKey) != std::string::npos;
  for (std::string_view client : {"kimi", "grokbuild", "qoder", "mcode", "copilot", "codebuddy", "zcode"}) {
    auto written = plan(client, Text(input));
    // A refused plan ends the work for this client only; the rest still see the same input.
    if (!written.ok()) continue;
    check(written->find(kKey) != std::string::npos);
    // An empty input is still a present file here, not a missing one, so the restore must return
    // an empty text and not nullopt.
    auto untouched = restore(client, *written, Text(input), *written);
    check(untouched.ok() && *untouched == Text(input));
    auto edited = restore(client, *written + "\n", Text(input), *written);
    // A refusal passes, and so does a restore that yields no file; only returned text is searched
    // for the key.
    if (edited.ok() && *edited && !holds_key) check(edited->value().find(kKey) == std::string::npos);
  }
  return 0;
}
