/*
 * Turns a migration plan into JSON and back, and fingerprints it. `to_json` builds one tree that
 * both `compact` and `pretty` print, and `token` hashes the compact text, so the names, order and
 * shape of the members are part of the fingerprint. `parse` goes the other way through the
 * `from_json` readers, and `read_value` undoes `value_json`. Nothing here opens a database or a
 * session file, and a failure comes back as a `Result` error instead of a partial plan.
 */
#include "migrate/plan_record.h"

#include "core/backup.h"
#include "core/encoding.h"
#include "migrate/json_util.h"

namespace kovra_migrate::transaction::plan {

namespace fs = std::filesystem;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;
using kovra_core::json::Node;
using kovra_core::json::RecordReader;

namespace {

Result<KeyPair> read_key_pair(const Node& node) {
  auto [name, value] = KOVRA_TRY(json_util::pair_of(node));
  KeyPair out;
  out.first = KOVRA_TRY(kovra_core::json::read<std::string>(node.child(*name)));
  out.second = KOVRA_TRY(read_value(node.child(*value)));
  return out;
}

// A null second element means no value, so `[7,null]` becomes row 7 without an offset and stays
// distinct from `[7,0]`. The row id itself has no such null form.
Result<OffsetPair> read_offset_pair(const Node& node) {
  auto [row, value] = KOVRA_TRY(json_util::pair_of(node));
  OffsetPair out;
  out.first = KOVRA_TRY(kovra_core::json::read<std::int64_t>(node.child(*row)));
  if (!value->is_null()) out.second = KOVRA_TRY(kovra_core::json::read<std::int64_t>(node.child(*value)));
  return out;
}

// The key is written as a list of pairs, not as an object, so its order survives: a column `id`
// holding the integer 5 gives `[["id",{"Integer":5}]]`.
Json key_json(const std::vector<KeyPair>& key) {
  Json out = Json::array();
  for (const auto& [name, value] : key) out.push_back(Json::array({name, value_json(value)}));
  return out;
}

Json offsets_json(const std::vector<OffsetPair>& pairs) {
  Json out = Json::array();
  for (const auto& [row, value] : pairs) out.push_back(Json::array({row, value ? Json(*value) : Json(nullptr)}));
  return out;
}

}  // namespace

// The type's name travels with the value, so the text 5 and the number 5 stay apart as
// `{"Text":"5"}` and `{"Integer":5}`, while a null is the bare string `"Null"`. The last branch
// takes whatever is neither null nor text to be an integer, so a new alternative needs a branch
// here and in `read_value`.
Json value_json(const Value& value) {
  if (std::holds_alternative<Null>(value)) return "Null";
  Json out = Json::object();
  if (const auto* text = std::get_if<std::string>(&value)) {
    out["Text"] = *text;
  } else {
    out["Integer"] = std::get<std::int64_t>(value);
  }
  return out;
}

// Takes the bare string that `value_json` writes for null, or an object whose single member names
// the type. `{"Null":null}` is accepted too, although `value_json` does not write it.
Result<Value> read_value(const Node& node) {
  const Json& v = node.value();
  if (v.is_string()) {
    const std::string& name = v.get_ref<const std::string&>();
    if (name == "Null") return Value(Null{});
    if (name == "Text" || name == "Integer") return KovraError::from_json("invalid type: unit variant, expected newtype variant");
    return KovraError::from_json("unknown variant `" + name + "`, expected one of `Null`, `Text`, `Integer`");
  }
  if (!v.is_object()) return kovra_core::json::invalid_type(v, "enum Value");
  // The size alone is not enough: `{"Text":"a","Text":"b"}` has one member left once parsed, and
  // the second shows up just in the node's duplicates.
  if (v.size() != 1 || !node.duplicates().empty()) return KovraError::from_json("invalid type: map, expected enum Value");
  const auto it = v.begin();
  const Node inner = node.child(it.value());
  if (it.key() == "Null") {
    if (!it.value().is_null()) return kovra_core::json::invalid_type(it.value(), "unit");
    return Value(Null{});
  }
  if (it.key() == "Text") return Value(KOVRA_TRY(kovra_core::json::read<std::string>(inner)));
  if (it.key() == "Integer") return Value(KOVRA_TRY(kovra_core::json::read<std::int64_t>(inner)));
  return KovraError::from_json("unknown variant `" + it.key() + "`, expected one of `Null`, `Text`, `Integer`");
}

// The calls to `required` return nothing to check; a missing or mistyped member surfaces at
// `finish`. The base64 members are taken as plain text here, so a damaged one is noticed when
// `decode` is called on it.
Result<FileChange> FileChange::from_json(const Node& node) {
  RecordReader r(node, "FileChange");
  FileChange f;
  r.required("path", f.path);
  r.required("thread_id", f.thread_id);
  r.required("before", f.before);
  r.required("after", f.after);
  r.required("original_size", f.original_size);
  r.required("body_hash", f.body_hash);
  r.required("delta", f.delta);
  return r.finish(std::move(f));
}

Result<Cell> Cell::from_json(const Node& node) {
  RecordReader r(node, "Cell");
  Cell c;
  r.required("db", c.db);
  r.required("table", c.table);
  r.required("column", c.column);
  json_util::member(r, "key", c.key, node, [](const Node& n) { return json_util::read_list<KeyPair>(n, read_key_pair); });
  json_util::member(r, "before", c.before, node, read_value);
  json_util::member(r, "after", c.after, node, read_value);
  return r.finish(std::move(c));
}

Result<OffsetScope> OffsetScope::from_json(const Node& node) {
  RecordReader r(node, "OffsetScope");
  OffsetScope s;
  r.required("db", s.db);
  r.required("table", s.table);
  r.required("column", s.column);
  r.required("thread_id", s.thread_id);
  json_util::member(r, "before", s.before, node, [](const Node& n) { return json_util::read_list<OffsetPair>(n, read_offset_pair); });
  json_util::member(r, "after", s.after, node, [](const Node& n) { return json_util::read_list<OffsetPair>(n, read_offset_pair); });
  return r.finish(std::move(s));
}

Result<Plan> Plan::from_json(const Node& node) {
  RecordReader r(node, "Plan");
  Plan p;
  r.required("home", p.home);
  r.required("edition", p.edition);
  r.required("target", p.target);
  r.required("rewrite_jsonl", p.rewrite_jsonl);
  // An array carries no member names, so leaving the hash out would shift the values after it. In
  // that form it must be present, while an object may omit it.
  if (r.is_array()) {
    r.required("config_hash", p.config_hash);
  } else {
    r.optional("config_hash", p.config_hash);
  }
  r.required("files", p.files);
  r.required("cells", p.cells);
  r.required("offsets", p.offsets);
  r.required("skipped", p.skipped);
  return r.finish(std::move(p));
}

Result<Json> to_json(const Plan& plan) {
  Json out = Json::object();
  out["home"] = KOVRA_TRY(json_util::path_json(plan.home));
  out["edition"] = plan.edition;
  out["target"] = plan.target;
  out["rewrite_jsonl"] = plan.rewrite_jsonl;
  // A plan without a hash gets an explicit null instead of a missing member, so it has a single
  // compact form and a single token.
  out["config_hash"] = plan.config_hash ? Json(*plan.config_hash) : Json(nullptr);
  Json files = Json::array();
  for (const FileChange& f : plan.files) {
    Json j = Json::object();
    j["path"] = KOVRA_TRY(json_util::path_json(f.path));
    j["thread_id"] = f.thread_id;
    j["before"] = f.before;
    j["after"] = f.after;
    j["original_size"] = f.original_size;
    j["body_hash"] = f.body_hash;
    j["delta"] = f.delta;
    files.push_back(std::move(j));
  }
  out["files"] = std::move(files);
  Json cells = Json::array();
  for (const Cell& c : plan.cells) {
    Json j = Json::object();
    j["db"] = KOVRA_TRY(json_util::path_json(c.db));
    j["table"] = c.table;
    j["column"] = c.column;
    j["key"] = key_json(c.key);
    j["before"] = value_json(c.before);
    j["after"] = value_json(c.after);
    cells.push_back(std::move(j));
  }
  out["cells"] = std::move(cells);
  Json offsets = Json::array();
  for (const OffsetScope& s : plan.offsets) {
    Json j = Json::object();
    j["db"] = KOVRA_TRY(json_util::path_json(s.db));
    j["table"] = s.table;
    j["column"] = s.column;
    j["thread_id"] = s.thread_id;
    j["before"] = offsets_json(s.before);
    j["after"] = offsets_json(s.after);
    offsets.push_back(std::move(j));
  }
  out["offsets"] = std::move(offsets);
  out["skipped"] = plan.skipped;
  return out;
}

Result<std::string> compact(const Plan& plan) { return kovra_core::json::to_compact(KOVRA_TRY(to_json(plan))); }

Result<std::string> pretty(const Plan& plan) { return kovra_core::json::to_pretty(KOVRA_TRY(to_json(plan))); }

// Covers whatever `to_json` writes, the home path and `skipped` included, so two plans that differ
// in one count also differ in their token.
Result<std::string> token(const Plan& plan) { return kovra_core::backup::sha256_hex(KOVRA_TRY(compact(plan))); }

Result<Plan> parse(std::string_view text) {
  const kovra_core::json::Doc doc = KOVRA_TRY(kovra_core::json::parse(text));
  return Plan::from_json(doc.root());
}

// Gives back the stored bytes with their line end; whether they form a valid metadata line is not
// checked here.
Result<std::string> decode(std::string_view base64) {
  auto bytes = kovra_core::encoding::base64_decode(base64);
  if (!bytes) return KovraError(kovra_core::ErrorCode::ConfigAmbiguous, "迁移备份的会话元数据无效。");
  return std::move(*bytes);
}

}  // namespace kovra_migrate::transaction::plan
