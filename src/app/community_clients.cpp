#include "app/community_clients.h"

#include <array>
#include <utility>

#include "agents/additional_clients/ccs_group_a.h"
#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/codebuddy_restore.h"
#include "agents/additional_clients/community_catalog.h"

namespace kovra_app::community_clients {

namespace group_a = kovra_agents::additional_clients::ccs_group_a;
namespace group_c = kovra_agents::additional_clients::ccs_group_c;
namespace codebuddy = kovra_agents::additional_clients::codebuddy_restore;
namespace catalog = kovra_agents::additional_clients::community_catalog;

namespace {

enum class Writer { None, Catalogue, GroupA, Zcode, CopilotCodebuddy, Dsh };

// Every community client and the writer that serves it; clients() and
// supports() read this table alone, so a client added here is listed too.
constexpr std::pair<std::string_view, Writer> kCommunityWriters[] = {
    {"pi", Writer::Catalogue},       {"omp", Writer::Catalogue},
    {"hermes", Writer::Catalogue},   {"openclaw", Writer::Catalogue},
    {"kimi", Writer::GroupA},        {"mcode", Writer::GroupA},
    {"qoder", Writer::GroupA},       {"qoder_cn", Writer::GroupA},
    {"grokbuild", Writer::GroupA},   {"zcode", Writer::Zcode},
    {"copilot", Writer::CopilotCodebuddy}, {"codebuddy", Writer::CopilotCodebuddy},
    {"dsh", Writer::Dsh},
};

constexpr std::array<std::string_view, std::size(kCommunityWriters)> kCommunityIds = [] {
  std::array<std::string_view, std::size(kCommunityWriters)> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCommunityWriters[i].first;
  return out;
}();

Writer writer(std::string_view client) {
  for (const auto& [id, w] : kCommunityWriters) {
    if (client == id) return w;
  }
  return Writer::None;
}

kovra_core::KovraError unsupported() { return group_c::failure("不支持此客户端。"); }

}  // namespace

bool supports(std::string_view client) { return writer(client) != Writer::None; }

std::span<const std::string_view> clients() { return kCommunityIds; }

Result<std::string> path(std::string_view client) {
  switch (writer(client)) {
    case Writer::Catalogue:
      return catalog::path(client);
    case Writer::GroupA:
      return group_a::path(client);
    case Writer::Zcode:
    case Writer::CopilotCodebuddy:
      return group_c::path(client);
    default:
      return unsupported();
  }
}

Result<std::string> plan(std::string_view client, const Text& current, std::string_view base_url,
                         std::string_view api_key, std::string_view model, std::string_view protocol,
                         bool replace_existing, std::optional<std::int64_t> context_size) {
  switch (writer(client)) {
    case Writer::Catalogue:
      return catalog::plan(client, current, base_url, api_key, model, protocol, replace_existing);
    case Writer::GroupA:
      return group_a::plan_with_context(client, current, base_url, api_key, model, protocol, replace_existing,
                                        context_size);
    case Writer::Zcode:
      return group_c::plan_zcode(current, base_url, api_key, model, protocol, replace_existing);
    case Writer::CopilotCodebuddy:
      return group_c::plan(client, current, base_url, api_key, model, protocol, replace_existing);
    default:
      return unsupported();
  }
}

Result<Text> restore(std::string_view client, const Text& current, const Text& before, const std::string& written,
                     const std::optional<std::string>& model) {
  switch (writer(client)) {
    case Writer::Catalogue:
      return catalog::restore(client, current, before, written);
    case Writer::GroupA:
      return group_a::restore(client, current, before, written);
    case Writer::Zcode:
      return group_c::restore_zcode(current, before, written);
    case Writer::CopilotCodebuddy:
      if (client == "copilot") return group_c::restore_copilot(current, before, written);
      if (!model) return unsupported();
      return codebuddy::restore(current, before, written, *model);
    default:
      return unsupported();
  }
}

}  // namespace kovra_app::community_clients
