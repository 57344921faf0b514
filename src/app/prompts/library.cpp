/*
 * Keeps prompt records in one JSON store and swaps an enabled record's text in and out of its
 * client's prompt file. The public operations share one course: take LOCK, load the store (which
 * first recovers an interrupted transaction), read the client's current file, decide, then write.
 * Helpers such as load, save and current take no lock themselves, so the guard must live until the
 * operation returns. Changes are made to a local Store copy and reach the disk through save, or
 * through commit_many when the prompt file changes too. The codecs at the end define the JSON form
 * of the store and of the page's requests and replies.
 */
#include "app/prompts/library.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "app/mcp/store.h"
#include "app/tool_roots.h"
#include "app/transactions/local_transaction.h"
#include "core/atomic.h"
#include "core/backup.h"
#include "core/digest.h"
#include "core/encoding.h"
#include "core/fd.h"
#include "core/paths.h"
#include "core/text.h"

namespace kovra_app::prompts {

using kovra_core::ErrorCode;
namespace fs = std::filesystem;

namespace {

// Gives every refusal the same error code, so only the message tells one from another. Operating
// system failures do not pass through here.
KovraError refused(std::string_view message) {
  return KovraError(ErrorCode::ConfigAmbiguous, std::string(message));
}

// For showing only: bytes that are not UTF-8 are altered, so the result must not be used to open
// the file again.
std::string display(const fs::path& path) {
  return kovra_core::encoding::utf8_lossy(path.string());
}

// Counts the bytes that do not have the form 10xxxxxx, which for valid UTF-8 is the number of code
// points. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Accepts 1 to 120 ASCII characters. The colon is left out, so an accepted id cannot blur the
// "client:id" form of a store key. Generated ids pass too: "prompt-" with 12 hex digits is 19
// characters.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 120) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.';
  });
}

// The same four names are spelled out in target_file and client_name; a new client has to be added
// to all three and given a root folder as well.
bool is_known_client(std::string_view client) {
  return client == "codex" || client == "claude" || client == "gemini" || client == "opencode";
}

// The name the user knows a client by, in the texts of an import.
std::string client_name(std::string_view client) {
  if (client == "codex") return "Codex";
  if (client == "claude") return "Claude Code";
  if (client == "gemini") return "Gemini CLI";
  if (client == "opencode") return "OpenCode";
  return std::string(client);
}

// A clock set before 1970 gives "0" instead of a negative number.
std::string now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(nanos < 0 ? 0 : nanos);
}

// Hashes the content's own hash with the name, the description and the present time. Because of
// the time, saving identical text again normally gives a new revision, so a page still holding the
// older one is refused by save_prompt.
std::string saved_revision(const std::string& content, std::string_view name,
                           std::string_view description) {
  std::string text = revision(content);
  text += ":";
  text += name;
  text += ":";
  text += description;
  text += ":";
  text += now_nanos();
  return revision(text);
}

// Fails both on broken JSON and on JSON of the wrong shape. The callers choose the wording: load
// puts a prefix before the cause, normalize replaces it with a fixed message.
Result<Store> parse_store(std::string_view text) {
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok()) return doc.error();
  return kovra_core::json::read<Store>(doc->root());
}

}  // namespace

std::string revision(std::string_view text) { return kovra_core::digest::sha256_hex(text); }

// For example, "codex" and "review" give "codex:review", so two clients can use the same id
// without clashing.
std::string store_key(std::string_view client, std::string_view id) {
  std::string key(client);
  key.push_back(':');
  key.append(id);
  return key;
}

// Two clients share the name AGENTS.md; it is the root passed in that tells their files apart.
Result<fs::path> target_file(const fs::path& root, std::string_view client) {
  if (client == "codex" || client == "opencode") return root / "AGENTS.md";
  if (client == "claude") return root / "CLAUDE.md";
  if (client == "gemini") return root / "GEMINI.md";
  return refused(kUnsupportedClientMessage);
}

Result<void> ensure_regular_file(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself. With stat the link would be followed, the S_ISLNK test could
  // not match, and a dangling link would pass as a missing file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return KovraError::last_os_error();
  }
  if (S_ISLNK(st.st_mode)) return refused(kSymlinkMessage);
  if (!S_ISREG(st.st_mode)) return refused(kNotRegularMessage);
  return {};
}

Result<std::optional<std::string>> read_bounded(const fs::path& path, std::size_t max) {
  KOVRA_TRY(ensure_regular_file(path));
  // O_NOFOLLOW: a link swapped in after the look is refused, never read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The file may vanish between the check above and open; that counts as missing, not as a
    // failure.
    if (errno == ENOENT) return std::optional<std::string>{};
    // This is how open reports that O_NOFOLLOW met a link as the last part of the path.
    if (errno == ELOOP) return refused(kSymlinkMessage);
    return KovraError::last_os_error();
  }
  kovra_core::Fd owned(fd);
  struct stat st {};
  // Asks about the opened descriptor, not the path, so type and size belong to the very file that
  // is read below, even if the path has been replaced since.
  if (::fstat(fd, &st) != 0) return KovraError::last_os_error();
  if (!S_ISREG(st.st_mode)) return refused(kNotRegularMessage);
  // A file of exactly `max` bytes passes: with the 1 MiB limit, 1048576 bytes are read and 1048577
  // are refused.
  if (static_cast<std::size_t>(st.st_size) > max) return refused(kTooLargeMessage);
  std::optional<std::string> bytes =
      KOVRA_TRY(kovra_core::read_capped(fd, max, static_cast<std::size_t>(st.st_size)));
  // The size seen by fstat can be out of date if the file is still growing, so the capped read has
  // to be checked as well.
  if (!bytes) return refused(kTooLargeMessage);
  if (!kovra_core::encoding::is_valid_utf8(*bytes)) return refused(kNotUtf8Message);
  return bytes;
}

// Name and description are limited in characters, the content in bytes: a name of 160 Chinese
// characters takes 480 bytes and still passes. Lengths are taken before save_prompt trims, so
// surrounding blanks count. Backup records go through the same rules.
Result<void> validate_input(const SavePrompt& input) {
  if (!is_known_client(input.client)) return refused(kUnsupportedClientMessage);
  if (input.id && !valid_id(*input.id)) return refused(kBadIdMessage);
  if (kovra_core::text::is_blank(input.name) || scalar_count(input.name) > 160) {
    return refused(kBadNameMessage);
  }
  if (scalar_count(input.description) > 600) return refused(kBadDescriptionMessage);
  if (kovra_core::text::is_blank(input.content)) return refused(kEmptyContentMessage);
  if (input.content.size() > kMaxPromptFileBytes) return refused(kContentTooLargeMessage);
  return {};
}

// ---- Library ---------------------------------------------------------------

PromptLibrary::PromptLibrary(fs::path root, Location codex_root, Location claude_root)
    : root_(std::move(root)), codex_root_(std::move(codex_root)), claude_root_(std::move(claude_root)) {}

PromptLibrary PromptLibrary::standard() {
  return PromptLibrary(kovra_core::paths::app_data_dir() / "prompt-library", tool_roots::codex_home(),
                       tool_roots::claude_dir())
      .with_additional_clients(tool_roots::gemini_dir(), Location(tool_roots::opencode_dir()));
}

// Callable only on a temporary or a moved library, since it moves the whole object into the
// result. The map keeps its keys sorted, which gives clients() its fixed order.
PromptLibrary PromptLibrary::with_additional_clients(Location gemini_root, Location opencode_root) && {
  additional_roots_.insert_or_assign("gemini", std::move(gemini_root));
  additional_roots_.insert_or_assign("opencode", std::move(opencode_root));
  return std::move(*this);
}

std::vector<std::string> PromptLibrary::clients() const {
  std::vector<std::string> order = {"codex", "claude"};
  for (const auto& [client, root] : additional_roots_) order.push_back(client);
  return order;
}

// When a tool's folder was unusable, the stored Location is a refusal and is returned as it
// stands; callers get it as their own error.
Result<fs::path> PromptLibrary::client_root(std::string_view client) const {
  if (client == "claude") return claude_root_;
  if (client == "codex") return codex_root_;
  const auto found = additional_roots_.find(std::string(client));
  if (found == additional_roots_.end()) return refused(kUnsupportedClientMessage);
  return found->second;
}

Result<fs::path> PromptLibrary::prompt_file(std::string_view client) const {
  const fs::path root = KOVRA_TRY(client_root(client));
  return target_file(root, client);
}

Result<std::pair<fs::path, std::optional<std::string>>> PromptLibrary::current(
    std::string_view client) const {
  fs::path path = KOVRA_TRY(prompt_file(client));
  KOVRA_TRY(ensure_regular_file(path));
  // The limit is the one validate_input sets for content, so a saved prompt that is enabled can
  // still be read back and compared.
  std::optional<std::string> text = KOVRA_TRY(read_bounded(path, kMaxPromptFileBytes));
  return std::pair{std::move(path), std::move(text)};
}

Result<Store> PromptLibrary::load() const {
  // Must come before the read: recovery may finish or undo a store change, and a text read earlier
  // would then be stale.
  KOVRA_TRY(local_transaction::recover(
      store_path(), [this](std::string_view client) { return prompt_file(client); }));
  std::optional<std::string> text = KOVRA_TRY(read_bounded(store_path(), kMaxStoreBytes));
  // No file yet means an empty library, not an error.
  if (!text) return Store{};
  Result<Store> store = parse_store(*text);
  // A damaged store is an error and never an empty Store; otherwise the next save would overwrite
  // the user's prompts.
  if (!store.ok()) return refused(std::string(kDamagedPrefix) + store.error().message());
  return store;
}

Result<std::string> PromptLibrary::store_bytes(const Store& store) {
  std::string text = KOVRA_TRY(mcp::indented(kovra_core::json::write(store)));
  // load applies the same limit, so a store that passes here is not too large to be read again.
  if (text.size() > kMaxStoreBytes) return refused(kStoreTooLargeMessage);
  return text;
}

Result<void> PromptLibrary::save(const Store& store) const {
  // Stops before the write if something other than a regular file, such as a link or a folder,
  // sits at the store path.
  KOVRA_TRY(ensure_regular_file(store_path()));
  const std::string bytes = KOVRA_TRY(store_bytes(store));
  return kovra_core::atomic::write_atomic(store_path(), bytes, /*private_file=*/true);
}

// A disabled record is "disabled" whatever the file holds. An enabled one is "enabled" only when
// the file matches its content byte for byte; a missing file or one added newline makes it
// "changed".
Prompt PromptLibrary::view(const Record& record, const fs::path& file,
                           const std::optional<std::string>& text) {
  std::string state = "disabled";
  if (record.enabled) state = (text && *text == record.content) ? "enabled" : "changed";
  return Prompt{record.id,      record.client,   record.name,     record.description,
                record.content, std::move(state), record.revision, display(file)};
}

Result<std::optional<fs::path>> PromptLibrary::settle_journal(local_transaction::Settle how) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  // Goes to the journal directly and not through load, which would refuse on the very conflict
  // that is to be settled here.
  return local_transaction::settle(
      store_path(), [this](std::string_view client) { return prompt_file(client); }, how);
}

Result<Catalog> PromptLibrary::list() const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  const Store store = KOVRA_TRY(load());
  Catalog catalog;
  // Path and text of each client's file are kept, so that all its records are compared with one
  // reading of the file.
  std::map<std::string, std::pair<fs::path, std::optional<std::string>>> seen;
  for (const std::string& client : clients()) {
    auto [path, text] = KOVRA_TRY(current(client));
    struct stat st {};
    PromptFile file;
    file.client = client;
    file.path = display(path);
    file.exists = ::stat(path.c_str(), &st) == 0;
    file.has_content = text && !kovra_core::text::is_blank(*text);
    // Has to run before `text` is moved into `seen` below. An empty file still gets a revision,
    // that of the empty text, while a missing one gets none.
    if (text) file.revision = revision(*text);
    catalog.files.push_back(std::move(file));
    seen.emplace(client, std::pair{std::move(path), std::move(text)});
  }
  for (const auto& [key, record] : store.prompts) {
    const auto found = seen.find(record.client);
    // A single record with a client outside clients() makes the whole listing fail; it is not
    // skipped.
    if (found == seen.end()) return refused(kClientStateMessage);
    catalog.prompts.push_back(view(record, found->second.first, found->second.second));
  }
  // The rows arrive in store key order, and the stable sort keeps it for equal names, so prompts
  // of one client with the same name stay ordered by id.
  std::stable_sort(catalog.prompts.begin(), catalog.prompts.end(),
                   [](const Prompt& a, const Prompt& b) {
                     if (a.client != b.client) return a.client < b.client;
                     return a.name < b.name;
                   });
  return catalog;
}

Result<Prompt> PromptLibrary::save_prompt(const SavePrompt& input) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  KOVRA_TRY(validate_input(input));
  Store store = KOVRA_TRY(load());
  // Without an id, the first 12 hex digits of the content's hash serve as one. Creating the same
  // content twice for a client therefore finds the first record, and without its revision the
  // second request is refused.
  const std::string id = input.id ? *input.id : "prompt-" + revision(input.content).substr(0, 12);
  const std::string key = store_key(input.client, id);
  const auto found = store.prompts.find(key);
  if (found != store.prompts.end()) {
    // The prompt file holds the enabled record's content, and disabling compares the two. Editing
    // the record alone would break that match.
    if (found->second.enabled) return refused(kDisableBeforeEditMessage);
    // An existing record is replaced only if the caller has seen its latest revision, so an edit
    // made in between is not lost.
    if (!input.expected_revision || *input.expected_revision != found->second.revision) {
      return refused(kChangedMessage);
    }
  } else if (input.expected_revision) {
    // A revision was sent but the record is gone. Saving would bring back a prompt that was
    // deleted in the meantime.
    return refused(kDeletedMessage);
  }
  // Read before anything is stored, so an unreadable prompt file refuses the request with the
  // store unchanged. The text itself only serves the returned view.
  auto [path, text] = KOVRA_TRY(current(input.client));
  // Starts from defaults: disabled, with no applied revision or previous content. Nothing is lost
  // when it replaces a record, as set_enabled clears both fields on disabling.
  Record record;
  record.id = id;
  record.client = input.client;
  record.name = std::string(kovra_core::text::trim(input.name));
  record.description = std::string(kovra_core::text::trim(input.description));
  record.content = input.content;
  record.revision = saved_revision(record.content, record.name, record.description);
  store.prompts.insert_or_assign(key, record);
  KOVRA_TRY(save(store));
  return view(record, path, text);
}

// With "A" in the file and "B" in the prompt, enabling keeps "A" as previous_content and writes
// "B"; disabling requires "B", writes "A" back and clears the kept copy. If there was no file, the
// kept value is nullopt and disabling asks for its absence again.
Result<void> PromptLibrary::set_enabled(std::string_view client, std::string_view id,
                                        bool enable) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  Store store = KOVRA_TRY(load());
  const auto found = store.prompts.find(store_key(client, id));
  if (found == store.prompts.end()) return refused(kNotFoundMessage);
  auto [path, text] = KOVRA_TRY(current(client));
  // Refers into the local store copy, so the changes below are what store_bytes serialises, and an
  // early return leaves the disk untouched.
  Record& record = found->second;
  std::optional<std::string> after;
  if (enable) {
    if (record.enabled) {
      // Enabling twice does nothing while the file still matches; if it was edited, the caller is
      // told instead of the edit being overwritten.
      if (text && *text == record.content) return {};
      return refused(kFileChangedMessage);
    }
    // The record itself is disabled at this point, so a match here is always another prompt of the
    // same client.
    for (const auto& [key, other] : store.prompts) {
      if (other.client == record.client && other.enabled) return refused(kOtherEnabledMessage);
    }
    record.previous_content = text;
    record.enabled = true;
    record.applied_revision = record.revision;
    after = record.content;
  } else {
    if (!record.enabled) return {};
    // Putting the previous content back would wipe out an edit made to the file since enabling.
    if (!text || *text != record.content) return refused(kFileChangedMessage);
    record.enabled = false;
    record.applied_revision.reset();
    after = std::exchange(record.previous_content, std::nullopt);
  }
  // Built before the transaction, so a store grown too large by the kept previous content is
  // refused while both files are still as they were.
  const std::string bytes = KOVRA_TRY(store_bytes(store));
  KOVRA_TRY(ensure_regular_file(store_path()));
  // A prompt holds no secret: the user's file keeps its bits both ways; only
  // a file this system creates is private.
  std::vector<local_transaction::FileChange> changes;
  changes.push_back({std::string(client), path, text, after,
                     text ? kovra_core::backup::permission_bits(path) : std::nullopt});
  return local_transaction::commit_many(store_path(), std::move(changes), bytes);
}

// Copies the client's file into a new, disabled record and leaves the file alone. Enabling that
// record later keeps the same text as its previous content.
Result<Prompt> PromptLibrary::import_current(std::string_view client) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  Store store = KOVRA_TRY(load());
  auto [path, text] = KOVRA_TRY(current(client));
  if (!text) return refused(client_name(client) + " 的提示词文件不存在。");
  if (kovra_core::text::is_blank(*text)) return refused(kEmptyFileMessage);
  const std::string digest = revision(*text);
  const std::string base = "imported-" + digest.substr(0, 12);
  std::string id = base;
  // Importing the same text again adds a suffix: "imported-" with the 12 digits first, then the
  // same with "-2", then "-3". Earlier records are thus never replaced.
  for (std::size_t n = 2; store.prompts.contains(store_key(client, id)); ++n) {
    id = base + "-" + std::to_string(n);
  }
  Record record;
  record.id = id;
  record.client = std::string(client);
  record.name = "当前 " + client_name(client) + " 提示词";
  record.description = "从客户端当前提示词文件导入";
  record.content = *text;
  // The plain content hash, without the time that saved_revision mixes in.
  record.revision = digest;
  store.prompts.emplace(store_key(client, id), record);
  KOVRA_TRY(save(store));
  return view(record, path, text);
}

Result<void> PromptLibrary::remove(std::string_view client, std::string_view id) const {
  auto guard = KOVRA_TRY(LOCK.acquire());
  Store store = KOVRA_TRY(load());
  const auto found = store.prompts.find(store_key(client, id));
  // An enabled record holds the file's earlier text; erasing it would leave nothing to give back
  // on disabling.
  if (found != store.prompts.end() && found->second.enabled) {
    return refused(kDisableBeforeDeleteMessage);
  }
  if (found == store.prompts.end()) return refused(kNotFoundMessage);
  store.prompts.erase(found);
  return save(store);
}

// ---- Backups ---------------------------------------------------------------

namespace portable {

Result<Json> normalize(std::string_view bytes) {
  Result<Store> parsed = parse_store(bytes);
  if (!parsed.ok()) return refused(kBackupInvalidMessage);
  Store store = std::move(parsed).value();
  if (store.prompts.size() > kMaxBackupRecords) return refused(kBackupTooManyMessage);
  for (auto& [key, record] : store.prompts) {
    // The id is always set here, so each record's id is checked, while a save request may leave it
    // out.
    SavePrompt check{std::nullopt, record.id,          record.client,
                     record.name,  record.description, record.content};
    KOVRA_TRY(validate_input(check));
    // Lookups go by key but use the record's own client and id elsewhere, so both must agree:
    // "codex:review" has to hold client "codex" and id "review".
    if (key != store_key(record.client, record.id)) return refused(kBackupKeyMismatchMessage);
    // Enabled would claim that a prompt file holds this text now, which a backup cannot know; the
    // fields tied to that state are cleared with it.
    record.enabled = false;
    record.applied_revision.reset();
    record.previous_content.reset();
    // No time goes in, so normalising the same backup twice gives the same revisions.
    record.revision = revision(record.name + ":" + record.description + ":" + record.content);
  }
  // Going through store_bytes applies the store's size limit to the backup too; parsing the text
  // again yields the Json value to return.
  const std::string text = KOVRA_TRY(PromptLibrary::store_bytes(store));
  Result<kovra_core::json::Doc> doc = kovra_core::json::parse(text);
  if (!doc.ok()) return KovraError::from_json(doc.error().message());
  return doc->root().value();
}

}  // namespace portable

}  // namespace kovra_app::prompts

namespace kovra_core::json {

using kovra_app::prompts::Catalog;
using kovra_app::prompts::Prompt;
using kovra_app::prompts::PromptFile;
using kovra_app::prompts::Record;
using kovra_app::prompts::SavePrompt;
using kovra_app::prompts::Store;

Result<Record> Codec<Record>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Record");
  RecordReader r(n, "Record");
  Record v;
  r.required("id", v.id);
  r.required("client", v.client);
  r.required("name", v.name);
  r.required("description", v.description);
  r.required("content", v.content);
  r.required("enabled", v.enabled);
  r.required("revision", v.revision);
  // These two fields may be missing from a record; the ones above must be present.
  r.optional("applied_revision", v.applied_revision);
  r.optional("previous_content", v.previous_content);
  return r.finish(std::move(v));
}

Json Codec<Record>::write(const Record& v) {
  return object({{"id", v.id},
                 {"client", v.client},
                 {"name", v.name},
                 {"description", v.description},
                 {"content", v.content},
                 {"enabled", v.enabled},
                 {"revision", v.revision},
                 {"applied_revision", json::write(v.applied_revision)},
                 {"previous_content", json::write(v.previous_content)}});
}

Result<Store> Codec<Store>::read(const Node& n) {
  if (!n.value().is_object()) return invalid_type(n.value(), "struct Store");
  RecordReader r(n, "Store");
  Store v;
  // An object without "prompts" is refused, so `{}` is a damaged store and not an empty one.
  r.required("prompts", v.prompts);
  return r.finish(std::move(v));
}

Json Codec<Store>::write(const Store& v) { return object({{"prompts", json::write(v.prompts)}}); }

Result<SavePrompt> Codec<SavePrompt>::read(const Node& n) {
  RecordReader r(n, "SavePrompt");
  SavePrompt v;
  // Both may be absent, which is how a new prompt is asked for: no id means one is derived, and no
  // revision means no existing record is expected.
  r.optional("expected_revision", v.expected_revision);
  r.optional("id", v.id);
  r.required("client", v.client);
  r.required("name", v.name);
  r.optional_or("description", v.description, std::string{});
  r.required("content", v.content);
  return r.finish(std::move(v));
}

Json Codec<Prompt>::write(const Prompt& v) {
  return object({{"id", v.id},
                 {"client", v.client},
                 {"name", v.name},
                 {"description", v.description},
                 {"content", v.content},
                 {"state", v.state},
                 {"revision", v.revision},
                 {"target_file", v.target_file}});
}

Json Codec<PromptFile>::write(const PromptFile& v) {
  return object({{"client", v.client},
                 {"path", v.path},
                 {"exists", v.exists},
                 {"has_content", v.has_content},
                 {"revision", json::write(v.revision)}});
}

Json Codec<Catalog>::write(const Catalog& v) {
  Json prompts = Json::array();
  for (const Prompt& p : v.prompts) prompts.push_back(json::write(p));
  Json files = Json::array();
  for (const PromptFile& f : v.files) files.push_back(json::write(f));
  return object({{"prompts", std::move(prompts)},
                 {"files", std::move(files)},
                 {"warnings", Json(v.warnings)}});
}

}  // namespace kovra_core::json
