// The TOML document tree and its edits.
#include "core/formats/toml.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/formats/toml_detail.h"

namespace kovra_core::toml {
namespace detail {
namespace {

bool only_blanks(std::string_view s) {
  return s.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

// Makes the text around a value legal where the value now stands. A suffix of " # note" is kept at
// the end of a line but cleared between braces, where the comment would swallow the rest of the
// line. Outside braces the suffix may not hold a line break, and what precedes the '#' must be
// blank.
void Editor::fit_decor(Value& v, bool in_braces) {
  if (!only_blanks(v.prefix_)) v.prefix_ = " ";
  const bool ok = in_braces ? only_blanks(v.suffix_)
                            : v.suffix_.find_first_of("\r\n") == std::string::npos &&
                                  only_blanks(v.suffix_.substr(0, v.suffix_.find('#')));
  if (!ok) v.suffix_.clear();
}

namespace {

// The text of `leading` up to and including its last blank line: what stands
// apart from the member below it.
std::string detached_part(const std::string& leading) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = leading.find('\n', pos);
    if (nl == std::string::npos) break;
    // A line is blank when nothing but spaces, tabs and a carriage return comes before its line
    // feed. For "# a\n\n# b\n" the result is "# a\n\n", while "# b" stays with its member. Without
    // a blank line the result is empty.
    if (leading.find_first_not_of(" \t\r", pos) >= nl) end = nl + 1;
    pos = nl + 1;
  }
  return leading.substr(0, end);
}

// Everything printed for the item: tables with a header, and lines.
void collect_ids(Item& item, std::unordered_set<const void*>& ids);

// The ids are addresses: of the table for a header, of the entry for a line. They match the
// pointers in SectionRef and LineRef, and hold only while the entries do not move. A dotted table
// has no header, so it adds just its lines.
void collect_table_ids(Table& t, std::unordered_set<const void*>& ids) {
  if (!t.is_dotted()) ids.insert(&t);
  for (Table::Entry& e : t.entries()) {
    if (e.item().is_value()) {
      ids.insert(&e);
    } else {
      collect_ids(e.item(), ids);
    }
  }
}

void collect_ids(Item& item, std::unordered_set<const void*>& ids) {
  if (Table* t = item.as_table()) {
    collect_table_ids(*t, ids);
  } else if (ArrayOfTables* a = item.as_array_of_tables()) {
    for (std::size_t i = 0; i < a->size(); ++i) collect_table_ids((*a)[i], ids);
  }
}

}  // namespace

Table* Editor::root_of(Table& t) {
  Table* r = &t;
  while (r->parent_ != nullptr) r = r->parent_;
  return r;
}

const std::string& Editor::newline_of(const Table& t) {
  return root_of(const_cast<Table&>(t))->newline_style_;
}

// Finds the table whose section or braces hold the lines of `t`. For `b.c.d = 1` under [x], the
// tables b and c are both dotted, so the answer is x.
Table* Editor::owner_of(Table& t) {
  Table* o = &t;
  while (o->dotted_ && o->parent_ != nullptr) o = o->parent_;
  return o;
}

namespace {

// The last place taken by a line of `t`'s section, not counting `skip`.
double last_order(const Table& t, const Table::Entry* skip, double last) {
  // Dotted tables are searched too because their lines stand in the same section; tables with
  // their own header are passed over. With no lines the given `last` comes back, so place_line's
  // -1 leads to a first order of 0.
  for (const Table::Entry& e : t.entries()) {
    if (&e == skip) continue;
    if (e.item().is_value()) {
      last = std::max(last, Editor::order_of(e));
    } else if (const Table* c = e.item().as_table(); c != nullptr && c->is_dotted()) {
      last = last_order(*c, skip, last);
    }
  }
  return last;
}

}  // namespace

// The entry must already be stored in `target`. A table that owns its section takes the line at
// the end: after orders 0, 1 and 2 it gets 3. A line of a dotted table instead goes next to its
// relatives, which means renumbering the owner's lines.
void Editor::place_line(Table& target, Table::Entry& entry) {
  Table* owner = owner_of(target);
  if (owner == &target) {
    entry.order_ = last_order(target, &entry, -1) + 1;
    return;
  }
  std::vector<LineRef> lines = Printer::lines(*owner);
  std::erase_if(lines, [&entry](const LineRef& l) { return l.entry == &entry; });
  // After the last line of `target` (or of a table below it made by dots).
  std::size_t at = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    // Climbs from the table of the line until it meets `target` or the owner, so lines of dotted
    // tables below `target` count as its own.
    const Table* t = lines[i].table;
    while (t != nullptr && t != &target && t != owner) t = t->parent_;
    if (t == &target) {
      at = i + 1;
      break;
    }
  }
  double order = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With lines a.x, a.y and b, a new a.z has `at` = 2: a.x and a.y get 0 and 1, a.z gets 2 and b
    // moves to 3. If `at` is past the end, the loop never meets it and the line below the loop
    // sets the order.
    if (i == at) entry.order_ = order++;
    lines[i].entry->order_ = order++;
  }
  if (at == lines.size()) entry.order_ = order;
}

// Climbs from `parent` to the innermost table that is an element of an array of tables, and
// answers with the highest position in use there. For an element at 3 with a sub-section at 4, the
// answer is 4, even if the next element is at 5. Outside such elements a new section stays
// unplaced.
double Editor::new_position(Table& parent) {
  for (Table* t = &parent; t->parent_ != nullptr; t = t->parent_) {
    bool element = false;
    for (Table::Entry& e : t->parent_->entries_) {
      if (ArrayOfTables* a = e.item_->as_array_of_tables()) {
        // An element's parent_ is the table holding the array, not the array itself, so membership
        // has to be found by comparing addresses.
        for (auto& el : a->tables_) element = element || el.get() == t;
      }
    }
    if (!element) continue;
    // A section below an [[array]] element must come before the next element.
    double p = t->position_;
    for (const SectionRef& s : Printer::sections(*t)) {
      if (s.table->position_ != kUnplaced) p = std::max(p, s.table->position_);
    }
    return p;
  }
  return kUnplaced;
}

void Editor::place_new_sections(Table& parent, Item& item) {
  auto each = [&item](double position) {
    if (Table* t = item.as_table()) {
      place_sections(*t, position);
    } else if (ArrayOfTables* a = item.as_array_of_tables()) {
      for (auto& element : a->tables_) place_sections(*element, position);
    }
  };
  // The item is already stored below `parent`, so its sections are among those new_position looks
  // at. Clearing their positions first keeps numbers from another document or an earlier place out
  // of the maximum.
  each(kUnplaced);
  const double position = new_position(parent);
  if (position != kUnplaced) each(position);
}

// Gives the whole subtree one position, including dotted tables and the elements of arrays of
// tables. Inline tables are values and are not reached.
void Editor::place_sections(Table& top, double position) {
  top.position_ = position;
  for (Table::Entry& e : top.entries_) {
    if (Table* c = e.item_->as_table()) {
      place_sections(*c, position);
    } else if (ArrayOfTables* a = e.item_->as_array_of_tables()) {
      for (auto& element : a->tables_) place_sections(*element, position);
    }
  }
}

// Saves text that stands apart above removed items. It must run before the removal, while the
// entries are still in the tree and their addresses match `doomed`.
void Editor::keep_detached(Table& holder, const std::unordered_set<const void*>& doomed) {
  Table& root = *Editor::root_of(holder);
  // The slots follow the root's lines, then each section's header and lines, then the end of the
  // document. The null id of that last slot must not be in `doomed`, so that it can take the text
  // when nothing else follows.
  std::vector<std::pair<std::string*, const void*>> slots;
  for (const LineRef& l : Printer::lines(root)) slots.emplace_back(&l.entry->leading_, l.entry);
  for (const SectionRef& s : Printer::sections(root)) {
    slots.emplace_back(&s.table->leading_, s.table);
    for (const LineRef& l : Printer::lines(*s.table)) {
      slots.emplace_back(&l.entry->leading_, l.entry);
    }
  }
  slots.emplace_back(&root.document_trailing_, nullptr);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!doomed.contains(slots[i].second)) continue;
    if (i > 0 && doomed.contains(slots[i - 1].second)) continue;  // inside a run
    // Only the text above the first item of a doomed run is considered; text between two doomed
    // items goes with them.
    std::string kept = detached_part(*slots[i].first);
    if (kept.empty()) continue;
    for (std::size_t j = i + 1; j < slots.size(); ++j) {
      if (!doomed.contains(slots[j].second)) {
        // Blank lines that only set the removed text apart from what came
        // before would now end the document: they go with it.
        if (slots[j].second == nullptr && kept.find_first_not_of(" \t\r\n") == std::string::npos) {
          break;
        }
        // The kept text goes in front of the survivor's own leading text, as it stood higher in
        // the document. If "# note\n\n# x\n" led the removed item, "# note\n\n" now leads the next
        // one and "# x" is gone.
        slots[j].first->insert(0, kept);
        break;
      }
    }
  }
}

// Call this before the entry's item is moved out or replaced, because the ids are collected from
// that item. For a section they cover its sub-sections and lines as well.
void Editor::keep_detached_text(Table& holder, Table::Entry& doomed) {
  std::unordered_set<const void*> ids;
  if (doomed.item_->is_value()) {
    // A line with nothing set apart above it leaves nothing behind.
    if (detached_part(doomed.leading_).empty()) return;
    ids.insert(&doomed);
  } else {
    collect_ids(*doomed.item_, ids);
  }
  Editor::keep_detached(holder, ids);
}

// Turns a table into the content of `{ ... }`, recursively. Text that belongs to a header, and the
// leading text of its members, has no place between braces and is dropped.
void Editor::to_inline(Table& t) {
  t.inline_ = true;
  t.dotted_ = false;
  t.implicit_ = false;
  t.leading_.clear();
  t.header_.clear();
  t.header_suffix_.clear();
  t.position_ = kUnplaced;
  // The entries are taken out and added back through append_entry, which sets the parent links
  // again. The index must be emptied too, as its slots count into the old vector.
  std::vector<Table::Entry> old = std::move(t.entries_);
  t.entries_.clear();
  t.index_.clear();
  for (Table::Entry& e : old) {
    Item& item = *e.item_;
    Value v;
    if (auto* table = std::get_if<2>(&item.v_)) {
      to_inline(**table);
      // The pointer is moved, not the table, so the Table object keeps its address while its
      // holder changes from a section item to a value.
      v = Value(Value::Payload(std::move(*table)));
    } else if (ArrayOfTables* a = item.as_array_of_tables()) {
      v = Value::array();
      for (auto& element : a->tables_) {
        to_inline(*element);
        v.as_array()->push_back(Value(Value::Payload(std::move(element))));
      }
    } else {
      v = std::move(*item.as_value());
      Editor::fit_decor(v, true);
    }
    Key key = std::move(e.key_);
    key.prefix_.clear();
    key.suffix_ = " ";
    Table::Entry& ne = t.append_entry(std::move(key), Item(std::move(v)));
    ne.leading_ = " ";
    // Orders run from 1 in the former entry sequence.
    ne.order_ = static_cast<double>(t.entries_.size());
  }
  t.preamble_.clear();
  // Together with the leading space of each member this prints `{ a = 1 }`, while an empty table
  // has no space inside.
  t.trailing_ = t.entries_.empty() ? "" : " ";
}

// The reverse of to_inline for one table. Tables found directly among its entries were written as
// dotted keys between the braces and stay dotted. Members that are inline table values remain
// values on their own lines.
void Editor::to_standard(Table& t, bool dotted) {
  t.inline_ = false;
  t.dotted_ = dotted;
  t.implicit_ = dotted;
  t.position_ = kUnplaced;
  t.preamble_.clear();
  t.trailing_.clear();
  for (Table::Entry& e : t.entries_) {
    e.leading_.clear();
    e.newline_.clear();
    e.default_newline_ = true;
    if (Table* c = e.item_->as_table()) {
      to_standard(*c, true);
    } else if (Value* v = e.item_->as_value()) {
      Editor::fit_decor(*v, false);
    }
  }
}

// Converts an item to a form its new parent can hold: below an inline table, sections become
// inline tables and arrays of tables become arrays. It does not store the item or set parent
// links.
Item Editor::fit(Table& parent, Item item) {
  if (parent.inline_) {
    if (auto* table = std::get_if<2>(&item.v_)) {
      to_inline(**table);
      return Item(Value(Value::Payload(std::move(*table))));
    }
    if (ArrayOfTables* a = item.as_array_of_tables()) {
      Value v = Value::array();
      for (auto& element : a->tables_) {
        to_inline(*element);
        v.as_array()->push_back(Value(Value::Payload(std::move(element))));
      }
      return Item(std::move(v));
    }
    if (Value* v = item.as_value()) Editor::fit_decor(*v, true);
    return item;
  }
  if (Table* t = item.as_table()) {
    if (t->inline_) to_standard(*t, false);
    // A table put under a standard parent becomes a section of its own, even if it was made by
    // dotted keys where it came from.
    t->dotted_ = false;
  } else if (ArrayOfTables* a = item.as_array_of_tables()) {
    for (auto& element : a->tables_) {
      if (element->inline_) to_standard(*element, false);
      element->dotted_ = false;
      // An element has to print its [[...]] header, or it would disappear from the array when read
      // back.
      element->implicit_ = false;
    }
  } else if (Value* v = item.as_value()) {
    Editor::fit_decor(*v, false);
  }
  return item;
}

// Must run after an item is stored or its holding table changes address. Elements of an array of
// tables point at the holding table. Inline tables inside an array value are not reached.
void Editor::adopt(Table& parent, Item& item) {
  if (Table* t = item.as_table()) {
    t->parent_ = &parent;
  } else if (ArrayOfTables* a = item.as_array_of_tables()) {
    a->parent_ = &parent;
    for (auto& element : a->tables_) element->parent_ = &parent;
  } else if (Value* v = item.as_value()) {
    if (Table* t = v->as_inline_table()) t->parent_ = &parent;
  }
}

}  // namespace detail

using detail::Editor;
using detail::kUnplaced;
using detail::Printer;
using detail::SourceMap;

// ---- Table -----------------------------------------------------------------

Table::Entry::Entry(Key key, Item item)
    : key_(std::move(key)), item_(std::make_unique<Item>(std::move(item))) {}

// Takes over an item that is already allocated, which spares append_entry a second allocation.
Table::Entry::Entry(Made, Key&& key, std::unique_ptr<Item> item)
    : key_(std::move(key)), item_(std::move(item)) {}

Table::Entry::Entry(const Entry& other)
    : key_(other.key_),
      item_(std::make_unique<Item>(*other.item_)),
      leading_(other.leading_),
      via_(other.via_),
      newline_(other.newline_),
      default_newline_(other.default_newline_),
      order_(other.order_) {}

Table::Entry& Table::Entry::operator=(const Entry& other) {
  // The copy is finished before the assignment starts, so a copy that throws leaves this entry as
  // it was.
  if (this != &other) *this = Entry(other);
  return *this;
}

Table::Entry::~Entry() = default;

Table::Table() : position_(kUnplaced) {}

Table::Table(const Table& other)
    : entries_(other.entries_),
      inline_(other.inline_),
      implicit_(other.implicit_),
      dotted_(other.dotted_),
      leading_(other.leading_),
      header_(other.header_),
      header_suffix_(other.header_suffix_),
      header_newline_(other.header_newline_),
      default_header_newline_(other.default_header_newline_),
      position_(other.position_),
      preamble_(other.preamble_),
      trailing_(other.trailing_),
      newline_style_(other.newline_style_),
      document_trailing_(other.document_trailing_),
      bom_(other.bom_) {
  // The copied items still need their links set to this table. Neither parent_ nor index_ is
  // copied: the copy has no holder yet, and find builds the index when needed.
  adopt_children();
}

Table& Table::operator=(const Table& other) {
  if (this != &other) *this = Table(other);
  return *this;
}

Table::Table(Table&& other) noexcept
    : entries_(std::move(other.entries_)),
      index_(std::move(other.index_)),
      inline_(other.inline_),
      implicit_(other.implicit_),
      dotted_(other.dotted_),
      leading_(std::move(other.leading_)),
      header_(std::move(other.header_)),
      header_suffix_(std::move(other.header_suffix_)),
      header_newline_(std::move(other.header_newline_)),
      default_header_newline_(other.default_header_newline_),
      position_(other.position_),
      preamble_(std::move(other.preamble_)),
      trailing_(std::move(other.trailing_)),
      newline_style_(std::move(other.newline_style_)),
      document_trailing_(std::move(other.document_trailing_)),
      bom_(other.bom_) {
  // Leaves the source as an empty table, with no index slots that count into entries it no longer
  // has.
  other.entries_.clear();
  other.index_.clear();
  adopt_children();
}

Table& Table::operator=(Table&& other) noexcept {
  if (this == &other) return *this;
  // The table keeps its place in its parent; it takes the other's content.
  entries_ = std::move(other.entries_);
  index_ = std::move(other.index_);
  inline_ = other.inline_;
  implicit_ = other.implicit_;
  dotted_ = other.dotted_;
  leading_ = std::move(other.leading_);
  header_ = std::move(other.header_);
  header_suffix_ = std::move(other.header_suffix_);
  header_newline_ = std::move(other.header_newline_);
  default_header_newline_ = other.default_header_newline_;
  position_ = other.position_;
  preamble_ = std::move(other.preamble_);
  trailing_ = std::move(other.trailing_);
  newline_style_ = std::move(other.newline_style_);
  document_trailing_ = std::move(other.document_trailing_);
  bom_ = other.bom_;
  other.entries_.clear();
  other.index_.clear();
  // The children arrived with links to `other` and must point here instead. The index could be
  // moved as it was, because its slots hold entry numbers rather than addresses.
  adopt_children();
  return *this;
}

Table::~Table() {
  // A large document is a long chain of separate allocations: the next
  // member's item is fetched while this one is freed.
  const std::size_t n = entries_.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n) __builtin_prefetch(entries_[i + 1].item_.get());
    entries_[i].item_.reset();
  }
}

void Table::adopt_children() {
  for (Entry& e : entries_) Editor::adopt(*this, *e.item_);
}

// Only drops the index; the next find on a table large enough builds it again. It is needed after
// changes that shift entry numbers, such as erasing.
void Table::reindex() {
  index_.clear();
}

namespace {

constexpr std::size_t kLinearSearchMax = 8;

std::uint32_t key_hash(std::string_view key) {
  const std::size_t h = std::hash<std::string_view>{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

// The index has at least twice as many slots as entries, a power of two.
void Table::index_slot(std::size_t entry, std::uint32_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    // Slots store the entry number plus one, so that 0 can mark a free slot. The search for a free
    // one ends because at least half of the slots are empty.
    if (index_[i].entry == 0) {
      index_[i] = Slot{static_cast<std::uint32_t>(entry + 1), hash};
      return;
    }
  }
}

// Small tables are scanned; larger ones use the hash index, which even a const lookup may build.
// The returned pointer holds until entries are added or removed, since the entries live in a
// vector.
const Table::Entry* Table::find(std::string_view key) const {
  if (entries_.size() <= kLinearSearchMax) {
    for (const Entry& e : entries_) {
      if (e.key_.name_ == key) return &e;
    }
    return nullptr;
  }
  if (index_.empty()) {
    // 9 to 16 entries get 32 slots, 17 entries get 64. A power of two lets the mask replace a
    // division.
    std::size_t slots = 32;
    while (slots < 2 * entries_.size()) slots *= 2;
    index_.assign(slots, Slot{0, 0});
    for (std::size_t i = 0; i < entries_.size(); ++i) index_slot(i, key_hash(entries_[i].key_.name_));
  }
  const std::uint32_t hash = key_hash(key);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    // A free slot ends the search. That works because entries are never taken out of the index one
    // at a time: removal drops it whole.
    if (slot.entry == 0) return nullptr;
    if (slot.hash == hash && entries_[slot.entry - 1].key_.name_ == key) {
      return &entries_[slot.entry - 1];
    }
  }
}

Table::Entry* Table::find(std::string_view key) {
  return const_cast<Entry*>(static_cast<const Table*>(this)->find(key));
}

Table::Entry& Table::append_entry(Key key, Item item) {
  return append_entry(std::move(key), std::make_unique<Item>(std::move(item)));
}

// Does not check for an existing key, so callers look it up first. Growing the vector can move the
// entries and invalidate pointers to them, but items are allocated separately and keep their
// addresses.
Table::Entry& Table::append_entry(Key&& key, std::unique_ptr<Item> item) {
  Entry& e = entries_.emplace_back(Entry::Made{}, std::move(key), std::move(item));
  Editor::adopt(*this, *e.item_);
  if (!index_.empty()) {
    // With 32 slots, the 17th entry makes 34 > 32 and the index is dropped, which keeps it at most
    // half full.
    if (2 * entries_.size() > index_.size()) {
      index_.clear();  // rebuilt larger by the next lookup
    } else {
      index_slot(entries_.size() - 1, key_hash(e.key_.name_));
    }
  }
  return e;
}

Item* Table::get(std::string_view key) {
  Entry* e = find(key);
  return e ? e->item_.get() : nullptr;
}

const Item* Table::get(std::string_view key) const {
  const Entry* e = find(key);
  return e ? e->item_.get() : nullptr;
}

// Accepts section, dotted and inline tables alike. A missing key and a key holding something else
// both give nullptr.
Table* Table::get_table(std::string_view key) {
  Item* item = get(key);
  return item ? item->as_table_like() : nullptr;
}

const Table* Table::get_table(std::string_view key) const {
  const Item* item = get(key);
  return item ? item->as_table_like() : nullptr;
}

const Value* Table::get_value(std::string_view key) const {
  const Item* item = get(key);
  return item ? item->as_value() : nullptr;
}

// Stores the item under the key, keeping as much of the present text as the kinds allow: a value
// replacing a value keeps its line, a table replacing a section keeps its header, and other
// changes of kind are placed anew.
Item& Table::set(std::string_view key, Item item) {
  item = Editor::fit(*this, std::move(item));
  Entry* e = find(key);
  if (e == nullptr) {
    // Has to be read before the append, because settle_line spaces the first member of an inline
    // table differently.
    const bool was_empty = entries_.empty();
    Entry& made = append_entry(Key(std::string(key)), std::move(item));
    Item& stored = *made.item_;
    if (stored.is_value()) {
      Editor::settle_line(*this, made, was_empty);
    } else {
      Editor::place_new_sections(*this, stored);
    }
    return stored;
  }

  Item& old = *e->item_;
  Table* old_table = old.as_table();
  const bool old_section = old_table != nullptr && !old_table->dotted_ && !old_table->inline_;
  if (item.is_value() && old.is_value()) {
    // Same line, new value.
    *e->item_ = std::move(item);
    Editor::adopt(*this, *e->item_);
    return *e->item_;
  }
  if (Table* fresh = item.as_table(); fresh != nullptr && old_section) {
    // The new table takes the old one's header line and place; only the old
    // sub-sections' own text goes.
    std::unordered_set<const void*> ids;
    detail::collect_ids(old, ids);
    // The header line and the place of the table survive, so its own id and those of its lines are
    // taken out. What remains are the sub-sections, whose detached text moves on before the old
    // item is destroyed.
    ids.erase(old_table);
    for (const detail::LineRef& l : Printer::lines(*old_table)) ids.erase(l.entry);
    Editor::keep_detached(*this, ids);
    fresh->leading_ = old_table->leading_;
    fresh->header_ = old_table->header_;
    fresh->header_suffix_ = old_table->header_suffix_;
    fresh->header_newline_ = old_table->header_newline_;
    fresh->default_header_newline_ = old_table->default_header_newline_;
    // The sub-sections of the new table all get the old table's position, replacing numbers they
    // brought along.
    Editor::place_sections(*fresh, old_table->position_);
    *e->item_ = std::move(item);
    Editor::adopt(*this, *e->item_);
    return *e->item_;
  }
  // Here a value gives way to a section, or the reverse, or an array of tables is involved. The
  // old item must still be in place for its text to be found.
  Editor::keep_detached_text(*this, *e);
  *e->item_ = std::move(item);
  Item& stored = *e->item_;
  Editor::adopt(*this, stored);
  if (stored.is_value()) {
    // The key was written in a header or a dotted key; it now starts a line.
    e->via_.clear();
    e->key_.prefix_.clear();
    e->key_.suffix_ = " ";
    Editor::settle_line(*this, *e, false);
  } else {
    Editor::place_new_sections(*this, stored);
  }
  return stored;
}

void Editor::settle_line(Table& t, Table::Entry& e, bool was_empty) {
  if (t.is_inline()) {
    e.leading_ = " ";
    e.newline_.clear();
    e.default_newline_ = false;
    // Turns an empty `{}` into `{ a = 1 }`; spacing that already stands before the closing brace
    // is left alone.
    if (was_empty && t.trailing_.empty()) t.trailing_ = " ";
  } else {
    e.leading_.clear();
    e.default_newline_ = true;
  }
  Editor::place_line(t, e);
}

// Carries the text around the old value over to the new one, so `port = 1 # main` set to 2 becomes
// `port = 2 # main`. If the key is missing or holds a section, the value keeps its own decoration.
Item& Table::set_keep_decor(std::string_view key, Value value) {
  if (const Entry* e = find(key)) {
    if (const Value* old = e->item_->as_value()) {
      value.prefix_ = old->prefix_;
      value.suffix_ = old->suffix_;
    }
  }
  return set(key, Item(std::move(value)));
}

// The opposite of set_keep_decor: the line ends up as `key = value` with plain spacing, and a
// comment behind the old value is dropped.
Item& Table::set_plain(std::string_view key, Value value) {
  value.prefix_ = " ";
  value.suffix_.clear();
  Item& stored = set(key, Item(std::move(value)));
  // Cannot be null, because set has just stored the key. The key's spacing is reset here since set
  // leaves it alone when one value replaces another.
  Entry* e = find(key);
  e->key_.prefix_.clear();
  e->key_.suffix_ = " ";
  return stored;
}

std::optional<Item> Table::remove(std::string_view key) {
  Entry* e = find(key);
  if (e == nullptr) return std::nullopt;
  // A dotted table inside braces has inline_ unset, so its owner has to be asked as well.
  if (inline_ || Editor::owner_of(*this)->inline_) {
    // Between braces: the first member's spacing after "{" passes to the next
    // one, and the new last member loses the spacing it had before a comma.
    Table& owner = *Editor::owner_of(*this);
    std::vector<detail::LineRef> lines = Printer::lines(owner);
    std::unordered_set<const void*> ids;
    if (e->item_->is_value()) {
      ids.insert(e);
    } else {
      detail::collect_ids(*e->item_, ids);
    }
    std::vector<detail::LineRef> kept;
    for (const detail::LineRef& l : lines) {
      if (!ids.contains(l.entry)) kept.push_back(l);
    }
    // Removing a from `{a = 1, b = 2}` gives `{b = 2}`: b takes over a's empty leading text
    // instead of keeping the space after the comma.
    if (!kept.empty() && !lines.empty() && ids.contains(lines.front().entry)) {
      kept.front().entry->leading_ = lines.front().entry->leading_;
    }
    if (!kept.empty() && !lines.empty() && ids.contains(lines.back().entry)) {
      Value* last = kept.back().entry->item_->as_value();
      // In `{ a = 1 , b = 2 }` the space after 1 stood before a comma that goes away with b.
      // Without this it would add to the space before the closing brace.
      if (detail::only_blanks(last->suffix_)) last->suffix_.clear();
    }
  } else {
    Editor::keep_detached_text(*this, *e);
  }
  // The item is moved out first, because the erase ends the use of `e`. Later entries move down by
  // one, so the index must be dropped too.
  Item out = std::move(*e->item_);
  entries_.erase(entries_.begin() + (e - entries_.data()));
  reindex();
  if (dotted_ && entries_.empty() && parent_ != nullptr) {
    // Nothing would print this table any more: it stays as `key = {}`.
    Editor::to_empty_inline(*this);
  }
  // The returned item must not point back into a tree it no longer belongs to.
  if (Table* t = out.as_table()) {
    t->parent_ = nullptr;
  } else if (ArrayOfTables* a = out.as_array_of_tables()) {
    a->parent_ = nullptr;
    for (auto& element : a->tables_) element->parent_ = nullptr;
  } else if (Value* v = out.as_value()) {
    if (Table* t = v->as_inline_table()) t->parent_ = nullptr;
  }
  return out;
}

void Editor::to_empty_inline(Table& t) {
  Table& parent = *t.parent_;
  for (Table::Entry& e : parent.entries_) {
    // The holding entry is found by the table's address, since a table does not know its own key.
    // The caller makes sure that parent_ is set.
    auto* held = std::get_if<2>(&e.item_->v_);
    if (held == nullptr || held->get() != &t) continue;
    std::unique_ptr<Table> table = std::move(*held);
    table->inline_ = true;
    table->dotted_ = false;
    table->implicit_ = false;
    table->preamble_.clear();
    table->trailing_.clear();
    *e.item_ = Item(Value(Value::Payload(std::move(table))));
    e.via_.clear();
    e.key_.prefix_.clear();
    e.key_.suffix_ = " ";
    settle_line(parent, e, false);
    return;
  }
}

// Walks down the path and creates what is missing. An existing key that is no table, including an
// array of tables, is an error. That can only happen before the first creation, as everything
// below a fresh table is missing, so a failed call changes nothing. An empty path returns this
// table.
Result<Table*> Table::ensure_table(std::span<const std::string> path) {
  Table* t = this;
  for (std::size_t i = 0; i < path.size(); ++i) {
    Item* item = t->get(path[i]);
    if (item == nullptr) {
      if (t->inline_) {
        t = t->set(path[i], Item(Value::inline_table())).as_value()->as_inline_table();
      } else {
        Table fresh;
        // Tables on the way are implicit and the last one is not: for a.b in an empty document, a
        // is implicit and b gets the header [a.b].
        fresh.implicit_ = i + 1 < path.size();
        t = t->set(path[i], Item(std::move(fresh))).as_table();
      }
      continue;
    }
    Table* next = item->as_table_like();
    if (next == nullptr) {
      return KovraError(ErrorCode::ConfigAmbiguous, "`" + path[i] + "` is not a table");
    }
    t = next;
  }
  return t;
}

Result<Table*> Table::ensure_table(std::initializer_list<std::string_view> path) {
  std::vector<std::string> keys(path.begin(), path.end());
  return ensure_table(std::span<const std::string>(keys));
}

std::string Table::body_text() const {
  return Printer::body(*this);
}

// ---- ArrayOfTables ---------------------------------------------------------

ArrayOfTables::ArrayOfTables(const ArrayOfTables& other) {
  // The elements are copied deeply. The copied array gets its parent link when it is stored in a
  // table.
  for (const auto& t : other.tables_) tables_.push_back(std::make_unique<Table>(*t));
}

ArrayOfTables& ArrayOfTables::operator=(const ArrayOfTables& other) {
  if (this != &other) *this = ArrayOfTables(other);
  return *this;
}

Table& ArrayOfTables::push_back(Table table) {
  auto t = std::make_unique<Table>(std::move(table));
  if (t->inline_) Editor::to_standard(*t, false);
  t->dotted_ = false;
  t->implicit_ = false;
  Editor::place_sections(*t, kUnplaced);
  // An array below an element of another array must stay within that element, so the new table
  // takes its position from there. An array not yet stored in a table leaves it unplaced, and
  // Table::set assigns the position later.
  if (parent_ != nullptr) Editor::place_sections(*t, Editor::new_position(*parent_));
  t->parent_ = parent_;
  tables_.push_back(std::move(t));
  // Elements are allocated one by one, so this reference stays valid when more are added.
  return *tables_.back();
}

// ---- Item ------------------------------------------------------------------

Item::Item(Value value) : v_(std::move(value)) {}
Item::Item(Table table) : v_(std::make_unique<Table>(std::move(table))) {}
Item::Item(ArrayOfTables tables) : v_(std::move(tables)) {}

Item::Item(const Item& other) {
  // The alternatives are 1 for a value, 2 for an owned table and 3 for an array of tables. A table
  // needs its own deep copy because a unique_ptr cannot be copied. Otherwise the copy stays empty.
  switch (other.v_.index()) {
    case 1:
      v_ = std::get<1>(other.v_);
      break;
    case 2:
      v_ = std::make_unique<Table>(*std::get<2>(other.v_));
      break;
    case 3:
      v_ = std::get<3>(other.v_);
      break;
    default:
      break;
  }
}

Item& Item::operator=(const Item& other) {
  if (this != &other) *this = Item(other);
  return *this;
}

Item::~Item() = default;

Value* Item::as_value() {
  return std::get_if<1>(&v_);
}
const Value* Item::as_value() const {
  return std::get_if<1>(&v_);
}

Table* Item::as_table() {
  auto* p = std::get_if<2>(&v_);
  return p ? p->get() : nullptr;
}

const Table* Item::as_table() const {
  const auto* p = std::get_if<2>(&v_);
  return p ? p->get() : nullptr;
}

ArrayOfTables* Item::as_array_of_tables() {
  return std::get_if<3>(&v_);
}
const ArrayOfTables* Item::as_array_of_tables() const {
  return std::get_if<3>(&v_);
}

// Lets callers treat `[a]`, `a.b = 1` and `a = { b = 1 }` alike.
Table* Item::as_table_like() {
  if (Table* t = as_table()) return t;
  if (Value* v = as_value()) return v->as_inline_table();
  return nullptr;
}

const Table* Item::as_table_like() const {
  return const_cast<Item*>(this)->as_table_like();
}

const std::string* Item::as_string() const {
  const Value* v = as_value();
  return v ? v->as_string() : nullptr;
}

std::optional<std::int64_t> Item::as_integer() const {
  const Value* v = as_value();
  return v ? v->as_integer() : std::nullopt;
}

std::optional<double> Item::as_float() const {
  const Value* v = as_value();
  return v ? v->as_float() : std::nullopt;
}

std::optional<bool> Item::as_bool() const {
  const Value* v = as_value();
  return v ? v->as_bool() : std::nullopt;
}

std::string Item::to_string() const {
  if (const Value* v = as_value()) return v->to_string();
  if (const Table* t = as_table()) return t->body_text();
  if (is_array_of_tables()) return " " + Printer::inline_text(*this);
  return "";
}

// ---- Document --------------------------------------------------------------

Document::Document() : root_(std::make_unique<Table>()) {
  root_->position_ = -1;
}

Document::Document(const Document& other)
    : root_(std::make_unique<Table>(*other.root_)), source_map_(other.source_map_) {}

Document& Document::operator=(const Document& other) {
  if (this != &other) {
    // The former tree is destroyed, so pointers to its tables and items are no longer valid after
    // an assignment.
    root_ = std::make_unique<Table>(*other.root_);
    source_map_ = other.source_map_;
  }
  return *this;
}

std::string Document::to_string() const {
  return Printer::document(*root_, source_map_ == nullptr ? 0 : source_map_->size);
}

namespace {

// Whether every member `part` holds is in `whole` with the same data: values
// equal, tables present as tables. Arrays of tables are not matched element
// by element: false.
bool holds(const Table& whole, const Table& part) {
  // Checks one direction only: `whole` may have further members. The layout matters here, so an
  // inline table in `part` does not match a section in `whole`, and the answer is then false.
  for (const Table::Entry& e : part.entries()) {
    const Item* mine = whole.get(e.key().name());
    if (mine == nullptr) return false;
    const Item& theirs = e.item();
    if (const Value* v = theirs.as_value()) {
      if (!mine->is_value() || !same_value(*mine->as_value(), *v)) return false;
    } else if (const Table* t = theirs.as_table()) {
      const Table* mt = mine->as_table();
      if (mt == nullptr || !holds(*mt, *t)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// One changed span of a printed text: the statements [begin, end) of the
// source stand where [printed_begin, printed_end) of the printed text does.
bool Document::span_reads_back(std::string_view source, std::string_view printed,
                               std::size_t statement, std::size_t next, std::size_t printed_begin,
                               std::size_t printed_end) const {
  // Parses the changed span alone, under the header it stands below, and looks for its members in
  // the tree. This spares a parse of the whole printed text. The caller has made sure that
  // source_map_ is set.
  const SourceMap& map = *source_map_;
  // Untouched text after the span starts a line of its own.
  if (printed_end < printed.size() && printed_end > 0 && printed[printed_end - 1] != '\n') {
    return false;
  }
  // The span under the header in force before it (in the shared text).
  const SourceMap::Header& context = map.headers[map.statements[statement].context];
  // Under an array header the members belong to one element among several, which holds cannot
  // match.
  if (context.array) return false;
  std::string text(source.substr(context.begin, context.end - context.begin));
  text += printed.substr(printed_begin, printed_end - printed_begin);
  Result<Document> span = Document::parse(text);
  if (!span.ok() || span->source_map_ == nullptr) return false;
  const SourceMap& span_map = *span->source_map_;
  for (const SourceMap::Header& h : span_map.headers) {
    if (h.array) return false;
  }
  if (!holds(*root_, span->root())) return false;
  // What follows the span reads in the section it read in before.
  if (next < map.statements.size()) {
    // If the span brought in a header [b] before untouched lines of [a], those lines would now
    // read as members of b. So the last header in the span must have the same text as the one the
    // next statement had.
    const SourceMap::Header& after = map.headers[map.statements[next].context];
    const SourceMap::Header& last = span_map.headers.back();
    if (source.substr(after.begin, after.end - after.begin) !=
        std::string_view(text).substr(last.begin, last.end - last.begin)) {
      return false;
    }
  }
  return true;
}

// Checks the printed text against the tree by parsing only what differs from the source. False can
// also mean that this could not be shown, not just that the texts disagree. The map must come from
// a source of the same size, with its statements sorted by start.
bool Document::reads_back(std::string_view source, std::string_view printed) const {
  if (source_map_ == nullptr || source_map_->size != source.size()) return false;
  const auto& st = source_map_->statements;
  if (st.empty()) return false;
  // Gives the index of the first statement starting after `at`; the one before it holds that byte.
  const auto starts_after = [&](std::size_t at) {
    return static_cast<std::size_t>(
        std::upper_bound(st.begin(), st.end(), at,
                         [](std::size_t a, const SourceMap::Statement& s) { return a < s.start; }) -
        st.begin());
  };
  // Walks both texts: runs of bytes they share, and between them changed
  // spans widened to whole statements of the source. After a span, the texts
  // meet again where the source's next statements (their first bytes) stand
  // in the printed text.
  constexpr std::size_t kAnchor = 256;
  constexpr std::size_t kTries = 64;
  std::size_t s = 0;
  std::size_t p = 0;
  while (true) {
    // Shared bytes, a block at a time while the blocks match.
    constexpr std::size_t kBlock = 64;
    while (s + kBlock <= source.size() && p + kBlock <= printed.size() &&
           std::memcmp(source.data() + s, printed.data() + p, kBlock) == 0) {
      s += kBlock;
      p += kBlock;
    }
    while (s < source.size() && p < printed.size() && source[s] == printed[p]) {
      ++s;
      ++p;
    }
    if (s == source.size() && p == printed.size()) return true;
    // The statement holding the first changed byte; the bytes before it are
    // shared.
    std::size_t first = starts_after(s);
    // The change lies before the first statement, so no statement can be widened to cover it.
    if (first == 0) return false;
    --first;
    const std::size_t begin = st[first].start;
    // The bytes from the statement's start to the change are shared, so the distance is the same
    // in both texts: with s = 120, p = 130 and begin = 110, the span starts at 120 in the printed
    // text.
    const std::size_t printed_begin = p - (s - begin);
    std::size_t next = st.size();
    std::size_t printed_end = printed.size();
    // Tries up to 64 following statements, each by at most its first 256 bytes, because the
    // nearest ones may have been removed or changed too. If none is found, the span reaches to the
    // end of both texts.
    for (std::size_t k = starts_after(s), tries = 0; k < st.size() && tries < kTries;
         ++k, ++tries) {
      const std::string_view anchor = source.substr(st[k].start, kAnchor);
      const std::size_t found = printed.find(anchor, p);
      if (found != std::string_view::npos) {
        next = k;
        printed_end = found;
        break;
      }
    }
    if (!span_reads_back(source, printed, first, next, printed_begin, printed_end)) return false;
    // The next statement starts after the old `s`, so each round moves forward in the source and
    // the loop ends.
    s = next < st.size() ? st[next].start : source.size();
    p = printed_end;
  }
}

// ---- Plain values ----------------------------------------------------------

namespace {

// One node of the plain value tree, whatever its layout.
struct Node {
  // At most one pointer is set; an empty item gives a node with none.
  const Table* table = nullptr;
  const Value* value = nullptr;
  const ArrayOfTables* tables = nullptr;
};

Node node_of(const Item& item) {
  // Table-like items come first, so an inline table becomes a table node and compares and converts
  // like a section.
  if (const Table* t = item.as_table_like()) return {t, nullptr, nullptr};
  if (const Value* v = item.as_value()) return {nullptr, v, nullptr};
  if (const ArrayOfTables* a = item.as_array_of_tables()) return {nullptr, nullptr, a};
  return {};
}

Node node_of(const Value& v) {
  if (const Table* t = v.as_inline_table()) return {t, nullptr, nullptr};
  return {nullptr, &v, nullptr};
}

bool is_list(const Node& n) {
  return n.tables != nullptr || (n.value && n.value->is_array());
}

std::size_t list_size(const Node& n) {
  // Expects a node for which is_list is true; otherwise there is no array to ask.
  return n.tables ? n.tables->size() : n.value->as_array()->size();
}

Node list_at(const Node& n, std::size_t i) {
  if (n.tables) return {&(*n.tables)[i], nullptr, nullptr};
  return node_of((*n.value->as_array())[i]);
}

bool same(const Node& a, const Node& b) {
  if (a.table || b.table) {
    // With equal sizes and unique keys, finding a's members in b is enough, and their order does
    // not matter.
    if (!a.table || !b.table || a.table->size() != b.table->size()) return false;
    for (const Table::Entry& e : a.table->entries()) {
      const Item* other = b.table->get(e.key().name());
      if (other == nullptr || !same(node_of(e.item()), node_of(*other))) return false;
    }
    return true;
  }
  // An array of tables equals an array of inline tables with the same data in the same order.
  if (is_list(a) || is_list(b)) {
    if (!is_list(a) || !is_list(b) || list_size(a) != list_size(b)) return false;
    for (std::size_t i = 0; i < list_size(a); ++i) {
      if (!same(list_at(a, i), list_at(b, i))) return false;
    }
    return true;
  }
  // Types must match, so the integer 1 and the float 1.0 differ. Two empty nodes are not equal
  // either.
  if (!a.value || !b.value || a.value->type() != b.value->type()) return false;
  const Value& x = *a.value;
  const Value& y = *b.value;
  switch (x.type()) {
    case ValueType::String:
      return *x.as_string() == *y.as_string();
    case ValueType::Integer:
      return *x.as_integer() == *y.as_integer();
    case ValueType::Float: {
      const double p = *x.as_float();
      const double q = *y.as_float();
      return (std::isnan(p) && std::isnan(q)) || p == q;
    }
    case ValueType::Boolean:
      return *x.as_bool() == *y.as_bool();
    case ValueType::Datetime:
      return *x.as_datetime() == *y.as_datetime();
    default:
      return false;
  }
}

json::Json node_json(const Node& n, const JsonOptions& options) {
  if (n.table) {
    json::Json out = json::Json::object();
    std::vector<const Table::Entry*> members;
    for (const Table::Entry& e : n.table->entries()) members.push_back(&e);
    if (options.sort_keys) {
      // Sorts pointers, so the table itself keeps its order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key().name() < b->key().name(); });
    }
    for (const Table::Entry* e : members) {
      out[e->key().name()] = node_json(node_of(e->item()), options);
    }
    return out;
  }
  if (is_list(n)) {
    json::Json out = json::Json::array();
    for (std::size_t i = 0; i < list_size(n); ++i) {
      out.push_back(node_json(list_at(n, i), options));
    }
    return out;
  }
  if (!n.value) return nullptr;
  const Value& v = *n.value;
  switch (v.type()) {
    case ValueType::String:
      return *v.as_string();
    case ValueType::Integer:
      return *v.as_integer();
    case ValueType::Float: {
      const double d = *v.as_float();
      // JSON has no form for infinities and NaN, so they become null.
      return std::isfinite(d) ? json::Json(d) : json::Json(nullptr);
    }
    case ValueType::Boolean:
      return *v.as_bool();
    case ValueType::Datetime:
      // The wrapper keeps a datetime apart from a string with the same text. from_json does not
      // treat it specially, so it comes back as an ordinary inline table.
      return json::Json::object({{"$__toml_private_datetime", v.as_datetime()->text}});
    default:
      return nullptr;
  }
}

Result<Value> from_json(const json::Json& v, std::size_t depth) {
  if (depth > kMaxDepth) {
    return KovraError(ErrorCode::Internal, "value nested too deeply to be written as TOML");
  }
  switch (v.type()) {
    case json::Json::value_t::boolean:
      return Value::boolean(v.get<bool>());
    case json::Json::value_t::number_integer:
      return Value::integer(v.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // TOML integers are handled as signed 64-bit values here: 9223372036854775807 passes, one
      // more is refused. The cast below relies on this test.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return KovraError(ErrorCode::Internal,
                          "integer " + std::to_string(u) + " is out of the range of TOML");
      }
      return Value::integer(static_cast<std::int64_t>(u));
    }
    case json::Json::value_t::number_float:
      return Value::floating(v.get<double>());
    case json::Json::value_t::string:
      return Value::string(v.get<std::string>());
    case json::Json::value_t::array: {
      Value out = Value::array();
      for (const json::Json& element : v) {
        out.as_array()->push_back(KOVRA_TRY(from_json(element, depth + 1)));
      }
      return out;
    }
    case json::Json::value_t::object: {
      Value out = Value::inline_table();
      for (const auto& [key, member] : v.items()) {
        out.as_inline_table()->set(key, Item(KOVRA_TRY(from_json(member, depth + 1))));
      }
      return out;
    }
    default:
      // A null at any depth fails the whole conversion; it is not skipped.
      return KovraError(ErrorCode::Internal, "null cannot be written as TOML");
  }
}

}  // namespace

// Compares data and ignores layout: `[a]` with `b = 1` below it equals `a = { b = 1 }`.
bool same_value(const Item& a, const Item& b) {
  return same(node_of(a), node_of(b));
}
bool same_value(const Value& a, const Value& b) {
  return same(node_of(a), node_of(b));
}
bool same_value(const Table& a, const Table& b) {
  return same(Node{&a, nullptr, nullptr}, Node{&b, nullptr, nullptr});
}

json::Json to_json(const Item& item, const JsonOptions& options) {
  return node_json(node_of(item), options);
}
json::Json to_json(const Value& value, const JsonOptions& options) {
  return node_json(node_of(value), options);
}
json::Json to_json(const Table& table, const JsonOptions& options) {
  return node_json(Node{&table, nullptr, nullptr}, options);
}

Result<Value> value_from_json(const json::Json& v) {
  return from_json(v, 1);
}

Result<Table> table_from_json(const json::Json& v) {
  if (!v.is_object()) return KovraError(ErrorCode::Internal, "only an object becomes a TOML table");
  Table out;
  for (const auto& [key, member] : v.items()) {
    // Members start at depth 2 because the table itself is level 1, the same count value_from_json
    // gives an object. Nested objects become inline tables, not sections.
    out.set(key, Item(KOVRA_TRY(from_json(member, 2))));
  }
  return out;
}

}  // namespace kovra_core::toml
