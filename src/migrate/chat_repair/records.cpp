/*
 * Turns the records of a diagnosis and of its results into JSON. One path serves the digest:
 * plan_json() writes the whole plan, down to the bytes of each edit, as one compact text. The
 * other serves the page, where the view gathers the JSON of its issues and backups into one
 * object. Paths are the part that can fail, and that failure shows up when text is produced, so
 * the functions that write a path return a Result while the others return plain JSON.
 */
#include "migrate/chat_repair/records.h"

namespace kovra_migrate::chat_repair {
namespace {

namespace json = kovra_core::json;

// An edit may hold bytes that are not valid UTF-8, which a JSON string could not carry, so each
// byte becomes a number. Reading them as unsigned keeps the range at 0 to 255: the byte 0xE5 gives
// 229, where a signed char would give -27.
json::Json bytes_json(const std::string& bytes) {
  json::Json out = json::Json::array();
  for (unsigned char c : bytes) out.push_back(static_cast<unsigned>(c));
  return out;
}

// Writes null for an absent value, which keeps it distinct from a present but empty string.
json::Json optional_text(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

json::Json ChatRepairIssue::to_json() const {
  return json::object({{"file_id", file_id},
                       {"line", line},
                       {"code", code},
                       {"message", message},
                       {"repairable", repairable},
                       {"informational", informational}});
}

// Everything written here feeds the scan token, the message texts of issues included: rewording
// one message or adding a field changes the token of an otherwise equal plan. The order of files,
// edits and issues counts too, so the caller has to deliver them in a repeatable order.
kovra_core::Result<std::string> plan_json(const Plan& plan) {
  json::Json files = json::Json::array();
  for (const FilePlan& f : plan.files) {
    json::Json edits = json::Json::array();
    for (const Edit& e : f.edits) {
      edits.push_back(json::object(
          {{"start", e.start}, {"end", e.end}, {"before", bytes_json(e.before)}, {"after", bytes_json(e.after)}}));
    }
    files.push_back(json::object({{"path", json::write(f.path)},
                                  {"resolved", json::write(f.resolved)},
                                  {"file_identity", f.file_identity},
                                  {"compressed", f.compressed},
                                  {"logical_size", f.logical_size},
                                  {"sha256", f.sha256},
                                  {"size", f.size},
                                  {"identity", optional_text(f.identity)},
                                  {"referenced", optional_text(f.referenced)},
                                  {"edits", std::move(edits)}}));
  }
  json::Json cells = json::Json::array();
  for (const auto& c : plan.cells) cells.push_back(c.to_json());
  json::Json scopes = json::Json::array();
  for (const auto& s : plan.scopes) scopes.push_back(s.to_json());
  json::Json issues = json::Json::array();
  for (const auto& i : plan.issues) issues.push_back(i.to_json());
  return json::to_compact(json::object({{"home", json::write(plan.home)},
                                        {"site", plan.site},
                                        {"files", std::move(files)},
                                        {"cells", std::move(cells)},
                                        {"scopes", std::move(scopes)},
                                        {"issues", std::move(issues)}}));
}

json::Json ChatRepairBackup::to_json() const {
  return json::object({{"id", id}, {"created_at", created_at}, {"status", status}, {"files", files}});
}

kovra_core::Result<json::Json> ChatRepairView::to_json() const {
  // Serialised once here just to surface a bad path as an error; the text itself is dropped and
  // the value goes into the reply below.
  json::Json home = json::write(codex_home);
  // The writer fails on an invalid path only when the text is serialised.
  KOVRA_TRY(json::to_compact(home));
  json::Json list = json::Json::array();
  for (const auto& i : issues) list.push_back(i.to_json());
  json::Json kept = json::Json::array();
  for (const auto& b : backups) kept.push_back(b.to_json());
  return json::object({{"codex_home", std::move(home)},
                       {"scanned_files", scanned_files},
                       {"affected_files", affected_files},
                       {"repairable_records", repairable_records},
                       {"unresolved_records", unresolved_records},
                       {"ignored_records", ignored_records},
                       {"missing_history", missing_history},
                       {"issues", std::move(list)},
                       {"scan_token", scan_token},
                       {"running_processes", running_processes},
                       {"backups", std::move(kept)}});
}

json::Json ChatRepairResult::to_json() const {
  return json::object({{"status", status},
                       {"files_repaired", files_repaired},
                       {"records_repaired", records_repaired},
                       {"unresolved_records", unresolved_records},
                       {"backup_id", optional_text(backup_id)},
                       {"restart_required", restart_required}});
}

}  // namespace kovra_migrate::chat_repair
