// The usage database: one row per forwarded request in "usage.sqlite" in the
// proxy's folder, with token counts and an estimated cost, and the totals and
// newest rows the status shows. Every call opens its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_proxy/usage_parser.h"
#include "core/error.h"
#include "core/store/provider_records.h"

namespace kovra_app::local_proxy::usage {

using kovra_core::Result;
using usage_parser::TokenUsage;

// Micro-US-dollars per million tokens.
struct Pricing {
  std::uint64_t input_micro_usd_per_million = 0;
  std::uint64_t output_micro_usd_per_million = 0;
  std::uint64_t cache_read_micro_usd_per_million = 0;
  std::uint64_t cache_write_micro_usd_per_million = 0;

  bool operator==(const Pricing&) const = default;
};

struct UsageRow {
  std::string time;
  std::string client;
  std::string provider;
  std::string model;
  std::uint16_t status = 0;
  std::optional<std::uint32_t> input_tokens, output_tokens, cache_read_tokens, cache_write_tokens;
  std::optional<double> estimated_usd;
  bool complete = false;
  nlohmann::ordered_json to_json() const;
};

struct Summary {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  double estimated_usd = 0;
  std::uint64_t unpriced_requests = 0;
  std::vector<UsageRow> recent;  // newest first, at most 50
  nlohmann::ordered_json to_json() const;
};

// The provider's protocol for pricing: its api_format, else by its agent.
std::string api_format(const kovra_core::settings::LocalProvider& provider);

// Cost in nano-US-dollars; none when it does not fit a signed 64-bit count.
std::optional<std::int64_t> cost_nano_usd(std::string_view format, const TokenUsage& usage,
                                          const Pricing& price);

// The row key: the reply's id scoped by client and provider (unscoped for
// Claude's clients), or a fresh "proxy-" key when there is no id.
std::string row_key(std::string_view client, std::string_view provider_id,
                    const std::optional<TokenUsage>& usage);

Result<void> record(const std::filesystem::path& directory, std::string_view client,
                    const kovra_core::settings::LocalProvider& provider, std::uint16_t status,
                    const std::optional<TokenUsage>& usage, const std::optional<Pricing>& price,
                    bool complete);

Result<Summary> summary(const std::filesystem::path& directory);

}  // namespace kovra_app::local_proxy::usage
