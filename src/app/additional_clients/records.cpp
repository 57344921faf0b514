#include "app/additional_clients/records.h"

namespace kovra_core::json {
namespace {

using kovra_app::additional_clients::ConfigureRequest;
using kovra_app::additional_clients::ConfigureResult;

const auto& request_fields() {
  static const auto table =
      std::make_tuple(fields::optional("codex_multi_agent", &ConfigureRequest::codex_multi_agent),
                      fields::required("tool", &ConfigureRequest::tool),
                      fields::optional("credential_ref", &ConfigureRequest::credential_ref),
                      fields::optional("model", &ConfigureRequest::model),
                      fields::optional("relay_line_id", &ConfigureRequest::relay_line_id));
  return table;
}

const auto& result_fields() {
  static const auto table =
      std::make_tuple(fields::required("tool", &ConfigureResult::tool),
                      fields::required("model", &ConfigureResult::model),
                      fields::required("relay_base_url", &ConfigureResult::relay_base_url),
                      fields::required("message", &ConfigureResult::message));
  return table;
}

}  // namespace

KOVRA_DEFINE_TABLE_CODEC(ConfigureRequest, "ConfigureRequest", request_fields)
KOVRA_DEFINE_TABLE_CODEC(ConfigureResult, "ConfigureResult", result_fields)

}  // namespace kovra_core::json
