// Outside readers that re-read the texts our editors write: Python's tomllib
// for TOML, npm json5 for JSON with comments, npm yaml (YAML 1.2) and
// python3-yaml (YAML 1.1: use it on texts we emitted) for YAML. Each gives
// the document as JSON, or nullopt when the reader refuses it.
#pragma once

#include <optional>
#include <string>

#include "core/formats/json.h"

namespace kovra_test {

std::optional<kovra_core::json::Json> tomllib(const std::string& text);
std::optional<kovra_core::json::Json> json5_read(const std::string& text);
std::optional<kovra_core::json::Json> yaml_npm(const std::string& text);
std::optional<kovra_core::json::Json> pyyaml(const std::string& text);

}  // namespace kovra_test
