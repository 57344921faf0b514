// One line's samples condensed into a summary, and the line a run
// recommends. Integer arithmetic only, so that a run gives the same figures
// everywhere. First requests pay for the connection and are reported apart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lines/protocol.h"

namespace kovra_lines::statistics {

protocol::LineProbeSummary summarize(const std::string& line_id, const std::string& evidence_scope,
                                     const std::vector<protocol::SyntheticProbeSample>& samples,
                                     protocol::ProbePhase status);

std::optional<std::string> recommend(const std::vector<protocol::LineProbeSummary>& summaries);

}  // namespace kovra_lines::statistics
