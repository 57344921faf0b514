// Past synthetic runs on disk ("line-probe-history-v1.json" in the
// application data directory): the newest 10 summaries per scope and the
// newest 120 samples per line origin, the whole file held to 2 MiB.
//
// Load, record and save of one finished run happen under one process-wide
// lock (record_run), so that two runs finishing together both keep theirs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "lines/protocol.h"

namespace kovra_lines::history {

inline constexpr std::size_t kSummariesPerKey = 10;
inline constexpr std::size_t kSamplesPerKey = 120;
inline constexpr std::size_t kMaxFileBytes = 2'097'152;

std::filesystem::path history_path();

class LineProbeHistory {
 public:
  std::map<std::string, std::vector<protocol::LineProbeSummary>> summaries;
  std::map<std::string, std::vector<protocol::SyntheticProbeSample>> samples;

  // A missing or unreadable file gives an empty history; only read errors
  // other than absence fail.
  static kovra_core::Result<LineProbeHistory> load();
  void record(const std::string& summary_key, const std::string& sample_key,
              protocol::LineProbeSummary summary, std::vector<protocol::SyntheticProbeSample> samples);
  kovra_core::Result<void> save() const;

  // The indented text that save() writes, after trimming to the size limit:
  // summaries go first, oldest first in key order; then, when samples alone
  // are too large, the sample lists of the origins whose newest sample is
  // oldest are emptied, one origin at a time.
  kovra_core::Result<std::string> bounded_text() const;
};

// Load, record every summary of the finished run with its line's samples,
// and save, all under the history's process-wide lock.
kovra_core::Result<void> record_run(const protocol::LineProbeSnapshot& snapshot);

}  // namespace kovra_lines::history
