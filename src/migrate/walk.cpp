/*
 * Collects session files: walk_files starts the recursive walk_dir at depth 0, and two helpers
 * pick names and order paths. Problems go to the optional failed callback instead of stopping the
 * whole walk.
 */
#include "migrate/walk.h"

#include <algorithm>

namespace kovra_migrate {

namespace fs = std::filesystem;

namespace {

void walk_dir(const fs::path& dir, const std::function<void(const fs::path&)>& file,
              const std::function<void(const fs::path&)>& failed, int depth) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder 257 levels below the root is reported as failed rather than entered, which bounds the
  // recursion.
  if (ec || depth > 256) {
    if (failed) failed(dir);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (failed) failed(dir);
      return;
    }
    const fs::path path = it->path();
    std::error_code sec;
    // symlink_status looks at the link itself, so a link is neither folder nor regular file here
    // and is passed over silently.
    const fs::file_status st = it->symlink_status(sec);
    if (sec) {
      if (failed) failed(path);
      continue;
    }
    if (fs::is_directory(st)) {
      walk_dir(path, file, failed, depth + 1);
    } else if (fs::is_regular_file(st)) {
      file(path);
    }
  }
}

}  // namespace

void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& file,
                const std::function<void(const fs::path&)>& failed) {
  walk_dir(root, file, failed, 0);
}

bool is_jsonl_name(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "jsonl") == 0;
}

void sort_paths(std::vector<fs::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
}

}  // namespace kovra_migrate
