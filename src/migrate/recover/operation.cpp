/*
 * Migrates the conversations of one Codex home to a target provider and, if given, a model. The
 * run takes a lock, settles what an ended run left, groups session files by thread id and passes
 * each group that is not refused to `process`. That function plans cells and file edits inside one
 * open transaction, then writes the cells, records its intent, swaps the files, verifies them and
 * commits; a failure undoes the group. The stop check and the starting configuration hash are
 * consulted again between steps, and groups already finished are kept when either ends the run. A
 * separate start-up pass clears leftovers of processes that have ended.
 */
#include "migrate/recover/operation.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "core/atomic.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/text.h"
#include "migrate/lock.h"
#include "migrate/recover/intent.h"
#include "migrate/running.h"
#include "migrate/step_hook.h"
#include "migrate/walk.h"

namespace kovra_migrate::recover {

namespace fs = std::filesystem;
using kovra_core::ErrorCode;
using kovra_core::KovraError;
using kovra_core::Result;
using kovra_core::json::Json;

namespace operation {

namespace {

// Covers the C0 range, DEL and the C1 range, so U+0085 is a control character too, although
// neither of its UTF-8 bytes is below 0x20.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Valid UTF-8 without control characters.
bool clean_text(std::string_view s) {
  if (!kovra_core::encoding::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = kovra_core::encoding::decode_utf8_at(s, i, c);
    // A decoded length of zero must end the loop, or `i` would stop advancing.
    if (n == 0 || is_control(c)) return false;
    i += n;
  }
  return true;
}

std::string text_of(const fs::path& p) { return kovra_core::encoding::utf8_lossy(p.native()); }

// Changes ASCII letters alone, independent of the locale, so that parent ids can be matched
// against rollout ids.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Absent and null members both give nullptr. The pointer refers into `v`, so `v` must outlive it.
const Json* at(const Json& v, const char* pointer) {
  const Json::json_pointer p(pointer);
  if (!v.contains(p)) return nullptr;
  const Json& found = v.at(p);
  return found.is_null() ? nullptr : &found;
}

}  // namespace

std::string message(std::string_view code) {
  static const std::map<std::string_view, const char*> kMessages = {
      {"CONFIG_CHANGED", "当前配置已变化，已停止后续处理，之前完成的结果已保留。"},
      {"MISSING_ROLLOUT", "部分索引对应的会话文件不存在，已保留索引并继续处理其他记录。"},
      {"UNREADABLE_INDEX", "某组会话的本地索引暂时无法处理，已保留该组记录。"},
      {"OPERATION_PAUSED", "检测到 Codex 已启动，已停止后续处理，之前完成的结果已保留。"},
      {"INCOMPLETE_ROLLOUT", "某组会话的完整序号与读取位置无法确认，已保留原记录。"},
      {"HISTORY_SOURCE_CONFLICT", "某组会话的历史文件身份无法唯一确认，已保留该组并继续处理其他记录。"},
      {"UNSUPPORTED_MODEL_SCHEMA", "某组会话的索引不支持安全切换当前模型，已保留该组对话和模型设置。"},
      {"UNSUPPORTED_HISTORY_SCHEMA", "某组会话的历史索引格式暂不支持，未改写该组聊天。"},
      {"THREAD_ROLLBACK_INCOMPLETE", "处理期间记录被其他程序更改，已停止覆盖，请退出 Codex 后重新迁移。"},
  };
  const auto it = kMessages.find(code);
  // Codes without an entry, such as CONCURRENT_CHANGE and THREAD_WRITE_FAILED, get the general
  // text that the group was rolled back.
  return it != kMessages.end() ? it->second : "某组会话处理未完成，已回滚该组变更并继续处理其他记录。";
}

// A missing file gives nullopt and an empty one gives a hash, so creating or deleting the
// configuration counts as a change just as editing it does.
Result<std::optional<std::string>> config_hash(const fs::path& home) {
  const fs::path path = home / "config.toml";
  KOVRA_TRY(files::safe(home, path));
  std::optional<std::string> bytes = KOVRA_TRY(kovra_core::atomic::read_optional(path));
  if (!bytes) return std::optional<std::string>{};
  return std::optional<std::string>(kovra_core::digest::sha256_hex(*bytes));
}

// Finds the groups whose history refers to other positions or files and splits them by whether
// their own offsets would move. The first set is refused by the caller; the second is processed
// with `offset_stable` set. A group in neither set is processed with its offsets recomputed.
std::pair<std::set<std::string>, std::set<std::string>> lineage_groups(
    const std::map<std::string, std::vector<files::Session>>& groups) {
  std::map<std::string, std::string> by_rollout;
  for (const auto& [key, sessions] : groups) {
    for (const files::Session& s : sessions) {
      // An id found in two groups keeps the later key here; `run_internal` detects that case by
      // itself and refuses both groups.
      if (s.rollout_id) by_rollout[*s.rollout_id] = key;
    }
  }
  std::set<std::string> marked;
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& [key, sessions] : groups) {
    for (const files::Session& s : sessions) {
      if (!s.lineage_records.empty()) marked.insert(key);
      std::vector<const Json*> records{&s.meta};
      for (const Json& r : s.lineage_records) records.push_back(&r);
      for (const Json* r : records) {
        if (at(*r, "/payload/subagent_history_start_ordinal") != nullptr) marked.insert(key);
        const Json* base = at(*r, "/payload/history_base");
        if (base == nullptr) continue;
        const Json* thread = base->is_object() && base->contains("thread_id") ? &(*base)["thread_id"] : nullptr;
        // Without a usable parent id the dependency cannot be traced, so the group is marked
        // rather than treated as free.
        if (thread == nullptr || !thread->is_string()) {
          marked.insert(key);
          continue;
        }
        const auto found = by_rollout.find(ascii_lower(thread->get<std::string>()));
        if (found == by_rollout.end()) {
          marked.insert(key);
          continue;
        }
        // A parent in another group marks both sides, since moving either could break the
        // reference. A parent in the same group is no mark by itself, because `process` can
        // recompute that position.
        if (found->second != key) {
          marked.insert(key);
          marked.insert(found->second);
        }
        links.emplace_back(key, found->second);
      }
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [a, b] : links) {
      if (marked.contains(a) && marked.insert(b).second) grew = true;
      if (marked.contains(b) && marked.insert(a).second) grew = true;
    }
  }
  std::set<std::string> dependent;
  std::set<std::string> stable;
  // Decided for each group separately: a linked group whose offsets would move is refused and so
  // stays put, which lets a partner with unmoved offsets go ahead.
  for (const std::string& key : marked) {
    const auto g = groups.find(key);
    bool moves = false;
    if (g != groups.end()) {
      for (const files::Session& s : g->second) moves = moves || s.offsets_changed();
    }
    (moves ? dependent : stable).insert(key);
  }
  return {dependent, stable};
}

// Returns counts on success or an issue code. Up to the commit phase it plans and stages; database
// cells and session files are changed in that phase alone. The group is taken by value because its
// sessions are moved out along the way.
Outcome process(const fs::path& home, const std::string& provider, const std::optional<std::string>& model,
                Group group, const std::vector<fs::path>& history_databases,
                const std::optional<std::string>& initial_hash, const StopCheck& stop, bool offset_stable) {
  std::vector<files::Session>& sessions = group.sessions;
  // A group has no sessions when it comes from an index row whose conversation has no file.
  if (sessions.empty()) return std::string("MISSING_ROLLOUT");
  if (!stop().ok()) return std::string("OPERATION_PAUSED");

  std::set<std::string> identities;
  for (const files::Session& s : sessions) {
    std::string id;
    if (s.rollout_id) {
      // Each file needs an identity of its own. The thread id can stand in for a missing rollout
      // id when there is a single file; with two files it could not tell them apart.
      id = *s.rollout_id;
    } else if (sessions.size() == 1 && !s.thread_id.empty()) {
      id = s.thread_id;
    } else {
      return std::string("HISTORY_SOURCE_CONFLICT");
    }
    if (!identities.insert(id).second) return std::string("HISTORY_SOURCE_CONFLICT");
  }

  // The set merges history databases with those of the rows, so a database named by both is
  // attached once.
  std::set<fs::path> databases(history_databases.begin(), history_databases.end());
  for (const indexes::ProviderRow& r : group.rows) databases.insert(r.database);
  auto attached = indexes::Attached::open(home, databases);
  // The transaction opens before the model and history values are read, so planning and writing
  // share it.
  if (!attached.ok() || !attached->begin().ok()) return std::string("UNREADABLE_INDEX");
  indexes::Attached& tx = *attached;
  // Every return below this point rolls the transaction back.
  struct RollbackGuard {
    indexes::Attached& tx;
    // Cleared after a commit or an explicit rollback, so that the destructor does not roll back a
    // finished transaction.
    bool armed = true;
    ~RollbackGuard() {
      if (armed) tx.rollback();
    }
  } guard{tx};

  std::vector<indexes::Cell> cells = indexes::provider_cells(tx.aliases(), group.rows, provider);
  {
    indexes::CellsOrCode more = indexes::model_cells(tx, group.rows, model);
    if (auto* code = std::get_if<std::string>(&more)) return *code;
    for (indexes::Cell& c : std::get<std::vector<indexes::Cell>>(more)) cells.push_back(std::move(c));
  }

  // One snapshot for each session, at the same index. The later position mapping, staging and hash
  // comparison all start from these.
  std::vector<files::Durable> snapshots;
  for (const files::Session& s : sessions) {
    if (!stop().ok()) return std::string("OPERATION_PAUSED");
    auto d = files::durable(s);
    if (!d.ok()) return std::string("CONCURRENT_CHANGE");
    snapshots.push_back(std::move(*d));
  }

  if (!offset_stable) {
    const std::size_t n = sessions.size();
    // For each session with a parent: the parent's index and the old byte position at which the
    // inherited history ends.
    std::vector<std::optional<std::pair<std::size_t, std::uint64_t>>> refs(n);
    for (std::size_t j = 0; j < n; ++j) {
      const Json* base = at(sessions[j].meta, "/payload/history_base");
      if (base == nullptr) continue;
      if (!base->is_object() || !base->contains("thread_id") || !(*base)["thread_id"].is_string()) {
        return std::string("HISTORY_LINEAGE_DEPENDENCY");
      }
      const std::string parent = ascii_lower((*base)["thread_id"].get<std::string>());
      std::optional<std::size_t> i;
      for (std::size_t k = 0; k < n; ++k) {
        // Identities were checked for duplicates above, so at most one session matches. A session
        // cannot be its own parent.
        if (k != j && sessions[k].rollout_id == parent) i = k;
      }
      if (!i) return std::string("HISTORY_LINEAGE_DEPENDENCY");
      // Turning an ordinal into a byte position relies on numbering without gaps, so both files
      // must have it.
      if (!snapshots[*i].contiguous || !snapshots[j].contiguous) return std::string("INCOMPLETE_ROLLOUT");
      const auto eoe = base->find("end_ordinal_exclusive");
      if (eoe == base->end() || !eoe->is_number_integer() || eoe->get<std::int64_t>() < 0) {
        return std::string("HISTORY_LINEAGE_DEPENDENCY");
      }
      const auto ordinal = eoe->get<std::uint64_t>();
      std::uint64_t old_position = 0;
      // The end is exclusive. If the parent's next ordinal is 10, an end of 10 has no record to
      // point at and means the file's size, while an end of 4 takes the position stored for
      // ordinal 4.
      if (snapshots[*i].next_ordinal && *snapshots[*i].next_ordinal == ordinal) {
        old_position = snapshots[*i].size;
      } else {
        const auto entry = snapshots[*i].ordinals.find(ordinal);
        if (entry == snapshots[*i].ordinals.end()) return std::string("HISTORY_LINEAGE_DEPENDENCY");
        old_position = entry->second.first;
      }
      refs[j] = std::make_pair(*i, old_position);
    }
    std::vector<bool> done(n);
    // Sessions without a parent are the starting points.
    for (std::size_t j = 0; j < n; ++j) done[j] = !refs[j];
    for (std::size_t pass = 0; pass < n; ++pass) {
      bool progress = false;
      for (std::size_t j = 0; j < n; ++j) {
        // A parent is finished before its children, so that its own new history base is in place
        // when their positions are mapped through it. With C based on B and B on A, stored in the
        // order C, B, A, the first pass skips C and sets B, and the second sets C.
        if (done[j] || !done[refs[j]->first]) continue;
        auto mapped = sessions[refs[j]->first].boundary_after(refs[j]->second);
        if (!mapped.ok() || !files::set_history_base(sessions[j], *mapped).ok()) {
          return std::string("HISTORY_LINEAGE_DEPENDENCY");
        }
        done[j] = true;
        progress = true;
      }
      if (!progress) break;
    }
    for (std::size_t j = 0; j < n; ++j) {
      // What is left after the passes is a cycle of parents, for which no order exists.
      if (!done[j]) return std::string("HISTORY_LINEAGE_DEPENDENCY");
    }
  }

  std::vector<files::Staged> staged;
  // Files that need no edit are remembered too, because the commit phase checks that they have not
  // changed. The index refers to `kept_sessions`, not to `sessions`.
  std::vector<std::pair<std::size_t, std::string>> kept;  // session index, body hash
  std::vector<files::Session> kept_sessions;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!stop().ok()) return std::string("OPERATION_PAUSED");
    files::Session& s = sessions[i];
    if (!offset_stable) {
      // Has to run before the session is moved into staging below, as it reads the planned changes
      // from it.
      indexes::CellsOrCode more = indexes::history_cells(tx, history_databases, s.rollout_id.value_or(s.thread_id),
                                                         snapshots[i], s);
      if (auto* code = std::get_if<std::string>(&more)) return *code;
      for (indexes::Cell& c : std::get<std::vector<indexes::Cell>>(more)) cells.push_back(std::move(c));
    }
    if (s.migrated_first_line != s.first_line || !s.changes.empty()) {
      auto st = files::stage(std::move(s), snapshots[i]);
      if (!st.ok()) return std::string("CONCURRENT_CHANGE");
      staged.push_back(std::move(*st));
    } else {
      kept.emplace_back(kept_sessions.size(), snapshots[i].body_hash);
      kept_sessions.push_back(std::move(s));
    }
  }

  // The commit phase; a failure rolls everything back.
  bool recorded = false;
  // The order carries the recovery: cells are written but uncommitted while files are swapped, so
  // the database commit is the deciding point. A process that ends before it leaves old cell
  // values and a record to undo from; one that ends after it leaves the new values as proof.
  auto commit_phase = [&]() -> std::optional<std::string> {
    auto hash = config_hash(home);
    if (!hash.ok() || *hash != initial_hash) return std::string("CONFIG_CHANGED");
    // Written before the record and the swaps, so that a changed cell is noticed while the files
    // are still untouched.
    if (!indexes::apply_cells(tx, cells).ok()) return std::string("CONCURRENT_CHANGE");
    step_hook::reached("recover.cells_written");
    if (!staged.empty()) {
      // Aliases such as "d0" mean something on this connection alone, so the record names each
      // database by its path.
      std::map<std::string, fs::path> by_alias;
      for (const auto& [path, alias] : tx.aliases()) by_alias.emplace(alias, path);
      std::vector<intent::CellRecord> records;
      for (const indexes::Cell& c : cells) records.push_back(intent::CellRecord{by_alias.at(c.alias), c});
      if (!intent::write(home, group.key, staged, records).ok()) return std::string("THREAD_WRITE_FAILED");
      recorded = true;
      step_hook::reached("recover.intent_written");
    }
    for (files::Staged& s : staged) {
      // Checked before each swap, so a stop partway through returns a code and the swaps already
      // made are undone.
      if (!stop().ok()) return std::string("OPERATION_PAUSED");
      if (!files::apply(s).ok()) return std::string("CONCURRENT_CHANGE");
      step_hook::reached("recover.swapped");
    }
    if (!stop().ok()) return std::string("OPERATION_PAUSED");
    // The positions and cells were planned from these bytes, so files without edits must still
    // match their snapshot too.
    for (const auto& [index, body_hash] : kept) {
      auto again = files::durable(kept_sessions[index]);
      if (!again.ok() || again->body_hash != body_hash) return std::string("CONCURRENT_CHANGE");
    }
    for (const files::Staged& s : staged) {
      if (!files::verify_applied(s).ok()) return std::string("CONCURRENT_CHANGE");
    }
    // The swaps take time, so the configuration is compared once more just before the point of no
    // return.
    hash = config_hash(home);
    if (!hash.ok() || *hash != initial_hash) return std::string("CONFIG_CHANGED");
    step_hook::reached("recover.before_commit");
    if (!tx.commit().ok()) return std::string("THREAD_WRITE_FAILED");
    guard.armed = false;
    step_hook::reached("recover.committed");
    return std::nullopt;
  };

  // The transaction is rolled back first and then the files, last swapped first. The loop also
  // visits staged files that the swaps never reached, and goes on after a failure to restore as
  // many as it can.
  if (std::optional<std::string> code = commit_phase()) {
    tx.rollback();
    guard.armed = false;
    bool complete = true;
    for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
      if (!files::rollback(*it).ok()) complete = false;
    }
    // The record is left in place on this path, so that the next run can try to settle the group.
    if (!complete) return std::string("THREAD_ROLLBACK_INCOMPLETE");
    if (recorded) (void)intent::remove(home, group.key);
    return *code;
  }
  // The group is already committed here, so a failed removal does not change the result.
  if (recorded) {
    step_hook::reached("recover.before_record_delete");
    (void)intent::remove(home, group.key);
  }
  Counts counts;
  counts.files = staged.size();
  for (const indexes::Cell& c : cells) (c.history ? counts.history : counts.cells) += 1;
  return counts;
}

// Problems that concern the whole run come back as an error; those of a single file or group go
// into the report and the run continues where it can.
Result<RecoverReport> run_internal(const Target& target, const StopCheck& stop,
                                   const std::optional<std::string>& model) {
  KOVRA_TRY(stop());
  // The limits here and for the model count bytes, not characters.
  if (target.provider.empty() || target.provider.size() > 128 || !clean_text(target.provider)) {
    return KovraError(ErrorCode::ConfigAmbiguous, "当前服务商标识无效。");
  }
  if (model && (model->size() > 512 || kovra_core::text::is_blank(*model) || !clean_text(*model))) {
    return KovraError(ErrorCode::ConfigAmbiguous, "迁移目标模型无效。");
  }
  std::error_code ec;
  // The catalogue's rollout paths are canonical, so the walk must start from a canonical home for
  // its paths to compare equal to them.
  const fs::path home = fs::canonical(target.home, ec);
  if (ec) return KovraError::io(ec);
  // Every later configuration check compares with this value, so an edit made while the lock is
  // being taken is noticed as well.
  const std::optional<std::string> initial_hash = KOVRA_TRY(config_hash(home));

  const fs::path lock_path = home / kRepairLockName;
  KOVRA_TRY(files::safe(home, lock_path));
  // No value means that another run holds the lock. The descriptor has to stay in scope until the
  // function returns.
  std::optional<kovra_core::Fd> lock = KOVRA_TRY(try_lock(lock_path));
  if (!lock) return KovraError(ErrorCode::ConfigAmbiguous, "另一个 Codex 对话迁移操作正在进行，请等待完成。");
  KOVRA_TRY(stop());

  RecoverReport report;
  // Groups whose commit an ended process left half done are settled first.
  if (!KOVRA_TRY(intent::settle(home, report))) return report;

  // Read after settling, which may have put session files back.
  indexes::Catalog catalog = KOVRA_TRY(indexes::catalog(home, report));
  // Several rows may name the same file, hence a list of ids for each path.
  std::map<fs::path, std::vector<std::string>> ids_by_path;
  for (const indexes::ProviderRow& r : catalog.rows) {
    if (r.rollout_path) ids_by_path[*r.rollout_path].push_back(r.thread_id);
  }

  std::map<std::string, std::vector<files::Session>> groups;
  // Keys of groups that must stay whole and untouched because one of their files could not be
  // understood.
  std::set<std::string> blocked;
  for (const char* folder : {"sessions", "archived_sessions"}) {
    const fs::path root = home / folder;
    KOVRA_TRY(files::safe(home, root));
    std::error_code sec;
    if (!fs::is_directory(fs::status(root, sec)) || sec) continue;
    walk_files(
        root,
        [&](const fs::path& path) {
          if (!is_jsonl_name(path)) return;
          ++report.scanned_files;
          const std::string item = text_of(path);
          // A path that fails the check is turned into an error, so it follows the same route as a
          // malformed file.
          Result<std::optional<files::Session>> read = files::safe(home, path).ok()
                                                           ? files::session(path, target.provider)
                                                           : Result<std::optional<files::Session>>(
                                                                 KovraError(ErrorCode::ConfigAmbiguous, "unsafe"));
          if (!read.ok()) {
            ++report.files_skipped;
            // An unreadable file cannot say which conversation it belongs to, so each id that its
            // index rows or its name suggest is blocked.
            if (const auto it = ids_by_path.find(path); it != ids_by_path.end()) {
              blocked.insert(it->second.begin(), it->second.end());
            }
            if (auto id = files::stable_filename_id(path)) blocked.insert(*id);
            // The conversation the file belongs to stays untouched as well.
            if (auto id = files::rollout_id(path)) blocked.insert(*id);
            report.issue(item, "MALFORMED_SESSION", "某个会话元数据无法确认，已保留原文件并继续处理其他记录。");
            return;
          }
          if (!read.value()) {
            ++report.files_skipped;
            report.issue(item, "UNSUPPORTED_FILE", "某个文件没有可识别的会话元数据，已保留原文件。");
            return;
          }
          files::Session s = std::move(*read.value());
          if (s.thread_id.empty()) {
            std::set<std::string> distinct;
            if (const auto it = ids_by_path.find(path); it != ids_by_path.end()) {
              distinct.insert(it->second.begin(), it->second.end());
            }
            // Rows may supply a missing thread id if they agree: two rows saying "t1" give "t1",
            // while "t1" and "t2" leave it empty and the file becomes a group of its own under a
            // "file-" key.
            if (distinct.size() == 1) s.thread_id = *distinct.begin();
          }
          const std::string key =
              s.thread_id.empty() ? "file-" + kovra_core::digest::sha256_hex(item) : s.thread_id;
          // A session whose routes fail still joins its group below, so that the block covers its
          // siblings and its file is counted as skipped.
          if (!files::migrate_routes(s, target.provider).ok()) {
            blocked.insert(key);
            report.issue(item, "MALFORMED_SESSION", "某个会话的历史路由无法确认，已保留原文件和同组会话。");
          }
          groups[key].push_back(std::move(s));
        },
        [&](const fs::path&) {
          report.issue(folder, "UNREADABLE_SESSION", "部分会话目录无法读取，已继续处理其他记录。");
        });
  }
  // The subscript creates an empty group for a row without a file, which `process` then reports as
  // MISSING_ROLLOUT.
  for (const indexes::ProviderRow& r : catalog.rows) groups[r.thread_id];
  // With a database in doubt the set of rows is incomplete, so no group is changed and every
  // grouped file counts as skipped.
  if (catalog.unreadable) {
    for (const auto& [key, sessions] : groups) report.files_skipped += sessions.size();
    return report;
  }

  const auto [dependent, stable] = lineage_groups(groups);
  std::set<std::string> conflicts;
  {
    std::map<std::string, std::vector<std::string>> notes;
    for (const auto& [key, sessions] : groups) {
      for (const files::Session& s : sessions) {
        if (s.rollout_id) notes[*s.rollout_id].push_back(key);
      }
    }
    for (const auto& [id, keys] : notes) {
      // An id seen twice refuses every group that holds it: "r1" in groups A and B blocks both,
      // and twice within A blocks A.
      if (keys.size() >= 2) conflicts.insert(keys.begin(), keys.end());
    }
  }

  // Counts the files of the given group and all later ones; earlier groups keep the results they
  // already have.
  auto skip_from = [&](auto it) {
    for (; it != groups.end(); ++it) report.files_skipped += it->second.size();
  };
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    const std::string& key = it->first;
    if (!stop().ok()) {
      skip_from(it);
      report.issue("operation", "OPERATION_PAUSED", message("OPERATION_PAUSED"));
      return report;
    }
    auto hash = config_hash(home);
    if (!hash.ok() || *hash != initial_hash) {
      skip_from(it);
      report.issue("operation", "CONFIG_CHANGED", message("CONFIG_CHANGED"));
      return report;
    }
    // The first match wins, so a group that is both dependent and blocked is reported as
    // dependent.
    const char* refusal = nullptr;
    const char* refusal_message = nullptr;
    if (dependent.contains(key)) {
      refusal = "HISTORY_LINEAGE_DEPENDENCY";
      refusal_message = "某组会话包含祖先或分页引用，已保留整个关联组，避免改变其它对话的读取位置。";
    } else if (conflicts.contains(key)) {
      refusal = "HISTORY_SOURCE_CONFLICT";
      refusal_message = "某组会话的历史文件身份无法唯一确认，已保留该组并继续处理其他记录。";
    } else if (blocked.contains(key)) {
      refusal = "MALFORMED_SESSION";
      refusal_message = "同组会话含无法确认的元数据，已保留整个关联组。";
    }
    // Taken now because the sessions are moved out below.
    const std::size_t count = it->second.size();
    if (refusal != nullptr) {
      report.files_skipped += count;
      report.issue(key, refusal, refusal_message);
      continue;
    }
    Group group;
    group.key = key;
    group.sessions = std::move(it->second);
    for (const indexes::ProviderRow& r : catalog.rows) {
      if (r.thread_id == key) group.rows.push_back(r);
    }
    Outcome outcome = process(home, target.provider, model, std::move(group), catalog.history_databases,
                              initial_hash, stop, stable.contains(key));
    // A group that needed no write at all counts as unchanged, which is what a repeated run
    // reports for finished groups.
    if (const Counts* c = std::get_if<Counts>(&outcome)) {
      if (c->files == 0 && c->cells == 0 && c->history == 0) {
        ++report.unchanged_threads;
      } else {
        ++report.threads_recovered;
        report.session_files_updated += c->files;
        report.sqlite_rows_updated += c->cells;
        report.history_offsets_repaired += c->history;
      }
      continue;
    }
    const std::string code = std::get<std::string>(outcome);
    report.files_skipped += count;
    report.issue(key, code, message(code));
    // Tells a failure of this group alone, after which the loop continues, from a stop or a
    // configuration change that ends the run.
    const bool stopped_now = !stop().ok();
    auto again = config_hash(home);
    const bool changed = !again.ok() || *again != initial_hash;
    if (code == "THREAD_ROLLBACK_INCOMPLETE" || stopped_now || changed) {
      // Starts at the next group, as this one's files were added just above.
      skip_from(std::next(it));
      // The comparison with `code` avoids a second issue for a cause already reported under the
      // group.
      if (stopped_now && code != "OPERATION_PAUSED") {
        report.issue("operation", "OPERATION_PAUSED", message("OPERATION_PAUSED"));
      }
      if (changed && code != "CONFIG_CHANGED") report.issue("operation", "CONFIG_CHANGED", message("CONFIG_CHANGED"));
      return report;
    }
  }
  return report;
}

}  // namespace operation

Result<RecoverReport> migrate_history(const Target& target, const std::optional<std::string>& model) {
  return operation::run_internal(target, stopped, model);
}

namespace {

// The process id in a temporary file name of a run, when the name is one:
// ".<session>.kovra-recover-<pid>-<n>.tmp" beside a session file, or
// "<record>.json.tmp-<pid>" beside an intent record.
std::optional<long> temp_owner(std::string_view name, bool session) {
  std::string_view digits;
  if (session) {
    const auto at = name.rfind(".kovra-recover-");
    if (!name.starts_with('.') || at == std::string_view::npos || !name.ends_with(".tmp")) return std::nullopt;
    // The marker is 15 characters long and ".tmp" is 4. The marker ends in a dash, so the two
    // cannot overlap and the length cannot go below zero. From ".a.jsonl.kovra-recover-4242-3.tmp"
    // this leaves "4242-3", then 4242 as the owner and 3 as the counter.
    digits = name.substr(at + 15, name.size() - at - 15 - 4);
    const auto dash = digits.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view counter = digits.substr(dash + 1);
    digits = digits.substr(0, dash);
    if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  } else {
    const auto at = name.rfind(".json.tmp-");
    if (!name.starts_with(intent::kPrefix) || at == std::string_view::npos) return std::nullopt;
    digits = name.substr(at + 10);
  }
  // At most nine digits keeps the number within range of both `long` and the process id type, so
  // the conversion below cannot throw.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stol(std::string(digits));
}

// Signal 0 just tests for existence. ESRCH alone counts as ended: a permission error means that
// the process exists, and an id of 0 addresses the caller's own process group.
bool ended(long pid) { return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

// Looks for leftovers first and changes nothing while looking. It acts only if there are some,
// Codex is not running and the lock is free; otherwise it returns silently and leaves them for
// another time.
void settle_at_start(const fs::path& configured_home) {
  std::error_code ec;
  const fs::path home = fs::canonical(configured_home, ec);
  if (ec || !fs::is_directory(home, ec)) return;
  // Only a home a run has left something in is touched at all.
  std::vector<fs::path> temps;
  bool records = false;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (auto pid = temp_owner(name, false); pid && it->is_regular_file(ec)) {
      if (ended(*pid)) temps.push_back(it->path());
    } else if (name.starts_with(intent::kPrefix) && name.ends_with(".json")) {
      records = true;
    }
  }
  for (const char* folder : {"sessions", "archived_sessions"}) {
    std::error_code walk;
    const fs::path root = home / folder;
    // The link itself is examined, so a session folder that is a symbolic link is not walked.
    if (!fs::is_directory(fs::symlink_status(root, walk))) continue;
    for (fs::recursive_directory_iterator it(root, walk), end; !walk && it != end; it.increment(walk)) {
      // A separate error code keeps trouble with one entry from ending the walk.
      std::error_code e;
      if (it->is_symlink(e) || !it->is_regular_file(e)) continue;
      if (auto pid = temp_owner(it->path().filename().native(), true); pid && ended(*pid)) {
        temps.push_back(it->path());
      }
    }
  }
  if (!records && temps.empty()) return;
  if (!codex_running().empty()) return;
  const fs::path lock_path = home / kRepairLockName;
  if (!files::safe(home, lock_path).ok()) return;
  // A lock held elsewhere means that a run is active, and the leftovers are left alone. The lock
  // is kept until the temporaries are gone.
  auto lock = try_lock(lock_path);
  if (!lock.ok() || !*lock) return;
  RecoverReport ignored;
  // A record that cannot be settled stays for the next run to report.
  (void)intent::settle(home, ignored);
  for (const fs::path& temp : temps) {
    // The paths were gathered before the lock was taken, so each is checked again just before it
    // is deleted.
    if (files::safe(home, temp).ok()) ::unlink(temp.c_str());
  }
}

}  // namespace kovra_migrate::recover
