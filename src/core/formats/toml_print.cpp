// Printing the document tree back to text. Parsed members print their own
// source text; members an edit made print in the default layout.
#include <algorithm>
#include <limits>

#include "core/formats/toml.h"
#include "core/formats/toml_detail.h"

namespace kovra_core::toml::detail {

bool Printer::same_names(const std::vector<Key>& written, const std::vector<const Key*>& path) {
  if (written.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (written[i].name() != path[i]->name()) return false;
  }
  return true;
}

void Printer::put_key(std::string& out, const Key& k) {
  out += k.prefix_;
  if (k.repr_.empty()) {
    out += k.repr();
  } else {
    out += k.repr_;
  }
  out += k.suffix_;
}

std::string Printer::joined(const std::vector<const Key*>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += path[i]->repr();
  }
  return out;
}

void Printer::collect_lines(Table& t, std::vector<const Key*>& path, std::vector<LineRef>& out) {
  for (Table::Entry& e : t.entries_) {
    if (e.item_->is_value()) {
      out.push_back({&e, &t, path});
    } else if (Table* c = e.item_->as_table(); c != nullptr && c->dotted_) {
      path.push_back(&e.key_);
      collect_lines(*c, path, out);
      path.pop_back();
    }
  }
}

void Printer::collect_sections(Table& t, std::vector<const Key*>& path,
                               std::vector<SectionRef>& out) {
  for (Table::Entry& e : t.entries_) {
    if (Table* c = e.item_->as_table(); c != nullptr && !c->inline_) {
      path.push_back(&e.key_);
      if (!c->dotted_) out.push_back({c, path, false});
      collect_sections(*c, path, out);
      path.pop_back();
    } else if (ArrayOfTables* a = e.item_->as_array_of_tables()) {
      path.push_back(&e.key_);
      for (auto& element : a->tables_) {
        out.push_back({element.get(), path, true});
        collect_sections(*element, path, out);
      }
      path.pop_back();
    }
  }
}

// The dotted keys and the key of one line, then "=".
void Printer::put_line_keys(std::string& out, const LineRef& line) {
  const Table::Entry& e = *line.entry;
  if (same_names(e.via_, line.path)) {
    for (const Key& k : e.via_) {
      put_key(out, k);
      out += '.';
    }
  } else {
    for (const Key* k : line.path) {
      out += k->repr();
      out += '.';
    }
  }
  put_key(out, e.key_);
  out += '=';
}

void Printer::put_value(std::string& out, const Value& v) {
  out += v.prefix_;
  put_value_text(out, v);
  out += v.suffix_;
}

std::string Printer::inline_table_text(const Table& t) {
  if (t.entries_.empty()) return "{}";
  std::string out = "{";
  for (std::size_t i = 0; i < t.entries_.size(); ++i) {
    const Table::Entry& e = t.entries_[i];
    out += i == 0 ? " " : ", ";
    out += e.key_.repr() + " = " + Printer::inline_text(*e.item_);
  }
  return out + " }";
}

// Text output that knows whether its last line is still open (a line that
// ended the source text without a line break and is now followed by more).
class Printer::Out {
 public:
  explicit Out(std::string newline) : nl_(std::move(newline)) {}

  void start_line() {
    if (open_) {
      text_ += nl_;
      open_ = false;
    }
  }
  void append(std::string_view s) { text_ += s; }
  std::string& text() { return text_; }
  void end_line(std::string_view newline) {
    text_ += newline;
    open_ = newline.empty();
  }
  std::size_t size() const { return text_.size(); }
  // A point of the output to come back to.
  struct Mark {
    std::size_t size;
    bool open;
  };
  Mark mark() const { return Mark{text_.size(), open_}; }
  void rewind(const Mark& m) {
    text_.resize(m.size);
    open_ = m.open;
  }
  const std::string& newline() const { return nl_; }
  std::string take() { return std::move(text_); }

 private:
  std::string nl_;
  std::string text_;
  bool open_ = false;
};

void Printer::print_line(Out& out, const LineRef& line, bool own_layout) {
  const Table::Entry& e = *line.entry;
  out.start_line();
  out.append(own_layout ? std::string_view(e.leading_) : std::string_view());
  put_line_keys(out.text(), line);
  put_value(out.text(), *e.item_->as_value());
  out.end_line(own_layout && !e.default_newline_ ? std::string_view(e.newline_)
                                                 : std::string_view(out.newline()));
}

std::vector<LineRef> Printer::lines(Table& owner) {
  std::vector<LineRef> out;
  std::vector<const Key*> path;
  collect_lines(owner, path, out);
  const auto before = [](const LineRef& a, const LineRef& b) {
    return a.entry->order_ < b.entry->order_;
  };
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
  return out;
}

bool Printer::own_lines_in_order(const Table& owner) {
  const Table::Entry* last = nullptr;
  for (const Table::Entry& e : owner.entries_) {
    if (e.item_->is_value()) {
      if (last != nullptr && e.order_ < last->order_) return false;
      last = &e;
    } else if (const Table* c = e.item_->as_table(); c != nullptr && c->dotted_) {
      return false;
    }
  }
  return true;
}

template <class Fn>
void Printer::each_line(Table& owner, Fn&& fn) {
  if (own_lines_in_order(owner)) {
    for (Table::Entry& e : owner.entries_) {
      if (e.item_->is_value()) fn(LineRef{&e, &owner, {}});
    }
    return;
  }
  for (const LineRef& line : lines(owner)) fn(line);
}

std::vector<SectionRef> Printer::sections(Table& table) {
  std::vector<SectionRef> out;
  std::vector<const Key*> path;
  collect_sections(table, path, out);
  const auto before = [](const SectionRef& a, const SectionRef& b) {
    return a.table->position_ < b.table->position_;
  };
  if (!std::is_sorted(out.begin(), out.end(), before)) {
    std::stable_sort(out.begin(), out.end(), before);
  }
  return out;
}

void Printer::print_section(Out& out, Table& t, const std::vector<const Key*>& path,
                            bool array_element, std::size_t bom) {
  const bool in_order = own_lines_in_order(t);
  std::vector<LineRef> body;
  if (!in_order) body = lines(t);
  const bool has_lines =
      in_order ? std::any_of(t.entries_.begin(), t.entries_.end(),
                             [](const Table::Entry& e) { return e.item_->is_value(); })
               : !body.empty();
  // An implicit table prints no header while something below it does;
  // an empty one would vanish without it.
  const bool header = array_element || !t.implicit_ || has_lines || t.entries_.empty();
  out.start_line();
  // A section an edit added gets a blank line before it.
  if (header && t.position_ == kUnplaced && t.leading_.empty() && out.size() > bom) {
    out.append(out.newline());
  }
  out.append(t.leading_);
  if (header) {
    out.append(array_element ? "[[" : "[");
    if (same_names(t.header_, path)) {
      for (std::size_t i = 0; i < t.header_.size(); ++i) {
        if (i > 0) out.append(".");
        put_key(out.text(), t.header_[i]);
      }
    } else {
      out.append(joined(path));
    }
    out.append(array_element ? "]]" : "]");
    out.append(t.header_suffix_);
    out.end_line(t.default_header_newline_ ? out.newline() : t.header_newline_);
  }
  if (in_order) {
    for (Table::Entry& e : t.entries_) {
      if (e.item_->is_value()) print_line(out, LineRef{&e, &t, {}}, true);
    }
  } else {
    for (const LineRef& line : body) print_line(out, line, true);
  }
}

// Prints the sections below `t` in tree order, which is their print order
// when their places ascend along it (as parsed, new sections last). False,
// with part printed, on the first section out of place.
bool Printer::print_sections_in_tree_order(Out& out, Table& t, std::vector<const Key*>& path,
                                           double& last, std::size_t bom) {
  for (Table::Entry& e : t.entries_) {
    if (Table* c = e.item_->as_table(); c != nullptr && !c->inline_) {
      path.push_back(&e.key_);
      if (!c->dotted_) {
        if (c->position_ < last) return false;
        last = c->position_;
        print_section(out, *c, path, false, bom);
      }
      if (!print_sections_in_tree_order(out, *c, path, last, bom)) return false;
      path.pop_back();
    } else if (ArrayOfTables* a = e.item_->as_array_of_tables()) {
      path.push_back(&e.key_);
      for (auto& element : a->tables_) {
        if (element->position_ < last) return false;
        last = element->position_;
        print_section(out, *element, path, true, bom);
        if (!print_sections_in_tree_order(out, *element, path, last, bom)) return false;
      }
      path.pop_back();
    }
  }
  return true;
}

std::string Printer::document(const Table& root_const, std::size_t size_hint) {
  Table& root = const_cast<Table&>(root_const);  // the collectors only read
  Out out(root.newline_style_);
  out.text().reserve(size_hint + size_hint / 16);
  if (root.bom_) out.append("\xEF\xBB\xBF");
  const std::size_t bom = out.size();
  each_line(root, [&](const LineRef& line) { print_line(out, line, true); });

  const Out::Mark mark = out.mark();
  std::vector<const Key*> path;
  double last = -std::numeric_limits<double>::infinity();
  if (!print_sections_in_tree_order(out, root, path, last, bom)) {
    // Sections out of place (an edit moved one): printed in place order.
    out.rewind(mark);
    for (const SectionRef& section : sections(root)) {
      print_section(out, *section.table, section.path, section.array_element, bom);
    }
  }
  if (!root.document_trailing_.empty()) {
    out.start_line();
    out.append(root.document_trailing_);
  }
  return out.take();
}

std::string Printer::body(const Table& table_const) {
  Table& table = const_cast<Table&>(table_const);
  Out out(Editor::newline_of(table));
  for (const LineRef& line : lines(table)) print_line(out, line, !table.inline_);

  // Sub-tables with headers of their own become dotted keys; arrays of tables
  // become arrays of inline tables.
  struct Sub {
    Table* table;
    std::vector<const Key*> path;
  };
  std::vector<Sub> subs;
  std::vector<std::pair<std::vector<const Key*>, const ArrayOfTables*>> arrays;
  std::vector<const Key*> path;
  auto walk = [&](auto& self, Table& t) -> void {
    for (Table::Entry& e : t.entries_) {
      path.push_back(&e.key_);
      if (Table* c = e.item_->as_table(); c != nullptr && !c->inline_) {
        if (!c->dotted_) subs.push_back({c, path});
        self(self, *c);
      } else if (const ArrayOfTables* a = e.item_->as_array_of_tables()) {
        arrays.emplace_back(path, a);
      }
      path.pop_back();
    }
  };
  if (!table.inline_) walk(walk, table);
  std::stable_sort(subs.begin(), subs.end(), [](const Sub& a, const Sub& b) {
    return a.table->position_ < b.table->position_;
  });
  for (const Sub& sub : subs) {
    const std::vector<LineRef> sub_lines = lines(*sub.table);
    if (sub_lines.empty() && sub.table->entries_.empty()) {
      out.start_line();
      out.append(joined(sub.path) + " = {}");
      out.end_line(out.newline());
    }
    const std::string prefix = joined(sub.path) + '.';
    for (const LineRef& line : sub_lines) {
      const Table::Entry& e = *line.entry;
      out.start_line();
      out.append(e.leading_);
      out.append(prefix);
      put_line_keys(out.text(), line);
      put_value(out.text(), *e.item_->as_value());
      out.end_line(e.default_newline_ ? std::string_view(out.newline())
                                      : std::string_view(e.newline_));
    }
  }
  for (const auto& [array_path, array] : arrays) {
    std::string text = joined(array_path) + " = [";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) text += ", ";
      text += inline_table_text((*array)[i]);
    }
    out.start_line();
    out.append(text + "]");
    out.end_line(out.newline());
  }
  return out.take();
}

std::string Printer::value_text(const Value& v) {
  std::string out;
  put_value_text(out, v);
  return out;
}

void Printer::put_value_text(std::string& out, const Value& v) {
  if (!v.repr_.empty()) {
    out += v.repr_;
    return;
  }
  switch (v.payload_.index()) {
    case 0:
      out += quote_basic(std::get<0>(v.payload_));
      return;
    case 1:
      out += std::to_string(std::get<1>(v.payload_));
      return;
    case 2:
      out += format_float(std::get<2>(v.payload_));
      return;
    case 3:
      out += std::get<3>(v.payload_) ? "true" : "false";
      return;
    case 4:
      out += std::get<4>(v.payload_).text;
      return;
    case 5: {
      const Array& a = *std::get<5>(v.payload_);
      out += '[';
      for (std::size_t i = 0; i < a.values_.size(); ++i) {
        put_value(out, a.values_[i]);
        if (i + 1 < a.values_.size() || a.trailing_comma_) out += ',';
      }
      out += a.trailing_;
      out += ']';
      return;
    }
    default: {
      Table& t = *std::get<6>(v.payload_);
      out += '{';
      bool first = true;
      each_line(t, [&](const LineRef& line) {
        const Table::Entry& e = *line.entry;
        if (!first) out += ',';
        first = false;
        out += e.leading_;
        put_line_keys(out, line);
        put_value(out, *e.item_->as_value());
      });
      out += first ? t.preamble_ : t.trailing_;
      out += '}';
      return;
    }
  }
}

std::string Printer::inline_text(const Item& item) {
  if (const Value* v = item.as_value()) return value_text(*v);
  if (const Table* t = item.as_table()) return inline_table_text(*t);
  const ArrayOfTables& a = *item.as_array_of_tables();
  std::string out = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) out += ", ";
    out += inline_table_text(a[i]);
  }
  return out + "]";
}

}  // namespace kovra_core::toml::detail
