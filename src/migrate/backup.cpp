#include "migrate/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/fd.h"

namespace kovra_migrate::backup {

namespace fs = std::filesystem;
using kovra_core::json::Json;

kovra_core::Result<Meta> Meta::from_json(const kovra_core::json::Node& node) {
  kovra_core::json::RecordReader r(node, "Meta");
  Meta m;
  r.required("format_version", m.format_version);
  r.required("target_provider", m.target_provider);
  r.required("created_at", m.created_at);
  r.optional_or("finished", m.finished, false);
  std::optional<Json> report;
  r.optional("report", report);
  m.report = std::move(report);
  return r.finish(std::move(m));
}

kovra_core::Result<Meta> parse_meta(std::string_view text) {
  kovra_core::json::Doc doc = KOVRA_TRY(kovra_core::json::parse(text));
  if (!doc.value().is_object() && !doc.value().is_array()) {
    return kovra_core::json::invalid_type(doc.value(), "struct Meta");
  }
  return Meta::from_json(doc.root());
}

std::optional<std::string> read_meta(const fs::path& entry) {
  kovra_core::Fd dir(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::nullopt;
  kovra_core::Fd fd(::openat(dir.get(), "meta.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto bytes = kovra_core::read_capped(fd.get(), kMetaCap, static_cast<std::size_t>(st.st_size));
  if (!bytes.ok() || !bytes.value()) return std::nullopt;
  return std::move(*bytes.value());
}

std::vector<std::pair<fs::path, Meta>> list(const fs::path& root) {
  std::vector<std::pair<fs::path, Meta>> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<std::string> text = read_meta(it->path());
    if (!text) continue;
    auto meta = parse_meta(*text);
    if (meta.ok()) out.emplace_back(it->path(), std::move(meta).value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first.compare(b.first) > 0; });
  return out;
}

}  // namespace kovra_migrate::backup
