#include "app/sessions/file_index.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kovra_app::sessions {

namespace {

// Entries beyond this many are not stored: the list keeps at most 5,000
// files, and pages of files it never listed stay rare.
constexpr std::size_t kMaxEntries = 20000;

struct Index {
  std::mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const FileSummary>> entries;
};

Index& index() {
  static Index* i = new Index();
  return *i;
}

}  // namespace

std::shared_ptr<const FileSummary> find_summary(const std::filesystem::path& path, const FileKey& key,
                                                const std::string& agent, bool archived) {
  Index& i = index();
  std::lock_guard<std::mutex> hold(i.lock);
  auto it = i.entries.find(path.native());
  if (it == i.entries.end()) return nullptr;
  const FileSummary& s = *it->second;
  if (!(s.key == key) || s.agent != agent || s.archived != archived) return nullptr;
  return it->second;
}

void keep_summary(const std::filesystem::path& path, std::shared_ptr<const FileSummary> summary,
                  std::chrono::system_clock::time_point read_started) {
  if (!kovra_core::settled(summary->key, read_started)) return;
  Index& i = index();
  std::lock_guard<std::mutex> hold(i.lock);
  auto it = i.entries.find(path.native());
  if (it != i.entries.end()) {
    it->second = std::move(summary);
    return;
  }
  if (i.entries.size() >= kMaxEntries) return;
  i.entries.emplace(path.native(), std::move(summary));
}

void prune_summaries(const std::vector<std::filesystem::path>& live) {
  std::unordered_set<std::string> keep;
  keep.reserve(live.size());
  for (const std::filesystem::path& p : live) keep.insert(p.native());
  Index& i = index();
  std::lock_guard<std::mutex> hold(i.lock);
  for (auto it = i.entries.begin(); it != i.entries.end();) {
    if (keep.count(it->first) == 0) it = i.entries.erase(it);
    else ++it;
  }
}

void forget_summaries() {
  Index& i = index();
  std::lock_guard<std::mutex> hold(i.lock);
  i.entries.clear();
}

std::size_t summary_count() {
  Index& i = index();
  std::lock_guard<std::mutex> hold(i.lock);
  return i.entries.size();
}

}  // namespace kovra_app::sessions
