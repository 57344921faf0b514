/*
 * Turns an upstream reply, or the events of a stream, into a TokenUsage, reading either a parsed
 * JSON value or the slots of a ReplyFields. A table built at compile time lists the wanted members
 * in preorder, and a ReplyFields keeps one slot for each path of it, which read() or take() must
 * fill before a reader looks. Overloads of member, count_of and text_of hide which of the two
 * sources is read, so that a single template serves both. Counts stay 64 bits wide while they are
 * compared or subtracted and are cut to 32 bits when stored. The stream readers walk the events in
 * arrival order or backwards, as each protocol's rule for the deciding event demands.
 */
#include "app/local_proxy/usage_parser.h"

#include <unistd.h>

#include <array>
#include <cassert>
#include <atomic>
#include <charconv>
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
// json_ops::pick), and how many there are. A reply, its "message" and its
// "response" begin alike (model, id, usage), so that a member of any of them
// stands at the same distance from the path of its object (see Key).
constexpr std::pair<std::array<PickPath, ReplyFields::kPaths>, std::size_t> field_paths() {
  std::array<PickPath, ReplyFields::kPaths> paths{};
  std::size_t n = 0;
  const auto leaf = [&](std::string_view key, bool text = false) {
    // A leaf's end is the index just after it, which is also where its next sibling stands. Past
    // the array nothing is written but n still grows, so a list that is too long shows up as a
    // wrong count in the static_assert below.
    if (n < paths.size()) paths[n] = {key, static_cast<std::uint8_t>(n + 1), text, 0};
    ++n;
  };
  const auto open = [&](std::string_view key) {
    // The end is not known until the children are laid down, so 0 stands here until close() is
    // given the returned index. Each open() needs its close(), as a walk by `end` would otherwise
    // jump back to path 0.
    if (n < paths.size()) paths[n] = {key, 0, false, 0};
    return n++;
  };
  const auto close = [&](std::size_t at) {
    if (at < paths.size()) paths[at].end = static_cast<std::uint8_t>(n);
  };
  const auto head = [&] {
    leaf("model", true);
    leaf("id", true);
    // Within head() the order is fixed: the keys below hold distances, not indexes, and those are
    // reused for "message" and "response". With the root before path 0, "model", "id" and "usage"
    // are paths 0, 1 and 2, and "usage" with all it holds ends at 18.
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
  head();
  for (std::string_view key : {"type", "modelVersion", "responseId"}) leaf(key, true);
  const auto meta = open("usageMetadata");
  for (std::string_view key : {"promptTokenCount", "totalTokenCount", "cachedContentTokenCount"}) leaf(key);
  close(meta);
  // The same 18 paths again under each of the two: "message" stands at 25 with its members at 26
  // to 43, and "response" at 44 with its members at 45 to 62, which makes the 63 of kPaths.
  for (std::string_view nested : {"message", "response"}) {
    const auto m = open(nested);
    head();
    close(m);
  }
  // Each group of siblings: the reply's members, and those of each object.
  const auto group = [&](std::size_t first, std::size_t last) {
    std::uint32_t bits = 0;
    // Stepping by `end` skips what a sibling holds, so only keys of one level are joined. The
    // union is kept on the first path of the group.
    for (std::size_t j = first; j < last; j = paths[j].end) bits |= json_ops::key_bit(paths[j].key);
    paths[first].siblings = bits;
  };
  // Needs every `end` in place, so it runs after all the close() calls. It is skipped when the
  // list overran the array, as the walks would then read past it.
  if (n <= paths.size()) {
    group(0, n);
    for (std::size_t j = 0; j < n; ++j) {
      // An object path has an end beyond the next index, and its first child is at j + 1. A leaf's
      // end equals j + 1, so it forms no group.
      if (paths[j].end > j + 1) group(j + 1, paths[j].end);
    }
  }
  return {paths, n};
}

constexpr auto kFieldPaths = field_paths();
// Adding or dropping a member above must go with a change of kPaths, since a ReplyFields has
// exactly that many slots.
static_assert(kFieldPaths.second == ReplyFields::kPaths);
constexpr std::span<const PickPath> kTable(kFieldPaths.first);

// A member the readers ask for: its name, and how far its path stands from
// the path of the object that holds it (the reply itself standing just before
// the first path), so that a member read from the text is found at once.
struct Key {
  std::string_view name;
  // Relative to the parent, so one key serves several objects. "usage" has offset 3: from the root
  // at -1 that is path 2, and from "message" at 25 it is path 28.
  int offset;
};

// With -1 for the root, parent + 1 is the first child for the root as for any other object.
constexpr int kRoot = -1;

// The key of the member `name` of the object at `parent`; none such fails
// the build.
consteval Key key_in(int parent, std::string_view name) {
  const std::size_t first = static_cast<std::size_t>(parent + 1);
  const std::size_t last = parent < 0 ? kTable.size() : kTable[static_cast<std::size_t>(parent)].end;
  // Looks at direct children only, since `end` passes over whatever a child holds.
  for (std::size_t j = first; j < last; j = kTable[j].end) {
    if (kTable[j].key == name) return Key{name, static_cast<int>(j) - parent};
  }
  // A throw reached in a consteval function is no constant expression, so a misspelt name stops
  // the build here.
  throw "no such path";
}

// Whether the `count` paths after `a` and after `b` are the same paths.
consteval bool alike(int a, int b, int count) {
  for (int k = 1; k <= count; ++k) {
    const PickPath& x = kTable[static_cast<std::size_t>(a + k)];
    const PickPath& y = kTable[static_cast<std::size_t>(b + k)];
    // Ends are compared as distances from a and b, since the two runs lie at different places in
    // the table.
    if (x.key != y.key || x.text != y.text || x.end - a != y.end - b) return false;
  }
  return true;
}

constexpr Key kModel = key_in(kRoot, "model"), kId = key_in(kRoot, "id"), kUsage = key_in(kRoot, "usage");
constexpr Key kType = key_in(kRoot, "type"), kModelVersion = key_in(kRoot, "modelVersion"),
              kResponseId = key_in(kRoot, "responseId"), kUsageMetadata = key_in(kRoot, "usageMetadata"),
              kMessage = key_in(kRoot, "message"), kResponse = key_in(kRoot, "response");
// A reply's model, id and usage, and a message's and a response's.
constexpr int kHead = static_cast<int>(kTable[static_cast<std::size_t>(kRoot + kUsage.offset)].end) - kRoot - 1;
// This is what allows kModel, kId, kUsage and the keys under kUsageAt to be applied to a message
// or a response. A member put into one of the three alone fails here instead of reading a
// neighbour's slot.
static_assert(alike(kRoot, kRoot + kMessage.offset, kHead) && alike(kRoot, kRoot + kResponse.offset, kHead));

constexpr int kUsageAt = kRoot + kUsage.offset;
constexpr Key kPromptTokens = key_in(kUsageAt, "prompt_tokens"),
              kCompletionTokens = key_in(kUsageAt, "completion_tokens"),
              kInputTokens = key_in(kUsageAt, "input_tokens"), kOutputTokens = key_in(kUsageAt, "output_tokens"),
              kCacheReadInput = key_in(kUsageAt, "cache_read_input_tokens"),
              kPromptCacheHit = key_in(kUsageAt, "prompt_cache_hit_tokens"),
              kCacheCreationInput = key_in(kUsageAt, "cache_creation_input_tokens"),
              kInputDetails = key_in(kUsageAt, "input_tokens_details"),
              kPromptDetails = key_in(kUsageAt, "prompt_tokens_details"),
              kCacheCreation = key_in(kUsageAt, "cache_creation");
constexpr Key kCachedTokens = key_in(kUsageAt + kInputDetails.offset, "cached_tokens"),
              kCacheWriteTokens = key_in(kUsageAt + kInputDetails.offset, "cache_write_tokens");
// The two keys above were taken from input_tokens_details but are also asked of
// prompt_tokens_details, so both must hold the same two paths in the same order.
static_assert(alike(kUsageAt + kInputDetails.offset, kUsageAt + kPromptDetails.offset, 2));
constexpr Key kEphemeral1h = key_in(kUsageAt + kCacheCreation.offset, "ephemeral_1h_input_tokens");
constexpr int kMetaAt = kRoot + kUsageMetadata.offset;
constexpr Key kPromptTokenCount = key_in(kMetaAt, "promptTokenCount"),
              kTotalTokenCount = key_in(kMetaAt, "totalTokenCount"),
              kCachedContentTokenCount = key_in(kMetaAt, "cachedContentTokenCount");

}  // namespace

// The members of the fields: a path, or the object itself (-1).
struct Field {
  const ReplyFields* of;
  int at;
};

// Declared outside the unnamed namespace because ReplyFields befriends this very name; inside it,
// it would be another type without access to the slots.
struct FieldsAccess {
  // The root has no slot, so callers test for a negative `at` before they come here.
  static const Picked& slot(const Field& f) { return f.of->slots_[static_cast<std::size_t>(f.at)]; }
  static std::string_view text(const Field& f) {
    const Picked& s = slot(f);
    // Slots keep an offset and a size instead of a view, because texts_ may move while later
    // strings are appended to it.
    return std::string_view(f.of->texts_).substr(s.begin, s.size);
  }
  static void fill(ReplyFields& fields, const Json& object, std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; j = kTable[j].end) {
      Picked& slot = fields.slots_[j];
      // Cleared first, so that nothing of an earlier fill remains. When the member is missing or
      // no object, the slots of its children are left as they were; member() never gets to them,
      // as it first checks that the parent is an object.
      slot = Picked{};
      const Json* m = json_ops::member(object, kTable[j].key);
      if (m == nullptr) continue;
      if (m->is_null()) {
        // Null is kept apart from absent: a null member still counts as present for
        // first_present() and either_style(), while has() reports it as not there.
        slot.kind = Picked::Kind::null;
      } else if (m->is_string()) {
        slot.kind = Picked::Kind::string;
        // Only paths marked as text keep their characters. A count sent as a string, such as "12",
        // is noted as a string and so gives no count.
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
        // The children of path j are the paths from j + 1 up to its end, so the recursion stays
        // inside that range.
        fill(fields, *m, j + 1, kTable[j].end);
      } else {
        slot.kind = Picked::Kind::other;
      }
    }
  }
};

bool ReplyFields::read(std::string_view text) {
  // Clearing leaves the capacity in place for the next text, which is why release() exists. Views
  // handed out by text() do not outlive this call.
  texts_.clear();
  return json_ops::pick(text, kTable, slots_, texts_);
}

void ReplyFields::take(const Json& value) {
  texts_.clear();
  FieldsAccess::fill(*this, value, 0, kTable.size());
}

void ReplyFields::release(std::size_t bytes) {
  // Clearing would not give storage back; swapping with an empty temporary does. The slots still
  // hold offsets into the dropped text, so string members must not be read again until the next
  // read() or take().
  if (texts_.capacity() > bytes) std::string().swap(texts_);
}

namespace {

// What the readers ask of what they read, alike for a value and for the
// fields read from a text: a member (none when absent or of a value that is
// not an object), its kind, its count, its text.
const Json* handle(const Json& value) { return &value; }
// A pointer and an optional are both tested and dereferenced alike, which is all that member_at()
// asks of what it walks.
std::optional<Field> handle(const Field& field) { return field; }
Field handle_of(const ReplyFields& fields) { return Field{&fields, kRoot}; }
const Json& handle_of(const Json& value) { return value; }

const Json* member(const Json& value, Key key) { return json_ops::member(value, key.name); }
std::optional<Field> member(const Field& field, Key key) {
  // The root counts as an object without a look at a slot. For any other field this test is
  // needed, as the slots under a member that is no object may hold what an earlier reply left.
  if (field.at >= 0 && FieldsAccess::slot(field).kind != Picked::Kind::object) return std::nullopt;
  const Field m{field.of, field.at + key.offset};
  // Only the keys above are asked for, each of an object that holds it.
  assert(m.at >= 0 && static_cast<std::size_t>(m.at) < kTable.size() &&
         kTable[static_cast<std::size_t>(m.at)].key == key.name);
  if (FieldsAccess::slot(m).kind == Picked::Kind::absent) return std::nullopt;
  return m;
}

// A top-level member by its name, for the callers that name one.
std::optional<Field> named(const Field& root, std::string_view key) {
  // Goes over the top level only. A name that is not in the table is reported as absent, whatever
  // the text held.
  for (std::size_t j = 0; j < kTable.size(); j = kTable[j].end) {
    if (kTable[j].key != key) continue;
    const Field m{root.of, static_cast<int>(j)};
    if (FieldsAccess::slot(m).kind == Picked::Kind::absent) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

bool is_null(const Json& value) { return value.is_null(); }
bool is_null(const Field& field) { return field.at >= 0 && FieldsAccess::slot(field).kind == Picked::Kind::null; }
bool is_object(const Json& value) { return value.is_object(); }
bool is_object(const Field& field) {
  // The root of a ReplyFields always passes. Had take() been given something that is no object,
  // its members would all be absent and the readers would find no usage.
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
  // The view points into the value itself and lasts no longer than it does.
  return std::string_view(value.get_ref<const std::string&>());
}
std::optional<std::string_view> text_of(const Field& field) {
  if (field.at < 0 || FieldsAccess::slot(field).kind != Picked::Kind::string) return std::nullopt;
  return FieldsAccess::text(field);
}

// The member at a path of members, when each is there.
template <class V>
auto member_at(const V& root, std::initializer_list<Key> path) {
  // For an empty path this is the root itself. At the first missing step the loop ends with a null
  // pointer or an empty optional, which the caller tests.
  auto at = handle(root);
  for (const Key key : path) {
    at = member(*at, key);
    if (!at) break;
  }
  return at;
}

// The count of a member, when it is there and a non-negative integer.
template <class M>
std::optional<std::uint64_t> count_in(const M& at) {
  std::uint64_t n = 0;
  // A failed count is an empty result and not 0, so that a reader can tell a missing count from
  // one that was sent as 0.
  if (!at || !count_of(*at, n)) return std::nullopt;
  return n;
}

// The count at a path of members, when it is a non-negative integer.
template <class V>
std::optional<std::uint64_t> count_at(const V& root, std::initializer_list<Key> path) {
  return count_in(member_at(root, path));
}

template <class V>
bool present(const V& root, std::initializer_list<Key> path) {
  return static_cast<bool>(member_at(root, path));
}

std::uint32_t low32(std::uint64_t n) { return static_cast<std::uint32_t>(n & 0xffffffffu); }

// This is where an absent count becomes 0, for the counts a reader does not require.
std::uint32_t low32(const std::optional<std::uint64_t>& n) { return n ? low32(*n) : 0; }

// The first of the paths whose count is a non-zero integer.
template <class V>
std::uint32_t first_non_zero(const V& body, std::initializer_list<std::initializer_list<Key>> paths) {
  for (const auto& path : paths) {
    auto n = count_at(body, path);
    // A 0 does not settle the matter: with cache_read_input_tokens 0 and a cached_tokens of 12 in
    // input_tokens_details, the result is 12.
    if (n && *n != 0) return low32(*n);
  }
  return 0;
}

// The first of the paths that is present, when it is an integer.
template <class V>
std::uint32_t first_present(const V& body, std::initializer_list<std::initializer_list<Key>> paths) {
  for (const auto& path : paths) {
    // Unlike first_non_zero(), the first member that is there ends the search even when it is 0,
    // null or a string: cache_creation_input_tokens of null gives 0 though the details hold a
    // cache_write_tokens of 5.
    if (const auto at = member_at(body, path)) return low32(count_in(at));
  }
  return 0;
}

// Of a reply's "usage".
template <class V>
void cache_counts(const V& usage, TokenUsage& u) {
  u.cache_read_tokens = first_non_zero(usage, {{kCacheReadInput},
                                               {kInputDetails, kCachedTokens},
                                               {kPromptDetails, kCachedTokens},
                                               {kPromptCacheHit}});
  u.cache_write_tokens = first_present(usage, {{kCacheCreationInput},
                                               {kInputDetails, kCacheWriteTokens},
                                               {kPromptDetails, kCacheWriteTokens}});
}

// The string member `key`, or nullptr when absent or not a string.
template <class V>
std::optional<std::string_view> string_member(const V& body, Key key) {
  const auto m = member(body, key);
  if (!m) return std::nullopt;
  return text_of(*m);
}

// `to` takes the string member `key` (a non-empty one only, with
// `non_empty`), or none when absent or of another kind.
template <class V>
void take_text(std::optional<std::string>& to, const V& body, Key key, bool non_empty = false) {
  const auto s = string_member(body, key);
  if (!s || (non_empty && s->empty())) {
    // The target is always overwritten, so the stream readers, which want the first value seen,
    // test for an empty one before they ask.
    to.reset();
  } else {
    to.emplace(*s);
  }
}

template <class V>
std::optional<std::string> string_at(const V& body, Key key) {
  std::optional<std::string> s;
  take_text(s, body, key);
  return s;
}

// The member `key` when it is a non-empty string.
template <class V>
std::optional<std::string> reply_id(const V& body, Key key) {
  std::optional<std::string> s;
  take_text(s, body, key, true);
  return s;
}

template <class V>
std::uint32_t claude_cache_creation_1h_tokens(const V& usage) {
  return low32(count_at(usage, {kCacheCreation, kEphemeral1h}));
}

// Of `body` whose "usage" is `usage`.
template <class V, class U>
std::optional<TokenUsage> openai_counts(const V& body, const U& usage, Key in, Key out) {
  // Every count is of the usage member.
  auto input = count_at(usage, {in});
  auto output = count_at(usage, {out});
  std::optional<TokenUsage> made;
  // Both counts are required. A usage that is null or no object has neither and ends here too.
  if (!input || !output) return made;
  TokenUsage& u = made.emplace();
  u.input_tokens = low32(*input);
  u.output_tokens = low32(*output);
  cache_counts(usage, u);
  take_text(u.model, body, kModel);
  take_text(u.response_id, body, kId, true);
  return made;
}

template <class V>
std::optional<TokenUsage> openai_style(const V& body, Key in, Key out) {
  const auto usage = member(body, kUsage);
  if (!usage) return std::nullopt;
  return openai_counts(body, *usage, in, out);
}

// Of `body` whose "usage" is `usage`, by the usage block's kind of counts
// (Chat Completions or Responses).
template <class V, class U>
std::optional<TokenUsage> either_style(const V& body, const U& usage) {
  // Chosen by presence and not by value: a usage with prompt_tokens null is taken as Chat
  // Completions and gives none, even if input_tokens beside it is a good count.
  if (member(usage, kPromptTokens)) return openai_counts(body, usage, kPromptTokens, kCompletionTokens);
  if (member(usage, kInputTokens)) return openai_counts(body, usage, kInputTokens, kOutputTokens);
  return std::nullopt;
}

template <class V>
std::optional<TokenUsage> claude_response(const V& body) {
  const auto usage = member(body, kUsage);
  if (!usage) return std::nullopt;
  auto input = count_at(*usage, {kInputTokens});
  auto output = count_at(*usage, {kOutputTokens});
  std::optional<TokenUsage> made;
  if (!input || !output) return made;
  TokenUsage& u = made.emplace();
  u.input_tokens = low32(*input);
  u.output_tokens = low32(*output);
  // Only Anthropic's own names are looked at here, not the alternatives that cache_counts() tries.
  u.cache_read_tokens = low32(count_at(*usage, {kCacheReadInput}));
  u.cache_write_tokens = low32(count_at(*usage, {kCacheCreationInput}));
  u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
  take_text(u.model, body, kModel);
  take_text(u.response_id, body, kId, true);
  return made;
}

template <class V>
std::optional<TokenUsage> gemini_response(const V& body) {
  const auto meta = member(body, kUsageMetadata);
  if (!meta) return std::nullopt;
  auto prompt = count_at(*meta, {kPromptTokenCount});
  auto total = count_at(*meta, {kTotalTokenCount});
  std::optional<TokenUsage> made;
  if (!prompt || !total) return made;
  TokenUsage& u = made.emplace();
  u.input_tokens = low32(*prompt);
  // Output is what the total has beyond the prompt: a prompt of 100 and a total of 130 give 30. A
  // total below the prompt gives 0, since the unsigned difference would wrap to a huge number.
  u.output_tokens = low32(*total >= *prompt ? *total - *prompt : 0);
  u.cache_read_tokens = low32(count_at(*meta, {kCachedContentTokenCount}));
  take_text(u.model, body, kModelVersion);
  take_text(u.response_id, body, kResponseId, true);
  return made;
}

template <class V>
std::optional<TokenUsage> reply(const V& body, std::string_view protocol) {
  if (!is_object(body)) return std::nullopt;
  if (protocol == "anthropic") return claude_response(body);
  if (protocol == "gemini_native") return gemini_response(body);
  // Any other protocol name comes here and is judged by its usage block alone.
  const auto u = member(body, kUsage);
  if (!u || !is_object(*u)) return std::nullopt;
  return either_style(body, *u);
}

template <class E>
std::optional<TokenUsage> claude_stream(const std::vector<E>& events) {
  TokenUsage u;
  // Whether the input count came from a message_delta.
  bool input_from_delta = false;
  for (const E& e : events) {
    const auto& event = handle_of(e);
    const auto type = string_member(event, kType);
    if (!type) continue;
    if (*type == "message_start") {
      const auto m = member(event, kMessage);
      if (!m) continue;
      // The names are taken before usage is looked at, so a message_start without usage still
      // supplies them. The first that is found stays.
      if (!u.model) u.model = string_at(*m, kModel);
      if (!u.response_id) u.response_id = reply_id(*m, kId);
      const auto usage = member(*m, kUsage);
      if (!usage) continue;
      if (auto n = count_at(*usage, {kInputTokens})) u.input_tokens = low32(*n);
      // Set without a test, so a message_start whose usage lacks a cache count puts it back to 0.
      u.cache_read_tokens = low32(count_at(*usage, {kCacheReadInput}));
      u.cache_write_tokens = low32(count_at(*usage, {kCacheCreationInput}));
      u.cache_write_1h_tokens = claude_cache_creation_1h_tokens(*usage);
    } else if (*type == "message_delta") {
      const auto usage = member(event, kUsage);
      if (!usage) continue;
      // Each delta replaces the output count and does not add to it, so the last one that carries
      // the count stands.
      if (auto n = count_at(*usage, {kOutputTokens})) u.output_tokens = low32(*n);
      const auto in = count_at(*usage, {kInputTokens});
      const auto read = count_at(*usage, {kCacheReadInput});
      const auto write = count_at(*usage, {kCacheCreationInput});
      const std::uint32_t d_in = low32(in);
      // With 1000 from message_start, a delta of 400 replaces it and brings its own cache counts;
      // a further delta of 400 is accepted as well, so those can be renewed, while one of 900 is
      // not. A delta that merely repeats message_start's 1000 goes to the other branch, and one of
      // 0 never replaces anything.
      if (in && d_in > 0 &&
          (u.input_tokens == 0 || d_in < u.input_tokens || (input_from_delta && d_in == u.input_tokens))) {
        u.input_tokens = d_in;
        input_from_delta = true;
        if (read) u.cache_read_tokens = low32(*read);
        if (write) {
          u.cache_write_tokens = low32(*write);
          // The 1h count is part of the write count, so the two are always taken from the same
          // event.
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
  // A model or an id alone does not make a usage.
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
    if (const auto meta = member(chunk, kUsageMetadata)) {
      // Each chunk with metadata replaces all three counts, and one it lacks becomes 0, so the
      // totals never mix two chunks.
      prompt = count_at(*meta, {kPromptTokenCount}).value_or(0);
      total = count_at(*meta, {kTotalTokenCount}).value_or(0);
      cached = count_at(*meta, {kCachedContentTokenCount}).value_or(0);
    }
    if (!u.model) u.model = string_at(chunk, kModelVersion);
    if (!u.response_id) u.response_id = reply_id(chunk, kResponseId);
  }
  // A cached count without a prompt or a total is not enough for a result.
  if (prompt == 0 && total == 0) return std::nullopt;
  u.input_tokens = low32(prompt);
  // Subtracted before the cut to 32 bits; two counts cut beforehand could compare the wrong way
  // round.
  u.output_tokens = low32(total >= prompt ? total - prompt : 0);
  u.cache_read_tokens = low32(cached);
  return u;
}

template <class E>
std::optional<TokenUsage> codex_stream(const std::vector<E>& events) {
  // 1. The first completed Responses event with its response decides.
  for (const E& e : events) {
    const auto& event = handle_of(e);
    const auto type = string_member(event, kType);
    const auto r = member(event, kResponse);
    if (!type || *type != "response.completed" || !r) continue;
    const auto usage = member(*r, kUsage);
    // Once such an event is found nothing else is tried: without usable counts in its response the
    // stream gives none, whatever other events hold.
    if (!usage) return std::nullopt;
    return either_style(*r, *usage);
  }
  // 2. The last event with Responses-style counts of its own.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto& event = handle_of(*it);
    if (!present(event, {kUsage, kInputTokens})) continue;
    // An event that has input_tokens but no valid pair of counts is passed over, and the search
    // goes on to earlier ones.
    if (auto u = openai_style(event, kInputTokens, kOutputTokens)) return u;
  }
  // 3. The last Chat chunk with usage; its id, when it has none, is the
  // first one the stream gave.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const auto& event = handle_of(*it);
    const auto usage = member(event, kUsage);
    // Chunks with a usage of null are skipped, so the search reaches the last one that has
    // something in it.
    if (!usage || is_null(*usage)) continue;
    auto u = openai_counts(event, *usage, kPromptTokens, kCompletionTokens);
    if (u && !u->response_id) {
      for (const E& first : events) {
        // The assignment is the test: the loop stops at the first event with a non-empty string
        // id, and if there is none response_id stays empty.
        if ((u->response_id = reply_id(handle_of(first), kId))) break;
      }
    }
    // Returned even when empty: if this last usage lacks one of its two counts, no earlier chunk
    // is tried.
    return u;
  }
  return std::nullopt;
}

}  // namespace

bool ReplyFields::has(std::string_view key) const {
  const auto m = named(Field{this, kRoot}, key);
  // False also for a name that is not a top-level member of the table.
  return m && !is_null(*m);
}

std::optional<std::string_view> ReplyFields::text(std::string_view key) const {
  const auto m = named(Field{this, kRoot}, key);
  if (!m) return std::nullopt;
  return text_of(*m);
}

std::optional<TokenUsage> TokenUsage::from_openai_response(const Json& body) {
  return openai_style(body, kPromptTokens, kCompletionTokens);
}

std::optional<TokenUsage> TokenUsage::from_codex_response(const Json& body) {
  return openai_style(body, kInputTokens, kOutputTokens);
}

std::optional<TokenUsage> TokenUsage::from_claude_response(const Json& body) { return claude_response(body); }

std::optional<TokenUsage> TokenUsage::from_gemini_response(const Json& body) { return gemini_response(body); }

std::optional<TokenUsage> TokenUsage::from_reply(const Json& body, std::string_view protocol) {
  return reply(body, protocol);
}

std::optional<TokenUsage> TokenUsage::from_reply(const ReplyFields& body, std::string_view protocol) {
  // Wraps the fields as a root Field, after which the same template runs as for a parsed value.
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

std::string TokenUsage::dedup_request_id(
    const std::optional<std::pair<std::string_view, std::string_view>>& scope) const {
  // Shared by all threads. Each fetch_add hands out a number of its own, so two keys made within
  // the same microsecond still differ.
  static std::atomic<std::uint64_t> sequence{0};
  std::string key;
  // The readers above never store an empty id, so testing for an absent one is enough here.
  if (!response_id) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // "proxy-<pid>-<µs>-<sequence>", written in one go.
    char text[80] = "proxy-";
    // Starts after the six characters of "proxy-". Three numbers of at most 20 characters each and
    // two dashes bring the longest text to 68, which fits the 80, so the results of to_chars need
    // no check for errors.
    char* at = text + 6;
    char* const end = text + sizeof text;
    at = std::to_chars(at, end, static_cast<long long>(::getpid())).ptr;
    *at++ = '-';
    at = std::to_chars(at, end, static_cast<std::int64_t>(micros)).ptr;
    *at++ = '-';
    at = std::to_chars(at, end, sequence.fetch_add(1)).ptr;
    key.assign(text, static_cast<std::size_t>(at - text));
    return key;
  }
  constexpr std::string_view kSession = "session:";
  const std::string_view id = *response_id;
  if (!scope) {
    key.reserve(kSession.size() + id.size());
    key.append(kSession).append(id);
    return key;
  }
  // The 2 is for the two colons. A scope of ("a", "b") with the id "r1" gives "session:a:b:r1", so
  // equal ids under different scopes get separate keys.
  key.reserve(kSession.size() + scope->first.size() + scope->second.size() + id.size() + 2);
  key.append(kSession).append(scope->first).append(1, ':').append(scope->second).append(1, ':').append(id);
  return key;
}

}  // namespace kovra_app::local_proxy::usage_parser
