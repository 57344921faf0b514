#include "agents/additional_clients/codebuddy_restore.h"

#include <algorithm>

#include "agents/additional_clients/ccs_group_c.h"
#include "agents/additional_clients/entry_rules.h"
#include "core/encoding.h"
#include "core/formats/jsonc.h"
#include "core/formats/yaml.h"
#include "core/text.h"

namespace kovra_agents::additional_clients::codebuddy_restore {

namespace rules = entry_rules;
using ccs_group_c::Json;
using kovra_core::Result;

namespace {

kovra_core::KovraError changed() { return ccs_group_c::failure("CodeBuddy 模型已变化，已保留现有配置。"); }

// The text without its byte-order marks, "{}" when nothing else is left.
Result<std::string_view> body_of(std::string_view text) {
  if (text.size() > ccs_group_c::kMaxFileBytes || !kovra_core::encoding::is_valid_utf8(text)) return changed();
  std::string_view body = ccs_group_c::skip_boms(text);
  if (kovra_core::text::is_blank(body)) body = "{}";
  return body;
}

Result<Json> read(std::string_view body) {
  auto doc = ccs_group_c::parse_strict(body);
  if (!doc || !doc->is_object()) return changed();
  return std::move(*doc);
}

struct Own {
  std::vector<std::size_t> at;        // positions in "models"
  std::optional<std::size_t> listed;  // strings equal to the model in "availableModels"; none: no list
};

Result<Own> own(const Json& doc, const std::string& model) {
  Own out;
  const Json* models = rules::find(doc, "models");
  if (models != nullptr && !models->is_null()) {
    if (!models->is_array()) return changed();
    out.at = rules::positions(models, "id", model);
    if (out.at.size() > 1) return changed();
  }
  if (const Json* available = rules::find(doc, "availableModels")) {
    if (!available->is_array()) return changed();
    std::size_t n = 0;
    for (const Json& a : *available) n += a.is_string() && a.get_ref<const std::string&>() == model ? 1 : 0;
    if (n > 1) return changed();
    out.listed = n;
  }
  return out;
}

}  // namespace

Result<Text> restore(const Text& current, const Text& before, const std::string& written, const std::string& model) {
  if (!current) return changed();
  if (*current == written) return before;
  if (!ccs_group_c::usable_value(model)) return changed();
  const std::string_view cur_body = KOVRA_TRY(body_of(*current));
  Json cur = KOVRA_TRY(read(cur_body));
  const Json old = KOVRA_TRY(read(KOVRA_TRY(body_of(before ? std::string_view(*before) : "{}"))));
  const Json wrote = KOVRA_TRY(read(KOVRA_TRY(body_of(written))));

  const Own cur_own = KOVRA_TRY(own(cur, model));
  const Own wrote_own = KOVRA_TRY(own(wrote, model));
  const Own old_own = KOVRA_TRY(own(old, model));
  if (cur_own.at.size() != 1 || wrote_own.at.size() != 1 ||
      !kovra_core::yaml::same_value(cur["models"][cur_own.at[0]], wrote["models"][wrote_own.at[0]])) {
    return changed();
  }
  if (cur_own.listed != wrote_own.listed) return changed();

  Json& models = cur["models"];
  const std::size_t at = cur_own.at[0];
  models.erase(models.begin() + static_cast<std::ptrdiff_t>(at));
  if (!old_own.at.empty()) {
    models.insert(models.begin() + static_cast<std::ptrdiff_t>(std::min(at, models.size())), old["models"][old_own.at[0]]);
  }
  if (!old.contains("models") && models.empty()) cur.erase("models");
  if (cur.contains("availableModels") && cur["availableModels"].is_array() && old_own.listed != std::size_t{1}) {
    rules::remove_string(cur["availableModels"], model);
    if (!old.contains("availableModels") && cur["availableModels"].empty()) cur.erase("availableModels");
  }

  if (!before && cur.empty()) return Text();
  auto doc = KOVRA_TRY(kovra_core::jsonc::JsoncDocument::parse(cur_body));
  KOVRA_TRY(doc.apply(cur));
  std::string text = KOVRA_TRY(doc.validated_source());
  auto back = ccs_group_c::parse_strict(text);
  if (!back || !kovra_core::yaml::same_value(*back, cur)) return changed();
  return Text(std::move(text));
}

}  // namespace kovra_agents::additional_clients::codebuddy_restore
