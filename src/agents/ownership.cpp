#include "agents/ownership.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/atomic.h"
#include "core/formats/toml.h"
#include "core/rfc3339.h"

namespace kovra_agents::ownership {

namespace fs = std::filesystem;
namespace backup = kovra_core::backup;

std::optional<backup::BackupRecord> earlier_original(const fs::path& file) {
  const fs::path copy = backup::pinned_copy_path(file);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(copy, ec))) return std::nullopt;
  auto bytes = kovra_core::atomic::read_optional(copy);
  if (!bytes.ok() || !bytes.value()) return std::nullopt;
  backup::BackupRecord record;
  record.original = file;
  record.backup = copy;
  record.sha256 = backup::sha256_hex(*bytes.value());
  record.created_at = kovra_core::rfc3339::format_local(kovra_core::rfc3339::now());
  record.pinned = true;
  // An empty pinned copy is how a file that did not exist is kept.
  record.original_exists = !bytes.value()->empty();
  return record;
}

bool written_before(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(backup::pinned_copy_path(file), ec)) ||
         !backup::rolling_copies(file).empty();
}

std::optional<std::string> copy_text(const backup::BackupRecord& record) {
  if (!record.original_exists) return std::string();
  auto bytes = kovra_core::atomic::read_optional(record.backup);
  if (!bytes.ok() || !bytes.value()) return std::nullopt;
  return std::move(*bytes.value());
}

std::vector<std::string> written_digests(const manifest::Manifest& m) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : m.files) {
    if (entry.written_sha256) out.push_back(*entry.written_sha256);
  }
  return out;
}

bool written_by_us(std::string_view text, const std::vector<std::string>& digests) {
  if (digests.empty()) return false;
  const std::string digest = backup::sha256_hex(text);
  return std::find(digests.begin(), digests.end(), digest) != digests.end();
}

namespace {

bool word_letter(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '/' || c == '+' ||
         u >= 0x80;
}

}  // namespace

std::size_t find_whole(std::string_view text, std::string_view key, std::size_t from) {
  if (key.empty()) return std::string_view::npos;
  for (std::size_t at = text.find(key, from); at != std::string_view::npos;
       at = text.find(key, at + 1)) {
    const bool starts = at == 0 || !word_letter(text[at - 1]);
    const bool ends = at + key.size() == text.size() || !word_letter(text[at + key.size()]);
    if (starts && ends) return at;
  }
  return std::string_view::npos;
}

std::vector<std::string> keys_of_ours(std::vector<std::string> put,
                                      const std::vector<std::string>& users_texts) {
  std::erase_if(put, [&](const std::string& key) {
    return std::any_of(users_texts.begin(), users_texts.end(), [&](const std::string& t) {
      return find_whole(t, key) != std::string_view::npos;
    });
  });
  return put;
}

std::vector<std::string> bearer_tokens(std::string_view text, const std::vector<std::string>& providers) {
  std::vector<std::string> out;
  if (text.find("experimental_bearer_token") == std::string_view::npos) return out;
  auto doc = kovra_core::toml::Document::parse(std::string(text));
  if (!doc.ok()) return out;
  const kovra_core::toml::Table* tables = doc->root().get_table("model_providers");
  if (tables == nullptr) return out;
  for (const std::string& id : providers) {
    const kovra_core::toml::Table* provider = tables->get_table(id);
    const kovra_core::toml::Item* token = provider ? provider->get("experimental_bearer_token") : nullptr;
    if (token != nullptr && token->as_string() != nullptr) out.push_back(*token->as_string());
  }
  return out;
}

}  // namespace kovra_agents::ownership
