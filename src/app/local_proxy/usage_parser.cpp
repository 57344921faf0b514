#include "app/local_proxy/usage_parser.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <span>
#include <string_view>

#include "app/local_proxy/json_ops.h"

namespace kovra_app::local_proxy::usage_parser {

using json_ops::Json;
using json_ops::Picked;
using json_ops::PickPath;

namespace {

// The members the readers look at, as paths in preorder (see
// json_ops::pick), and how many there are.
constexpr std::pair<std::array<PickPath, ReplyFields::kPaths>, std::size_t> field_paths() {
  std::array<PickPath, ReplyFields::kPaths> paths{};
  std::size_t n = 0;
  const auto leaf = [&](std::string_view key, bool text = false) {
    if (n < paths.size()) paths[n] = {key, static_cast<std::uint8_t>(n + 1), text};
    ++n;
  };
  const auto open = [&](std::string_view key) {
    if (n < paths.size()) paths[n] = {key, 0, false};
    return n++;
  };
  const auto close = [&](std::size_t at) {
    if (at < paths.size()) paths[at].end = static_cast<std::uint8_t>(n);
  };
  const auto usage = [&] {
    const auto u = open("usage");
    for (std::string_view key : {"prompt_tokens", "completion_tokens", "input_tokens", "output_tokens",
                                 "cache_read_input_tokens", "prompt_cache_hit_tokens", "cache_creation_input_tokens"}) {
      leaf(key);
    }
    for (std::string_view details : {"input_tokens_details", "prompt_tokens_details"}) {
      const auto d = open(details);
      leaf("cached_tokens");
      leaf("cache_write_tokens");
      close(d);
    }
    const auto c = open("cache_creation");
    leaf("ephemeral_1h_input_tokens");
    close(c);
    close(u);
  };
  // The readers ask for "usage" most, then the names.
  usage();
  for (std::string_view key : {"model", "id", "type", "modelVersion", "responseId"}) leaf(key, true);
  const auto meta = open("usageMetadata");
  for (std::string_view key : {"promptTokenCount", "totalTokenCount", "cachedContentTokenCount"}) leaf(key);
  close(meta);
  for (std::string_view nested : {"message", "response"}) {
    const auto m = open(nested);
    leaf("model", true);
    leaf("id", true);
    usage();
    close(m);
  }
  return {paths, n};
}

constexpr auto kFieldPaths = field_paths();
static_assert(kFieldPaths.second == ReplyFields::kPaths);
constexpr std::span<const PickPath> kTable(kFieldPaths.first);

}  // namespace

// The members of the fields: a path, or the object itself (-1).
struct Field {
  const ReplyFields* of;
  int at;
};

struct FieldsAccess {
  static const Picked& slot(const Field& f) { return f.of->slots_[static_cast<std::size_t>(f.at)]; }
  static std::string_view text(const Field& f) {
    const Picked& s = slot(f);
    return std::string_view(f.of->texts_).substr(s.begin, s.size);
  }
  static void fill(ReplyFields& fields, const Json& object, std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; j = kTable[j].end) {
      Picked& slot = fields.slots_[j];
      slot = Picked{};
      const Json* m = json_ops::member(object, kTable[j].key);
      if (m == nullptr) continue;
      if (m->is_null()) {
        slot.kind = Picked::Kind::null;
      } else if (m->is_string()) {
        slot.kind = Picked::Kind::string;
        if (kTable[j].text) {
          const auto& text = m->get_ref<const std::string&>();
          slot.begin = static_cast<std::uint32_t>(fields.texts_.size());
          slot.size = static_cast<std::uint32_t>(text.size());
          fields.texts_ += text;
        }
      } else if (json_ops::non_negative_integer(*m, slot.count)) {
        slot.kind = Picked::Kind::count;
      } else if (m->is_object()) {
        slot.kind = Picked::Kind::object;
        fill(fields, *m, j + 1, kTable[j].end);
      } else {
        slot.kind = Picked::Kind::other;
      }
    }
  }
};

bool ReplyFields::read(std::string_view text) {
  texts_.clear();
  return json_ops::pick(text, kTable, slots_, texts_);
}

void ReplyFields::take(const Json& value) {
  texts_.clear();
  FieldsAccess::fill(*this, value, 0, kTable.size());
}

namespace {

// What the readers ask of what they read, alike for a value and for the
// fields read from a text: a member (none when absent or of a value that is
// not an object), its kind, its count, its text.
const Json* handle(const Json& value) { return &value; }
std::optional<Field> handle(const Field& field) { return field; }
Field handle_of(const ReplyFields& fields) { return Field{&fields, -1}; }
const Json& handle_of(const Json& value) { return value; }

const Json* member(const Json& value, std::string_view key) { return json_ops::member(value, key); }
std::optional<Field> member(const Field& field, std::string_view key) {
  std::size_t first = 0, last = kTable.size();
  if (field.at >= 0) {
    if (FieldsAccess::slot(field).kind != Picked::Kind::object) return std::nullopt;
    first = static_cast<std::size_t>(field.at) + 1;
    last = kTable[static_cast<std::size_t>(field.at)].end;
  }
  for (std::size_t j = first; j < last; j = kTable[j].end) {
    const std::string_view name = kTable[j].key;
    // Most names differ in their length or their first or last byte.
    if (name.size() != key.size() || name.front() != key.front() || name.back() != key.back() || name != key) {
      continue;
    }
    const Field m{field.of, static_cast<int>(j)};
    if (FieldsAccess::slot(m).kind == Picked::Kind::absent) return std::nullopt;
    return m;
  }
  // Only the paths above are ever asked for.
  return std::nullopt;
}

bool is_null(const Json& value) { return value.is_null(); }
bool is_null(const Field& field) { return field.at >= 0 && FieldsAccess::slot(field).kind == Picked::Kind::null; }
bool is_object(const Json& value) { return value.is_object(); }
bool is_object(const Field& field) {
  return field.at < 0 || FieldsAccess::slot(field).kind == Picked::Kind::object;
}
bool count_of(const Json& value, std::uint64_t& n) { return json_ops::non_negative_integer(value, n); }
bool count_of(const Field& field, std::uint64_t& n) {
  if (field.at < 0 || FieldsAccess::slot(field).kind != Picked::Kind::count) return false;
  n = FieldsAccess::slot(field).count;
  return true;
}
std::optional<std::string_view> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}
std::optional<std::string_view> text_of(const Field& field) {
  if (field.at < 0 || FieldsAccess::slot(field).kind != Picked::Kind::string) return std::nullopt;
  return FieldsAccess::text(field);
}

// The count at a path of members, when it is a non-negative integer.
template <class V>
std::optional<std::uint64_t> count_at(const V& root, std::initializer_list<std::string_view> path) {
  auto at = handle(root);
  for (std::string_view key : path) {
    at = member(*at, key);
    if (!at) return std::nullopt;
  }
  std::uint64_t n = 0;
  if (!count_of(*at, n)) return std::nullopt;
  return n;
}

template <class V>
bool present(const V& root, std::initializer_list<std::string_view> path) {
  auto at = handle(root);
  for (std::string_view key : path) {
    at = member(*at, key);
    if (!at) return false;
  }
  return true;
}

std::uint32_t low32(std::uint64_t n) { return static_cast<std::uint32_t>(n & 0xffffffffu); }

std::uint32_t low32(const std::optional<std::uint64_t>& n) { return n ? low32(*n) : 0; }

// The first of the paths whose count is a non-zero integer.
template <class V>
std::uint32_t first_non_zero(const V& body, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    auto n = count_at(body, path);
    if (n && *n != 0) return low32(*n);
  }
  return 0;
}

// The first of the paths that is present, when it is an integer.
template <class V>
std::uint32_t first_present(const V& body, std::initializer_list<std::initializer_list<std::string_view>> paths) {
  for (const auto& path : paths) {
    if (present(body, path)) return low32(count_at(body, path));
  }
  return 0;
}

// Of a reply's "usage".
template <class V>
void cache_counts(const V& usage, TokenUsage& u) {
  u.cache_read_tokens = first_non_zero(usage, {{"cache_read_input_tokens"},
                                               {"input_tokens_details", "cached_tokens"},
                                               {"prompt_tokens_details", "cached_tokens"},
                                               {"prompt_cache_hit_tokens"}});
  u.cache_write_tokens = first_present(usage, {{"cache_creation_input_tokens"},
                                               {"input_tokens_details", "cache_write_tokens"},
                                               {"prompt_tokens_details", "cache_write_tokens"}});
}

// The string member `key`, or nullptr when absent or not a string.
template <class V>
std::optional<std::string_view> string_member(const V& body, std::string_view key) {
  const auto m = member(body, key);
  if (!m) return std::nullopt;
  return text_of(*m);
}

template <class V>
std::optional<std::string> string_at(const V& body, std::string_view key) {
  const auto s = string_member(body, key);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// The member `key` when it is a non-empty string.
template <class V>
std::optional<std::string> reply_id(const V& body, std::string_view key) {
  auto id = string_at(body, key);
  if (id && id->empty()) return std::nullopt;
  return id;
}

template <class V>
std::uint32_t claude_cache_creation_1h_tokens(const V& usage) {
  return low32(count_at(usage, {"cache_creation", "ephemeral_1h_input_tokens"}));
}

template <class V>
std::optional<TokenUsage> openai_style(const V& body, std::string_view in, std::string_view out) {
  // Every count is of the usage member.
  const auto usage = member(body, "usage");
  if (!usage) return std::nullopt;
  auto input = count_at(*usage, {in});
  auto output = count_at(*usage, {out});
  if (!input || !output) return std::nullopt;
  TokenUsage u;
  u.input_tokens = low32(*input);
  u.output_tokens = low32(*output);
  cache_counts(*usage, u);
  u.model = string_at(body, "model");
  u.response_id = reply_id(body, "id");
  return u;
}

template <class V>
std::optional<TokenUsage> claude_response(const V& body) {
  const auto usage = member(body, "usage");
  if (!usage) return std::nullopt;
  auto input = count_at(*usage, {"input_tokens"});
  auto output = count_at(*usage, {"output_tokens"});
  if (!input || !output) return std::nullopt;
  TokenUsage u;
  u.input_tokens = low32(*input);
  u.output_tokens = low32(*output);
  u.cache_read_tokens = low32(count_at(*usage, {"cache_read_input_tokens"}));
  u.cache_write_tokens = low32(count_at(*usage, {"cache_creation_input_tokens"}));
  u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
  u.model = string_at(body, "model");
  u.response_id = reply_id(body, "id");
  return u;
}

template <class V>
std::optional<TokenUsage> gemini_response(const V& body) {
  const auto meta = member(body, "usageMetadata");
  if (!meta) return std::nullopt;
  auto prompt = count_at(*meta, {"promptTokenCount"});
  auto total = count_at(*meta, {"totalTokenCount"});
  if (!prompt || !total) return std::nullopt;
  TokenUsage u;
  u.input_tokens = low32(*prompt);
  u.output_tokens = low32(*total >= *prompt ? *total - *prompt : 0);
  u.cache_read_tokens = low32(count_at(*meta, {"cachedContentTokenCount"}));
  u.model = string_at(body, "modelVersion");
  u.response_id = reply_id(body, "responseId");
  return u;
}

template <class V>
std::optional<TokenUsage> reply(const V& body, std::string_view protocol) {
  if (!is_object(body)) return std::nullopt;
  if (protocol == "anthropic") return claude_response(body);
  if (protocol == "gemini_native") return gemini_response(body);
  const auto u = member(body, "usage");
  if (!u || !is_object(*u)) return std::nullopt;
  if (member(*u, "prompt_tokens")) return openai_style(body, "prompt_tokens", "completion_tokens");
  if (member(*u, "input_tokens")) return openai_style(body, "input_tokens", "output_tokens");
  return std::nullopt;
}

template <class E>
std::optional<TokenUsage> claude_stream(const std::vector<E>& events) {
  TokenUsage u;
  // Whether the input count came from a message_delta.
  bool input_from_delta = false;
  for (const E& e : events) {
    const auto& event = handle_of(e);
    const auto type = string_member(event, "type");
    if (!type) continue;
    if (*type == "message_start") {
      const auto m = member(event, "message");
      if (!m) continue;
      if (!u.model) u.model = string_at(*m, "model");
      if (!u.response_id) u.response_id = reply_id(*m, "id");
      const auto usage = member(*m, "usage");
      if (!usage) continue;
      if (auto n = count_at(*usage, {"input_tokens"})) u.input_tokens = low32(*n);
      u.cache_read_tokens = low32(count_at(*usage, {"cache_read_input_tokens"}));
      u.cache_write_tokens = low32(count_at(*usage, {"cache_creation_input_tokens"}));
      u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
    } else if (*type == "message_delta") {
      const auto usage = member(event, "usage");
      if (!usage) continue;
      if (auto n = count_at(*usage, {"output_tokens"})) u.output_tokens = low32(*n);
      const auto in = count_at(*usage, {"input_tokens"});
      const auto read = count_at(*usage, {"cache_read_input_tokens"});
      const auto write = count_at(*usage, {"cache_creation_input_tokens"});
      const std::uint32_t d_in = low32(in);
      if (in && d_in > 0 &&
          (u.input_tokens == 0 || d_in < u.input_tokens || (input_from_delta && d_in == u.input_tokens))) {
        u.input_tokens = d_in;
        input_from_delta = true;
        if (read) u.cache_read_tokens = low32(*read);
        if (write) {
          u.cache_write_tokens = low32(*write);
          u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
        }
      } else {
        // Counts held from earlier events stay; a delta only fills gaps.
        if (read && u.cache_read_tokens == 0) u.cache_read_tokens = low32(*read);
        if (write && u.cache_write_tokens == 0) {
          u.cache_write_tokens = low32(*write);
          u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
        }
      }
    }
  }
  if (u.input_tokens == 0 && u.output_tokens == 0 && u.cache_read_tokens == 0 && u.cache_write_tokens == 0) {
    return std::nullopt;
  }
  return u;
}

template <class E>
std::optional<TokenUsage> gemini_stream(const std::vector<E>& chunks) {
  std::uint64_t prompt = 0, total = 0, cached = 0;
  TokenUsage u;
  for (const E& c : chunks) {
    const auto& chunk = handle_of(c);
    if (const auto meta = member(chunk, "usageMetadata")) {
      prompt = count_at(*meta, {"promptTokenCount"}).value_or(0);
      total = count_at(*meta, {"totalTokenCount"}).value_or(0);
      cached = count_at(*meta, {"cachedContentTokenCount"}).value_or(0);
    }
    if (!u.model) u.model = string_at(chunk, "modelVersion");
    if (!u.response_id) u.response_id = reply_id(chunk, "responseId");
  }
  if (prompt == 0 && total == 0) return std::nullopt;
  u.input_tokens = low32(prompt);
  u.output_tokens = low32(total >= prompt ? total - prompt : 0);
  u.cache_read_tokens = low32(cached);
  return u;
}

template <class E>
std::optional<TokenUsage> codex_stream(const std::vector<E>& events) {
  // 1. The first completed Responses event with its response decides.
  for (const E& e : events) {
    const auto& event = handle_of(e);
    const auto type = string_member(event, "type");
    const auto r = member(event, "response");
    if (!type || *type != "response.completed" || !r) continue;
    const auto usage = member(*r, "usage");
    if (!usage) return std::nullopt;
    if (member(*usage, "prompt_tokens")) return openai_style(*r, "prompt_tokens", "completion_tokens");
    if (member(*usage, "input_tokens")) return openai_style(*r, "input_tokens", "output_tokens");
    return std::nullopt;
  }
  // 2. The last event with Responses-style counts of its own.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto& event = handle_of(*it);
    if (!present(event, {"usage", "input_tokens"})) continue;
    if (auto u = openai_style(event, "input_tokens", "output_tokens")) return u;
  }
  // 3. The last Chat chunk with usage; its id, when it has none, is the
  // first one the stream gave.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto& event = handle_of(*it);
    const auto usage = member(event, "usage");
    if (!usage || is_null(*usage)) continue;
    auto u = openai_style(event, "prompt_tokens", "completion_tokens");
    if (u && !u->response_id) {
      for (const E& first : events) {
        if ((u->response_id = reply_id(handle_of(first), "id"))) break;
      }
    }
    return u;
  }
  return std::nullopt;
}

}  // namespace

bool ReplyFields::has(std::string_view key) const {
  const auto m = member(Field{this, -1}, key);
  return m && !is_null(*m);
}

std::optional<std::string_view> ReplyFields::text(std::string_view key) const {
  return string_member(Field{this, -1}, key);
}

std::optional<TokenUsage> TokenUsage::from_openai_response(const Json& body) {
  return openai_style(body, "prompt_tokens", "completion_tokens");
}

std::optional<TokenUsage> TokenUsage::from_codex_response(const Json& body) {
  return openai_style(body, "input_tokens", "output_tokens");
}

std::optional<TokenUsage> TokenUsage::from_claude_response(const Json& body) { return claude_response(body); }

std::optional<TokenUsage> TokenUsage::from_gemini_response(const Json& body) { return gemini_response(body); }

std::optional<TokenUsage> TokenUsage::from_reply(const Json& body, std::string_view protocol) {
  return reply(body, protocol);
}

std::optional<TokenUsage> TokenUsage::from_reply(const ReplyFields& body, std::string_view protocol) {
  return reply(handle_of(body), protocol);
}

std::optional<TokenUsage> TokenUsage::from_claude_stream_events(const std::vector<Json>& events) {
  return claude_stream(events);
}

std::optional<TokenUsage> TokenUsage::from_claude_stream_events(const std::vector<ReplyFields>& events) {
  return claude_stream(events);
}

std::optional<TokenUsage> TokenUsage::from_gemini_stream_chunks(const std::vector<Json>& chunks) {
  return gemini_stream(chunks);
}

std::optional<TokenUsage> TokenUsage::from_gemini_stream_chunks(const std::vector<ReplyFields>& chunks) {
  return gemini_stream(chunks);
}

std::optional<TokenUsage> TokenUsage::from_codex_stream_events_auto(const std::vector<Json>& events) {
  return codex_stream(events);
}

std::optional<TokenUsage> TokenUsage::from_codex_stream_events_auto(const std::vector<ReplyFields>& events) {
  return codex_stream(events);
}

std::string TokenUsage::dedup_request_id(const std::optional<std::pair<std::string, std::string>>& scope) const {
  static std::atomic<std::uint64_t> sequence{0};
  if (!response_id) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return "proxy-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<std::int64_t>(micros)) +
           "-" + std::to_string(sequence.fetch_add(1));
  }
  if (!scope) return "session:" + *response_id;
  return "session:" + scope->first + ":" + scope->second + ":" + *response_id;
}

}  // namespace kovra_app::local_proxy::usage_parser
