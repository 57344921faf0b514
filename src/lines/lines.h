// The simple line probe and the line store "lines.json".
//
// probe() asks one line whether this machine reaches its host over TCP and
// whether "/v1/models" answers the user's key with a proper catalogue.
// LinesState is "lines.json": the last 5 results per line and the active line.
//
// Every change of "lines.json" goes through update(): under one process-wide
// lock it reloads the file, applies the change and saves it, so that a probe
// run cannot put back an active line that a switch changed meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/net/http.h"
#include "core/formats/json.h"
#include "core/formats/json_fields.h"
#include "core/store/secret.h"
#include "core/store/settings_records.h"
#include "core/site/site.h"

namespace kovra_lines {

using kovra_core::Result;

inline constexpr std::size_t kLineHistory = 5;
inline constexpr std::chrono::seconds kProbeConnectLimit{5};
inline constexpr std::chrono::seconds kProbeRequestLimit{10};

struct ProbeResult {
  std::string line_id;
  bool ok = false;
  std::optional<std::uint16_t> http_status;
  std::string status;
  std::optional<std::uint64_t> tcp_ms;
  std::optional<std::uint64_t> http_ms;
  std::optional<std::string> error;
  std::string at;

  bool operator==(const ProbeResult&) const = default;
};

struct LineState {
  std::vector<ProbeResult> history;
  std::uint32_t better_rounds = 0;

  bool operator==(const LineState&) const = default;
};

struct LinesState {
  std::map<std::string, LineState> lines;
  std::optional<std::string> active;

  static std::filesystem::path path();
  // An absent or unreadable file gives the empty state; only read errors fail.
  static Result<LinesState> load();
  Result<void> save() const;
  void record(ProbeResult result);

  // Reload, change and save under the store's process-wide lock; the
  // change's own result is handed back. Every writer of "lines.json" uses it.
  static Result<void> update(const std::function<void(LinesState&)>& change);

  bool operator==(const LinesState&) const = default;
};

// The line switch's store change: sets `active` and gives the previous one.
Result<std::optional<std::string>> set_active_line(const std::string& line_id);

// A valid catalogue: an object without "error", whose "data" is a non-empty
// array of objects with a string "id".
bool is_model_catalog(std::string_view body);

// Probes one line; every failure is expressed in the result.
ProbeResult probe(const kovra_core::http::Client& client, const kovra_core::site::LineConfig& line,
                  std::string_view key);

// The body of probe_lines. `resolve` turns the credential into the key (the
// application's probe-credential resolution); `lines` copies the active
// site's lines under its read lock.
struct ProbeLinesContext {
  std::function<Result<kovra_core::SecretString>(const kovra_core::settings::CredentialRef&)>
      resolve;
  std::function<std::vector<kovra_core::site::LineConfig>()> lines;
  kovra_core::http::ClientOptions client_options;  // the product's user agent by default
};
Result<std::vector<ProbeResult>> probe_lines(
    const ProbeLinesContext& context,
    const std::optional<kovra_core::settings::CredentialRef>& credential_ref);

kovra_core::json::Json to_json(const std::vector<ProbeResult>& results);

}  // namespace kovra_lines

KOVRA_TABLE_CODEC(kovra_lines::ProbeResult);
KOVRA_TABLE_CODEC(kovra_lines::LineState);
KOVRA_TABLE_CODEC(kovra_lines::LinesState);
