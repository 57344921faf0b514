/*
 * Picks one model id out of a list, or fails with GroupOrModelUnavailable.
 * choose_model_with_aliases works in a fixed order: an explicit request, then the caller's
 * preferences, then the best automatic_model_rank. A request that is not in the list ends in the
 * error and does not fall through to the later steps. choose_model is the same search with no
 * aliases.
 */
#include "app/configuration/model_choice.h"

#include <algorithm>

#include "core/text.h"

namespace kovra_app::configuration {

using kovra_core::ErrorCode;
using kovra_core::KovraError;

namespace {

std::string_view trim(std::string_view s) {
  s = kovra_core::text::trim_start(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::optional<unsigned> automatic_model_rank(std::string_view model, bool claude) {
  const std::string id = kovra_core::text::ascii_lower(model);
  // The words are looked for in the whole id, so a match in the part before a slash excludes the
  // model too. This comes before the family tests because an id such as gpt-4o-audio would
  // otherwise get rank 3.
  for (std::string_view excluded : {"image", "audio", "realtime", "embedding", "tts", "transcribe",
                                    "search", "video", "moderation"}) {
    if (contains(id, excluded)) return std::nullopt;
  }
  // The family is judged by what follows the last slash: relay/gpt-5-codex is tested as
  // gpt-5-codex and gets 0.
  const auto slash = id.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(id) : std::string_view(id).substr(slash + 1);
  if (claude) {
    if (!name.starts_with("claude-")) return std::nullopt;
    if (contains(name, "opus")) return 1u;
    if (contains(name, "sonnet")) return 2u;
    if (contains(name, "haiku")) return 3u;
    return std::nullopt;
  }
  if (name.starts_with("gpt-5") || name.starts_with("gpt-6")) return contains(name, "codex") ? 0u : 1u;
  if (name.starts_with("o3") || name.starts_with("o4")) return 2u;
  if (name.starts_with("gpt-4.1") || name.starts_with("gpt-4o")) return 3u;
  return std::nullopt;
}

kovra_core::Result<std::string> choose_model_with_aliases(
    const std::vector<std::string>& models, const std::optional<std::string>& requested,
    const std::vector<std::string>& preferred, bool claude, const std::vector<std::string>& aliases) {
  if (requested) {
    const std::string_view wanted = trim(*requested);
    for (const std::string& m : models) {
      if (m == wanted) return m;
    }
    return KovraError(ErrorCode::GroupOrModelUnavailable,
                      "指定模型不可用于所选密钥。请选择可用模型，或使用自动选择模型。");
  }
  for (const std::string& p : preferred) {
    const std::string_view wanted = trim(p);
    for (const std::string& m : models) {
      if (m != wanted) continue;
      const bool alias = !aliases.empty() && std::find(aliases.begin(), aliases.end(), m) != aliases.end();
      // What counts is that a rank is present, not its number, so rank 0 passes; an alias passes
      // even without a rank.
      if (automatic_model_rank(m, claude) || alias) return m;
    }
  }
  const std::string* best = nullptr;
  unsigned best_rank = 0;
  for (const std::string& m : models) {
    const std::optional<unsigned> rank = automatic_model_rank(m, claude);
    if (!rank) continue;
    // A lower rank wins, and equal ranks go to the id that compares greater: gpt-5 and gpt-5.1
    // both get 1, and gpt-5.1 is taken whatever their order in the list.
    if (best == nullptr || *rank < best_rank || (*rank == best_rank && m > *best)) {
      best = &m;
      best_rank = *rank;
    }
  }
  if (best != nullptr) return *best;
  return KovraError(ErrorCode::GroupOrModelUnavailable,
                    claude ? "所选密钥没有可自动接入 Claude Code 的 Claude 模型，请切换分组或手动选择已确认兼容的模型。"
                           : "所选密钥没有可接入 Codex App 的 Responses 模型，请检查 auto 分组权限或手动选择兼容模型。");
}

kovra_core::Result<std::string> choose_model(const std::vector<std::string>& models,
                                             const std::optional<std::string>& requested,
                                             const std::vector<std::string>& preferred, bool claude) {
  return choose_model_with_aliases(models, requested, preferred, claude, {});
}

}  // namespace kovra_app::configuration
