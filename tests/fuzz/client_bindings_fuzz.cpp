// The plans and the restore of the multi-provider clients on arbitrary
// files. Input "g" + settings + NUL + .env is Gemini CLI; any other input is
// an OpenCode file. No crash; what a plan accepts is planned again to the
// same text, its managed digest is computed, and the restore with the
// original as baseline gives the original back byte for byte, also after
// OpenCode added its "$schema" line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/additional_clients/gemini.h"
#include "app/configuration/local_providers/binding_store.h"
#include "app/configuration/local_providers/client_entries.h"
#include "core/formats/jsonc.h"

namespace ac = kovra_agents::additional_clients;
namespace clients = kovra_app::configuration::local_providers::clients;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

using Contents = std::vector<std::optional<std::string>>;

void gemini(std::string_view rest) {
  const std::size_t nul = rest.find('\0');
  const std::optional<std::string> settings(std::string(rest.substr(0, nul)));
  const std::optional<std::string> env =
      nul == std::string_view::npos ? std::nullopt : std::optional<std::string>(rest.substr(nul + 1));
  auto planned = ac::gemini_plan(settings, env, "https://relay.test/v1", "sk-fuzz", "gemini-fuzz");
  if (!planned.ok()) return;
  auto again = ac::gemini_plan(planned->settings, planned->env, "https://relay.test/v1", "sk-fuzz",
                               "gemini-fuzz");
  check(again.ok() && again->settings == planned->settings && again->env == planned->env);
  const Contents after = {planned->settings, planned->env};
  check(clients::managed_digest("gemini", after).ok());
  auto restored = clients::restore_contents("gemini", after, {{"s", settings}, {"e", env}});
  check(restored.ok());
  check((*restored)[0] == settings && (*restored)[1] == env);
}

void opencode(std::string_view text) {
  kovra_core::settings::LocalProvider p;
  p.name = "Relay";
  p.base_url = "https://relay.test/v1";
  p.model = "gpt-fuzz";
  p.api_format = "openai_chat";
  const std::optional<std::string> current{std::string(text)};
  auto planned = clients::opencode_plan(current, p, "sk-fuzz", false);
  if (!planned.ok()) return;
  auto again = clients::opencode_plan(*planned, p, "sk-fuzz", true);
  check(again.ok() && *again == *planned);
  const Contents after = {*planned};
  check(clients::managed_digest("opencode", after).ok());
  auto restored = clients::restore_contents("opencode", after, {{"o", current}});
  check(restored.ok() && (*restored)[0] == current);
  // The "$schema" line OpenCode adds when it runs after the switch is not
  // the user's: the restore gives the original back all the same.
  auto doc = kovra_core::jsonc::JsoncDocument::parse(*planned);
  check(doc.ok());
  kovra_core::json::Json value = doc->value();
  if (!value.is_object() || value.contains("$schema")) return;
  value["$schema"] = "https://opencode.ai/config.json";
  if (!doc->apply(std::move(value)).ok()) return;
  auto ran = doc->validated_source();
  if (!ran.ok()) return;
  auto back = clients::restore_contents("opencode", {*ran}, {{"o", current}});
  check(back.ok() && (*back)[0] == current);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with('g')) {
    gemini(input.substr(1));
  } else {
    opencode(input);
  }
  return 0;
}
