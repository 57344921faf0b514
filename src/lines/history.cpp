/*
 * Keeps past probe runs in a JSON file, adding one finished run at a time. record_run loads the
 * whole history, appends each summary with its line's samples, and saves once, all under one
 * mutex. Two limits apply: record trims each list by count, and bounded_text trims a copy by file
 * size just before writing.
 */
#include "lines/history.h"

#include <mutex>

#include "core/atomic.h"
#include "core/digest.h"
#include "core/paths.h"

namespace kovra_lines::history {

using kovra_core::KovraError;
using kovra_core::Result;
namespace json = kovra_core::json;
using protocol::Json;
using protocol::LineProbeSummary;
using protocol::SyntheticProbeSample;

namespace {

// Taken by record_run alone. load and save do not lock, so a separate load, change and save could
// lose a run recorded in between.
std::mutex& history_mutex() {
  static std::mutex m;
  return m;
}

Result<LineProbeHistory> parse(std::string_view text) {
  Result<json::Doc> doc = json::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  json::Node root = doc->root();
  if (!root->is_object()) return json::invalid_type(root.value(), "struct LineProbeHistory");
  json::RecordReader r(root, "LineProbeHistory");
  LineProbeHistory h;
  // A missing key gives an empty map, so "{}" loads as an empty history.
  r.optional_or("summaries", h.summaries,
                std::map<std::string, std::vector<LineProbeSummary>>{});
  r.optional_or("samples", h.samples, std::map<std::string, std::vector<SyntheticProbeSample>>{});
  return r.finish(std::move(h));
}

Json to_json(const LineProbeHistory& h) {
  Json summaries = Json::object();
  for (const auto& [key, list] : h.summaries) {
    Json arr = Json::array();
    for (const auto& s : list) arr.push_back(json::write(s));
    summaries[key] = std::move(arr);
  }
  Json samples = Json::object();
  for (const auto& [key, list] : h.samples) {
    Json arr = Json::array();
    for (const auto& s : list) arr.push_back(json::write(s));
    samples[key] = std::move(arr);
  }
  return json::object({{"summaries", std::move(summaries)}, {"samples", std::move(samples)}});
}

// The origin whose newest sample is the oldest among the non-empty lists.
std::string* stalest_sample_key(LineProbeHistory& h, std::string& holder) {
  const std::vector<SyntheticProbeSample>* best = nullptr;
  protocol::UtcTime best_age;
  for (const auto& [key, list] : h.samples) {
    if (list.empty()) continue;
    // Scans the whole list, so samples need not be in time order. A list with samples from 08:00
    // and 10:00 counts as 10:00 and outlives one whose newest is 09:00.
    protocol::UtcTime newest = list.front().observed_at;
    for (const auto& s : list) newest = std::max(newest, s.observed_at);
    if (best == nullptr || newest < best_age) {
      best = &list;
      best_age = newest;
      holder = key;
    }
  }
  // The result points into the caller's holder, or is null once every list is empty; on a tie the
  // first key wins.
  return best == nullptr ? nullptr : &holder;
}

}  // namespace

std::filesystem::path history_path() {
  return kovra_core::paths::app_data_dir() / "line-probe-history-v1.json";
}

Result<LineProbeHistory> LineProbeHistory::load() {
  auto bytes = kovra_core::atomic::read_optional(history_path());
  // A read error is passed on, which makes record_run stop before saving over a file it could not
  // read.
  if (!bytes.ok()) return std::move(bytes).error();
  if (!bytes->has_value()) return LineProbeHistory{};
  Result<LineProbeHistory> h = parse(**bytes);
  if (!h.ok()) return LineProbeHistory{};  // damaged: replaced by the next save
  return h;
}

void LineProbeHistory::record(const std::string& summary_key, const std::string& sample_key,
                              LineProbeSummary summary, std::vector<SyntheticProbeSample> run) {
  auto& sums = summaries[summary_key];
  sums.push_back(std::move(summary));
  // New entries go at the back, so trimming the front drops the oldest additions. For samples, 119
  // stored plus 3 new makes 122, and the first 2 go.
  if (sums.size() > kSummariesPerKey) sums.erase(sums.begin(), sums.end() - kSummariesPerKey);
  auto& list = samples[sample_key];
  for (auto& s : run) list.push_back(std::move(s));
  if (list.size() > kSamplesPerKey) list.erase(list.begin(), list.end() - kSamplesPerKey);
}

Result<std::string> LineProbeHistory::bounded_text() const {
  // Trimming is done on a copy, so the history in memory keeps its entries. Each round removes
  // something and writes the text again to learn its size, so the loop must end.
  LineProbeHistory copy = *this;
  for (;;) {
    Result<std::string> text = json::to_pretty(to_json(copy));
    if (!text.ok()) return std::move(text).error();
    if (text->size() <= kMaxFileBytes) return text;
    bool removed = false;
    // Takes from the first key that still has summaries, so one key is emptied before the next
    // loses any.
    for (auto& [key, list] : copy.summaries) {
      if (!list.empty()) {
        list.erase(list.begin());
        removed = true;
        break;
      }
    }
    if (removed) continue;
    // Samples alone are too large: keep the recent origins rather than
    // writing an empty history.
    std::string holder;
    if (std::string* key = stalest_sample_key(copy, holder)) {
      // The key stays with an empty list, which stalest_sample_key skips in the next round.
      copy.samples[*key].clear();
      continue;
    }
    // Reached when all lists are empty and the remaining keys alone exceed the limit.
    return std::string("{}");
  }
}

Result<void> LineProbeHistory::save() const {
  std::string text = KOVRA_TRY(bounded_text());
  return kovra_core::atomic::write_atomic(history_path(), text, /*private_file=*/true);
}

Result<void> record_run(const protocol::LineProbeSnapshot& snapshot) {
  // Must be taken before the load; otherwise two runs could start from the same file and the later
  // save would drop the other's entries.
  std::lock_guard lock(history_mutex());
  LineProbeHistory h = KOVRA_TRY(LineProbeHistory::load());
  for (const LineProbeSummary& summary : snapshot.summaries) {
    std::vector<SyntheticProbeSample> run;
    for (const SyntheticProbeSample& s : snapshot.samples) {
      if (s.line_id == summary.line_id) run.push_back(s);
    }
    // A line without samples is filed under the digest of its id.
    const std::string sample_key = run.empty() ? kovra_core::digest::sha256_hex(summary.line_id)
                                               : run.front().origin_fingerprint;
    // sample_key holds its own copy of the fingerprint, so moving run away here does not affect
    // it. Lines with the same fingerprint share one sample list.
    h.record(snapshot.scope_fingerprint, sample_key, summary, std::move(run));
  }
  return h.save();
}

}  // namespace kovra_lines::history
