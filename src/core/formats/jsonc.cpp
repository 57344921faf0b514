/*
 * Keeps the round-trip tree and the JSON value of one text in step through a chain of edits.
 * Parsing fills both from one read; an edit then merges the difference between current_ and the
 * target into the tree, and current_ moves on only once that succeeds. A failed merge or a
 * non-object target sets failed_, which nothing here clears.
 */
#include "core/formats/jsonc.h"

#include "core/formats/json5_reader.h"

namespace kovra_core::jsonc {

KovraError config() {
  return KovraError(ErrorCode::ConfigAmbiguous, "JSONC 配置无效或无法保留原结构，已停止写入。");
}

Result<JsoncDocument> JsoncDocument::parse(std::string_view text) {
  JsoncDocument doc;
  Json value;
  if (!detail::read_json5(text, &doc.tree_, &value)) return config();
  if (!value.is_object()) return config();
  doc.source_ = text;
  doc.parsed_ = std::make_shared<const Json>(std::move(value));
  doc.current_ = doc.parsed_;
  return doc;
}

Result<bool> JsoncDocument::apply(const Json& target) {
  if (failed_ || !target.is_object()) {
    failed_ = true;
    return config();
  }
  return apply_shared(std::make_shared<const Json>(target));
}

Result<bool> JsoncDocument::apply(Json&& target) {
  if (failed_ || !target.is_object()) {
    failed_ = true;
    return config();
  }
  return apply_shared(std::make_shared<const Json>(std::move(target)));
}

Result<bool> JsoncDocument::apply_shared(std::shared_ptr<const Json> target) {
  // One CRLF anywhere in the source makes CRLF the newline passed to the merge.
  const std::string_view newline =
      source_.find("\r\n") != std::string::npos ? std::string_view("\r\n") : "\n";
  // current_ must describe what the tree holds now, since the merge takes it as the old value.
  Result<bool> changed = merge_rt_value(tree_.root, *current_, *target, "", newline);
  if (!changed.ok()) {
    // The tree may be half edited: nothing of it may reach a file.
    failed_ = true;
    return changed;
  }
  current_ = std::move(target);
  return changed;
}

Result<std::string> JsoncDocument::validated_source() const {
  if (failed_) return config();
  std::string rendered = render(tree_);
  // The tree and the value come from one parser over one grammar, so reading
  // the value back also proves the tree would read back.
  Json reread;
  if (!detail::read_json5(rendered, nullptr, &reread)) return config();
  if (!values_equal(reread, *current_)) return config();
  // Compares with the parsed value, not with the last edit: changing 1 to 2 and back to 1 returns
  // the source bytes, whatever the tree went through. The pointer test spares the deep comparison
  // when nothing was applied.
  if (current_ == parsed_ || values_equal(*current_, *parsed_)) return source_;
  return rendered;
}

Result<std::size_t> JsoncDocument::root_key_count(std::string_view key) const {
  const RtObject* root = tree_.root.object();
  if (root == nullptr) return config();
  std::size_t count = 0;
  for (const RtMember& member : root->members) {
    const std::string name = KOVRA_TRY(json5_key_name(member.key));
    if (name == key) ++count;
  }
  return count;
}

Result<bool> JsoncDocument::set_member(const std::vector<std::string>& path, Json value) {
  if (path.empty()) return apply(std::move(value));
  Json target = *current_;
  Json* at = &target;
  // Walks a copy, so an early error leaves the document usable. With path a, b, c on {"a":{}}, the
  // loop steps into a, creates b as {}, and c is assigned after it.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (!at->is_object()) return config();
    auto it = at->find(path[i]);
    at = it != at->end() ? &*it : &((*at)[path[i]] = Json::object());
  }
  if (!at->is_object()) return config();
  (*at)[path.back()] = std::move(value);
  return apply(std::move(target));
}

Result<bool> JsoncDocument::remove_member(const std::vector<std::string>& path) {
  if (path.empty()) return config();
  Json target = *current_;
  Json* at = &target;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    // A non-object on the way counts as a missing path and gives false, where set_member fails.
    auto it = at->is_object() ? at->find(path[i]) : at->end();
    if (it == at->end()) return false;
    at = &*it;
  }
  if (!at->is_object() || at->erase(path.back()) == 0) return false;
  return apply(std::move(target));
}

Result<std::string> edit(std::string_view text, const Json& target) {
  JsoncDocument doc = KOVRA_TRY(JsoncDocument::parse(text));
  KOVRA_TRY(doc.apply(target));
  return doc.validated_source();
}

}  // namespace kovra_core::jsonc
