// The support report: a snapshot of the application for support as pretty
// JSON text, and its export to a file the user picks.
//
// Secrets stay out in layers: the settings appear as an allow-listed
// projection, never whole; every text of the report is then scrubbed (user
// info and query values of URLs, values under secret-sounding names), every
// secret the application holds at that moment is replaced by value (also in
// its base64 and URL-encoded forms), then each text passes through the
// redactor before the report is serialised, and the finished text once more.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "core/error.h"
#include "core/formats/json.h"
#include "core/rfc3339.h"

namespace kovra_app::diagnostics {

inline constexpr std::string_view kConfigurationContentsNotice =
    "已省略原始配置内容，以免导出第三方扩展中的凭据；请参考结构化诊断字段。";

struct SupportReportSources {
  // The agents page's view in its JSON form. Unset or failing: null.
  std::function<kovra_core::Result<kovra_core::json::Json>()> agents_view;
  // The running Codex processes. Unset: none.
  std::function<std::vector<std::string>()> codex_processes;
  // Secrets held outside the secure-store entries the report knows (remote
  // storage credentials and the like), replaced like those.
  std::function<std::vector<std::string>()> extra_secrets;
  // Unset: the system clock.
  std::function<kovra_core::rfc3339::TimePoint()> now;
};

// The operating system and processor the application was built for.
std::string_view build_os();
std::string_view build_arch();

// The settings fields a report shows, without handles, masked keys or
// account identities.
kovra_core::json::Json settings_projection(const kovra_core::settings::Settings& s);

// `value` with every string (and object key) scrubbed: URL user info
// removed, query values replaced, values under secret-sounding names and
// every occurrence of a secret (raw, base64, URL-encoded) replaced by
// "[REDACTED]", then what the redactor finds in the text.
kovra_core::json::Json scrub(kovra_core::json::Json value, const std::vector<std::string>& secrets);

// Every secret the application holds now: the secure-store entries it knows
// by name (and the texts inside those that hold JSON) and the revealed
// personal keys in memory.
std::vector<std::string> held_secrets(state::App& app);

kovra_core::Result<std::string> support_report(state::App& app, const SupportReportSources& sources = {});

// The save dialog as the export asks for it, and its answer.
struct SaveDialogRequest {
  std::string title;
  std::string file_name;
  std::string filter_name;
  std::vector<std::string> extensions;
};
struct SaveDialogAnswer {
  enum class Kind { Chosen, Cancelled, Closed };
  Kind kind = Kind::Closed;
  // A path, or a URL ("file:///…").
  std::string location;
};
using SaveDialog = std::function<SaveDialogAnswer(const SaveDialogRequest&)>;

SaveDialogRequest export_dialog_request();

// The local path of a dialog answer: a path as it is, a file URL without a
// host or with "localhost"; anything else IO "无法使用所选保存位置".
kovra_core::Result<std::filesystem::path> chosen_path(std::string_view location);

// Writes `text` to `location` privately (0600), replacing a regular file;
// CONFIG_AMBIGUOUS "保存目标不是普通文件" for anything else already there.
kovra_core::Result<std::string> save_report(std::string_view location, std::string_view text);

// The report saved where the user chose: the path written, or nullopt when
// the dialog was cancelled.
kovra_core::Result<std::optional<std::string>> export_support_report(
    state::App& app, const SaveDialog& dialog, const SupportReportSources& sources = {});

}  // namespace kovra_app::diagnostics
