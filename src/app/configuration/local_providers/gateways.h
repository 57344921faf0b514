// Provider gateways kept from earlier versions: one name over one provider
// per client. They are listed and deleted whole, never created or changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/configuration/local_providers/local_providers.h"

namespace kovra_app::configuration::local_providers::gateways {

struct ClientConfig {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_format;

  static Result<ClientConfig> from_json(const kovra_core::json::Node& node);
  Json to_json() const;
};

struct SaveGateway {
  std::optional<std::string> id;
  std::optional<std::string> expected_revision;
  std::string name;
  std::optional<std::string> api_key;
  std::map<std::string, ClientConfig> clients;

  static Result<SaveGateway> from_json(const kovra_core::json::Node& node);
};

struct GatewayView {
  std::string id;
  std::string revision;
  std::string name;
  std::map<std::string, ClientConfig> clients;
  std::map<std::string, std::string> profiles;

  Json to_json() const;
};

inline constexpr std::string_view kSaveRefusal =
    "历史统一网关连接字段只读，请在接入配置中新增平台服务商。";

std::vector<GatewayView> list(state::App& app);
Json list_json(const std::vector<GatewayView>& views);
// Removes the gateway and its providers when no client uses them and no
// route lists them; their keys are queued and cleaned up. Takes the
// configuration lock.
Result<void> remove(state::App& app, std::string_view id, std::string_view expected_revision);

}  // namespace kovra_app::configuration::local_providers::gateways
