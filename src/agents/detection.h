// Whether the Codex command-line tool and Claude Code are installed, where
// the executable that would be used lives and which version it reports.
// Candidates are searched in a fixed order and asked for `--version` in a
// controlled environment under a time limit. Detection never fails: every
// problem becomes a warning. Blocks on child processes; run it on the
// blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process.h"
#include "core/error.h"
#include "core/formats/json.h"

namespace kovra_agents {

struct Detection {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::vector<std::string> evidence;
  std::vector<std::string> warnings;

  bool operator==(const Detection&) const = default;
};

// {"installed","path","version","evidence","warnings"}; absent values null.
kovra_core::json::Json to_json(const Detection& d);
kovra_core::json::Json to_json(const std::optional<Detection>& d);

// Each --version run of either tool.
inline constexpr std::chrono::seconds kVersionProbeLimit{10};
// Each `npm config get prefix` run.
inline constexpr std::chrono::seconds kNpmPrefixProbeLimit{2};

// The time each tool's --version and npm probe may take: the limits above
// (Gemini CLI's own is 12 s), at least `floor`. Only test harnesses on a
// loaded machine raise the floor, before any probe runs.
void set_probe_limit_floor(std::chrono::seconds floor);
std::chrono::seconds probe_limit(std::chrono::seconds nominal);

namespace codex {

inline constexpr std::string_view kMinimumVersion = "0.48.0";

Detection detect();
// Every place the Codex executable may live, in search order, each once.
std::vector<std::filesystem::path> candidate_binaries();
// Appends `p` unless a path equal to it component by component is listed.
void push_unique(std::vector<std::filesystem::path>& list, const std::filesystem::path& p);
// Runs `executable` with `arguments` in the controlled probe environment of
// that executable, standard input from the null device.
kovra_core::Result<process::CommandOutput> run_with_timeout(const std::filesystem::path& executable,
                                                            const std::vector<std::string>& arguments,
                                                            std::chrono::seconds limit);
std::optional<std::string> version_of(const std::filesystem::path& executable);
// The last white-space separated piece, from the end, that reads as a
// version once punctuation around it and one leading "v" are stripped.
std::optional<std::string> parse_version_output(std::string_view bytes);
bool version_meets_minimum(std::string_view version);

}  // namespace codex

namespace claude {

Detection detect();
// In search order; duplicates kept.
std::vector<std::filesystem::path> candidate_binaries();
std::optional<std::string> version_of(const std::filesystem::path& executable);
// The first white-space separated piece that reads as a version once every
// leading "v" is removed.
std::optional<std::string> parse_version(std::string_view bytes);

}  // namespace claude

}  // namespace kovra_agents
