/*
 * Reads a restricted subset of YAML into a tree of nodes that hold byte offsets into the source,
 * turns that tree into Json values, and edits the source text in place. The parser gives up by
 * throwing, and parse_tree() turns the throw into a flag that the public functions report as
 * config(). An edit finds its node by path, works out a byte range and new text from the node's
 * offsets, and hands both to splice(). There the whole new text is parsed again, and text and tree
 * are replaced together only if that works. Node pointers obtained before a successful edit are
 * therefore dangling after it.
 */
#include "core/formats/yaml.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/encoding.h"

namespace kovra_core::yaml {

// Syntax errors, unreadable values and refused edits share this error, so a caller can't tell from
// it which rule was broken.
KovraError config() {
  return KovraError(error::ErrorCode::ConfigAmbiguous, "YAML 配置无效或无法保留原结构，已停止写入。");
}

namespace {

// Besides "not found", this value marks a flow entry without an indicator of its own: a list item,
// or a key with no ":" as in "{a}".
constexpr std::size_t npos = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// A null written as nothing at all. One that carries a tag or an anchor is
// empty too, but its text runs on through them.
bool bare(const Node& v) { return v.empty && v.tag.empty() && v.anchor.empty(); }

// Where an entry's value ends; `after` is just past its ":" or "-".
std::size_t value_end(const Node& v, std::size_t after) { return bare(v) ? after : std::max(after, v.end); }

// Thrown by the parser for input it refuses and caught in parse_tree(). It carries no position or
// reason.
struct Fail {};

// Recursive descent over one document. Block functions leave pos_ at the start of the line after
// their node, while quoted(), flow() and flow_node() leave pos_ alone and report where they
// stopped through the node's end. A caller of the second group must therefore set pos_ itself, as
// content() does.
class Parser {
 public:
  // The parser keeps only a view, so the text has to outlive it. The nodes hold copies of their
  // strings and offsets into that text, with the three bytes of a byte-order mark counted in.
  explicit Parser(std::string_view s) : s_(s), n_(s.size()), bom_(s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0) {}

  // Parses exactly one document that must reach the end of the text; a second document fails. A
  // null pointer is a valid result and means the document has no content.
  std::unique_ptr<Node> stream() {
    std::size_t p = 0;
    p = bom_;
    bool directives = false;
    bool explicit_start = false;
    // Directives and blank lines before the document.
    for (;;) {
      p = skip_blank_lines(p);
      if (p < n_ && s_[p] == '%' && p == line_start(p)) {
        directives = true;
        // Only %YAML is checked. Other directives, including a longer name such as "%YAMLX", are
        // skipped as whole lines.
        if (s_.substr(p, 5) == "%YAML" && (p + 5 >= n_ || is_ws(s_[p + 5]) || at_eol(p + 5))) yaml_version(p + 5);
        p = next_line(p);
        continue;
      }
      break;
    }
    std::unique_ptr<Node> root;
    if (is_marker(p, "---")) {
      explicit_start = true;
      // Content on the marker's own line is parsed with block collections disallowed, so "--- [1]"
      // is accepted and "--- a: 1" is not.
      std::size_t q = skip_ws(p + 3);
      if (at_comment_or_eol(q)) {
        root = value_on_lines(next_line_after_comment(q), -1, false);
      } else {
        root = value(q, -1, false, false);
      }
    } else {
      // Directives have to be closed by a "---" line before content may start.
      if (directives) throw Fail{};
      // A parent column of -1 lets top-level content sit at column 0, because content must be
      // indented deeper than its parent.
      root = value_on_lines(p, -1, false);
    }
    (void)explicit_start;
    std::size_t q = skip_blank_lines(pos_);
    if (is_marker(q, "...")) {
      q = next_line_after_comment(skip_ws(q + 3));
      q = skip_blank_lines(q);
    }
    // Anything left over, such as a second "---" or text after "...", fails the parse instead of
    // being dropped, since an edit would otherwise work on a document that was only partly
    // understood.
    if (q != n_) throw Fail{};
    // A bare null root becomes a null pointer, which the editing methods take as "append to the
    // text". One with a tag or an anchor stays a node, so that its text is not lost.
    if (root && root->kind == Kind::Scalar && root->empty && root->tag.empty() && root->anchor.empty()) {
      return nullptr;
    }
    return root;
  }

 private:
  std::string_view s_;
  std::size_t n_;
  std::size_t bom_;
  std::size_t pos_ = 0;  // after the last parsed block node: a line start
  long flow_parent_ = -1;  // column of the block collection around a flow collection
  bool yaml_directive_ = false;
  std::size_t depth_ = 0;

  // Limits recursion so that deep nesting fails cleanly instead of exhausting the stack. A block
  // mapping inside another costs two levels, one in value() and one in block_mapping(), while a
  // block sequence costs one. If the constructor throws, the count stays raised, which doesn't
  // matter because Fail ends the parse.
  struct Depth {
    explicit Depth(std::size_t& d) : d_(d) {
      if (++d_ > kMaxDepth) throw Fail{};
    }
    ~Depth() { --d_; }
    std::size_t& d_;
  };

  // "%YAML 1.2", once, with nothing after the version but a comment.
  void yaml_version(std::size_t p) {
    // A second %YAML line, or one without a blank before the version, is refused.
    if (yaml_directive_ || p >= n_ || !is_ws(s_[p])) throw Fail{};
    yaml_directive_ = true;
    p = skip_ws(p);
    // Reads one or more digits and moves p past them. The numbers are not compared with anything,
    // so any "digits.digits" version is accepted.
    auto digits = [&] {
      const std::size_t from = p;
      while (p < n_ && s_[p] >= '0' && s_[p] <= '9') ++p;
      if (p == from) throw Fail{};
    };
    digits();
    if (p >= n_ || s_[p] != '.') throw Fail{};
    ++p;
    digits();
    (void)next_line_after_comment(p);
  }

  // A tag as written: "!", "!suffix", "!!suffix", "!handle!suffix" or
  // "!<verbatim>", the suffix made of URI characters.
  static bool valid_tag(std::string_view t) {
    // A verbatim tag needs at least one character between the angle brackets: "!<>" has size 3 and
    // fails.
    if (t.size() >= 2 && t[1] == '<') return t.size() > 3 && t.back() == '>';
    std::size_t from = 1;
    // A second "!" closes a handle. For "!a!b" it is found at index 2, the handle "a" is checked,
    // and the suffix starts at 3. For "!!" the suffix would start at 2, past the end, so the tag
    // is refused.
    const std::size_t second = t.find('!', 1);
    if (second != std::string_view::npos) {
      for (std::size_t i = 1; i < second; ++i) {
        const char c = t[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      from = second + 1;
      if (from >= t.size()) return false;
    }
    for (std::size_t i = from; i < t.size(); ++i) {
      const char c = t[i];
      if (std::isalnum(static_cast<unsigned char>(c))) continue;
      if (c == '%') {
        // A percent sign needs two hex digits after it. They are only looked at here; the loop
        // then passes over them as ordinary alphanumerics.
        if (i + 2 >= t.size() || !std::isxdigit(static_cast<unsigned char>(t[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
          return false;
        }
        continue;
      }
      // "!" is not in this set, so a third one is refused, and so are the flow indicators "," "["
      // "]" "{" and "}".
      if (std::string_view("-#;/?:@&=+$_.~*'()").find(c) == std::string_view::npos) return false;
    }
    return true;
  }

  // A "\r" may count as a line end because parse_tree() has already refused any that is not
  // followed by "\n".
  bool at_eol(std::size_t p) const { return p >= n_ || s_[p] == '\n' || s_[p] == '\r'; }
  std::size_t line_start(std::size_t p) const {
    const std::size_t from = p;
    while (p > 0 && s_[p - 1] != '\n') --p;
    // The first line starts after the byte-order mark, so its columns count from 0. With a mark,
    // offset 3 gives line start 3 and column 0 rather than 3.
    return p == 0 && from >= bom_ ? bom_ : p;
  }
  std::size_t column(std::size_t p) const { return p - line_start(p); }
  std::size_t skip_ws(std::size_t p) const {
    while (p < n_ && is_ws(s_[p])) ++p;
    return p;
  }
  // After the line break of the line holding p.
  std::size_t next_line(std::size_t p) const {
    while (p < n_ && s_[p] != '\n') ++p;
    return p < n_ ? p + 1 : n_;
  }
  bool at_comment_or_eol(std::size_t p) const {
    if (at_eol(p)) return true;
    // A "#" directly after other text is part of that text, as in "a#b"; it needs a blank or a
    // line start before it to open a comment.
    return s_[p] == '#' && (p == 0 || is_ws(s_[p - 1]) || s_[p - 1] == '\n');
  }
  // p at white space, a comment or the line end: the next line's start.
  std::size_t next_line_after_comment(std::size_t p) const {
    p = skip_ws(p);
    // This is what catches stray text after a finished value, as in "\"a\" b", because the callers
    // use it to leave the line.
    if (!at_comment_or_eol(p)) throw Fail{};
    return next_line(p);
  }
  bool is_marker(std::size_t p, std::string_view m) const {
    // The three characters must be at a line start and be followed by a blank or the line end, so
    // "---a" is not a marker.
    return p < n_ && p == line_start(p) && s_.substr(p, 3) == m && (p + 3 >= n_ || is_ws(s_[p + 3]) || at_eol(p + 3));
  }
  // Skips lines holding only white space or a comment; returns a line start.
  std::size_t skip_blank_lines(std::size_t p) const {
    while (p < n_) {
      std::size_t q = skip_ws(p);
      // Returns the start of the line rather than its first character, because callers measure the
      // indentation from there.
      if (!at_comment_or_eol(q)) return p;
      p = next_line(q);
    }
    return n_;
  }
  // Indentation of the content line starting at ls; tabs there are refused.
  std::size_t indent(std::size_t ls) const {
    std::size_t p = ls;
    while (p < n_ && s_[p] == ' ') ++p;
    // Callers get past blank lines first, so a tab on a line without content does not end up here.
    if (p < n_ && s_[p] == '\t') throw Fail{};
    return p - ls;
  }
  bool is_dash(std::size_t p) const {
    // The blank or line end after the dash tells an item from scalars such as "-1" or "-a".
    return p < n_ && s_[p] == '-' && (p + 1 >= n_ || is_ws(s_[p + 1]) || at_eol(p + 1));
  }
  bool ends_document(std::size_t ls) const { return is_marker(ls, "---") || is_marker(ls, "..."); }

  // A value whose content starts on the lines from ls (blank lines skipped):
  // more indented than parent, or a sequence at parent's column when allowed.
  std::unique_ptr<Node> value_on_lines(std::size_t ls, long parent, bool seq_at_parent,
                                       std::size_t empty_at = npos) {
    // Looking ahead does not move pos_; it is set by value() on success, or below when there is no
    // content.
    const std::size_t q = skip_blank_lines(ls);
    if (q < n_ && !ends_document(q)) {
      const long ind = static_cast<long>(indent(q));
      // In "a:\n- 1" the dash is at column 0, the same as the key. That is accepted only for
      // mapping values; other content there would be the next entry.
      if (ind > parent || (seq_at_parent && ind == parent && is_dash(q + ind))) {
        return value(q + ind, parent, true, seq_at_parent);
      }
    }
    // Nothing belongs to this entry, so it is null. In "a:\nb: 1" the line of "b" has indentation
    // 0, not more than the parent's 0, and is left to the mapping that is being read.
    auto node = std::make_unique<Node>();
    node->empty = true;
    // The empty node is placed where the caller says, just past the ":" or "-" or after the
    // properties, so that an edit inserts on that line and not on the next one.
    const std::size_t at = empty_at == npos ? ls : empty_at;
    node->start = node->begin = node->end = at;
    pos_ = ls;
    return node;
  }

  // Moves p past the token and may return an empty string, which the callers for anchors and
  // aliases refuse. With in_flow set, the token also stops at a flow indicator, so "*a" in "[*a,
  // b]" gives "a".
  std::string read_token(std::size_t& p, bool in_flow) {
    const std::size_t b = p;
    while (p < n_ && !is_ws(s_[p]) && !at_eol(p) && !(in_flow && is_flow_indicator(s_[p]))) ++p;
    return std::string(s_.substr(b, p - b));
  }

  // Tags and anchors before a node; returns the position after them.
  std::size_t properties(std::size_t p, Node& props, bool in_flow) {
    // A tag and an anchor may come in either order, and each is taken once.
    for (;;) {
      if (p < n_ && s_[p] == '!' && props.tag.empty()) {
        props.tag = read_token(p, in_flow);
        if (!valid_tag(props.tag)) throw Fail{};
      } else if (p < n_ && s_[p] == '&' && props.anchor.empty()) {
        ++p;
        props.anchor = read_token(p, true);
        if (props.anchor.empty()) throw Fail{};
      } else {
        return p;
      }
      p = skip_ws(p);
    }
  }

  // A block-context value at p (mid-line or at its content column).
  // inline_block: a block collection may start here (line start, or after "- ").
  std::unique_ptr<Node> value(std::size_t p, long parent, bool inline_block, bool seq_at_parent) {
    // Reads optional properties and then the content, and merges the two. The properties may stand
    // alone on their line with the content below, in which case value_on_lines() comes back here
    // for the rest.
    Depth guard(depth_);
    Node props;
    const std::size_t start = p;
    p = properties(p, props, false);
    const bool has_props = p != start;
    std::unique_ptr<Node> node;
    if (at_comment_or_eol(p)) {
      // Without properties the caller must pass a position that holds content. This also protects
      // content(), which reads its first character unchecked.
      if (!has_props) throw Fail{};  // callers handle bare line ends
      node = value_on_lines(next_line_after_comment(p), parent, seq_at_parent, p);
    } else {
      // In "&a k: 1" the anchor would belong to the key and not to the mapping, so properties on
      // the same line rule out a block collection there.
      node = content(p, parent, inline_block && !has_props);
    }
    // An alias stands for a node defined elsewhere and can't take a tag or an anchor of its own.
    if (node->kind == Kind::Alias && has_props) throw Fail{};
    if (has_props) {
      // Properties on a line of their own and again before the content.
      if ((!props.tag.empty() && !node->tag.empty()) || (!props.anchor.empty() && !node->anchor.empty())) {
        throw Fail{};
      }
      if (!props.tag.empty()) node->tag = props.tag;
      if (!props.anchor.empty()) node->anchor = props.anchor;
      // start now covers the properties while begin stays at the content. Replacing from start
      // drops the tag and anchor along with the value.
      node->start = start;
    }
    return node;
  }

  // Chooses the node type by its first character. For a key it only detects that one is there and
  // passes the same position to block_mapping(), which reads the key again.
  std::unique_ptr<Node> content(std::size_t p, long parent, bool inline_block) {
    const char c = s_[p];
    const std::size_t col = column(p);
    if (c == '*') {
      auto node = std::make_unique<Node>();
      node->kind = Kind::Alias;
      node->start = node->begin = p;
      ++p;
      node->alias = read_token(p, true);
      if (node->alias.empty()) throw Fail{};
      node->end = p;
      // Only a comment may follow, so an alias used as a mapping key, "*a : 1", is refused.
      pos_ = next_line_after_comment(p);
      return node;
    }
    if (c == '[' || c == '{') {
      const long outer = flow_parent_;
      // skip_flow_ws() reads this column to check how far the continuation lines are indented.
      flow_parent_ = parent;
      auto node = flow(p);
      flow_parent_ = outer;
      // Only a comment may follow the closing bracket, so a flow collection can't be a block key.
      pos_ = next_line_after_comment(node->end);
      return node;
    }
    if (c == '|' || c == '>') return block_scalar(p, parent);
    if (is_dash(p)) {
      // Keeps a block sequence from starting in the middle of a line after a key, as in "a: - b".
      if (!inline_block) throw Fail{};
      return block_sequence(p, col);
    }
    if (c == '"' || c == '\'') {
      auto node = quoted(p);
      std::size_t q = skip_ws(node->end);
      // A quoted scalar followed by ":" and a blank or line end is a key. The node parsed so far
      // is then thrown away and read again as part of the mapping.
      if (q < n_ && s_[q] == ':' && (q + 1 >= n_ || is_ws(s_[q + 1]) || at_eol(q + 1))) {
        if (!inline_block) throw Fail{};
        return block_mapping(p, col);
      }
      pos_ = next_line_after_comment(node->end);
      return node;
    }
    if (c == '?' || c == ':' || c == '%' || c == '@' || c == '`' || c == '#' || is_flow_indicator(c)) {
      throw Fail{};
    }
    std::size_t colon = npos;
    const std::size_t end = plain_end(p, false, &colon);
    if (colon != npos) {
      // Refuses a nested mapping on the line of its key, as in "a: b: c"; after "- " or at a line
      // start it is allowed.
      if (!inline_block) throw Fail{};
      return block_mapping(p, col);
    }
    auto node = std::make_unique<Node>();
    node->start = node->begin = p;
    node->end = end;
    node->scalar = std::string(s_.substr(p, end - p));
    pos_ = next_line_after_comment(end);
    // A plain scalar continued on the next lines is not supported.
    const std::size_t q = skip_blank_lines(pos_);
    // In "a: b\n  c" the second line is indented deeper than the key, so it would continue the
    // scalar.
    if (q < n_ && !ends_document(q) && static_cast<long>(indent(q)) > parent) throw Fail{};
    return node;
  }

  // End of a plain scalar on this line; *colon set when it is a key.
  std::size_t plain_end(std::size_t p, bool in_flow, std::size_t* colon) {
    // Trails behind p so that blanks before a comment or the line end stay out of the scalar. For
    // "a b  # c" it stops at 3, just after "b".
    std::size_t last = p;  // after the last non-space character
    while (p < n_ && !at_eol(p)) {
      const char c = s_[p];
      // A ":" inside a word doesn't make a key, so "12:30" stays one scalar. In flow context a
      // flow indicator after the colon also counts, as in "{a:[1]}".
      if (c == ':' && (p + 1 >= n_ || is_ws(s_[p + 1]) || at_eol(p + 1) ||
                       (in_flow && is_flow_indicator(s_[p + 1])))) {
        *colon = p;
        return last;
      }
      if (c == '#' && p > 0 && is_ws(s_[p - 1])) break;
      if (in_flow && is_flow_indicator(c)) break;
      if (!is_ws(c)) last = p + 1;
      ++p;
    }
    return last;
  }

  // Decodes a quoted scalar on one line. scalar gets the decoded text, while start and end span
  // the source including both quotes, so their distance says nothing about the length of the
  // value.
  std::unique_ptr<Node> quoted(std::size_t p) {
    auto node = std::make_unique<Node>();
    node->start = node->begin = p;
    const char q = s_[p++];
    node->style = q == '"' ? ScalarStyle::DoubleQuoted : ScalarStyle::SingleQuoted;
    std::string out;
    for (;;) {
      if (at_eol(p)) throw Fail{};  // line breaks inside quotes: unsupported
      const char c = s_[p];
      if (q == '\'') {
        if (c == '\'') {
          // Two single quotes stand for one, so 'it''s' reads as it's. Backslashes have no meaning
          // in this style.
          if (p + 1 < n_ && s_[p + 1] == '\'') {
            out += '\'';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        out += c;
        ++p;
        continue;
      }
      if (c == '"') {
        ++p;
        break;
      }
      if (c != '\\') {
        out += c;
        ++p;
        continue;
      }
      if (++p >= n_) throw Fail{};
      const char e = s_[p++];
      // Stays 0 for the one-letter escapes; otherwise it is the exact number of hex digits that
      // must follow.
      std::size_t hex = 0;
      switch (e) {
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 't': case '\t': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case ' ': out += ' '; break;
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'N': encoding::append_utf8(out, 0x85); break;
        case '_': encoding::append_utf8(out, 0xA0); break;
        case 'L': encoding::append_utf8(out, 0x2028); break;
        case 'P': encoding::append_utf8(out, 0x2029); break;
        case 'x': hex = 2; break;
        case 'u': hex = 4; break;
        case 'U': hex = 8; break;
        default: throw Fail{};
      }
      // Eight digits at most fit into 32 bits, so cp can't overflow before the range check. For
      // "\x41" the steps are 0 * 16 + 4 = 4 and 4 * 16 + 1 = 65, which is "A".
      if (hex != 0) {
        char32_t cp = 0;
        for (std::size_t i = 0; i < hex; ++i, ++p) {
          if (p >= n_) throw Fail{};
          const char h = s_[p];
          int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
          if (d < 0) throw Fail{};
          cp = cp * 16 + static_cast<char32_t>(d);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw Fail{};
        encoding::append_utf8(out, cp);
      }
    }
    node->end = p;
    node->scalar = std::move(out);
    return node;
  }

  // Works in four steps: read the header, settle the content indentation, collect the raw lines
  // without it, then fold and trim them. The node's end and pos_ differ on purpose: end stops at
  // the last line with content, pos_ also passes the blank lines after it.
  std::unique_ptr<Node> block_scalar(std::size_t p, long parent) {
    auto node = std::make_unique<Node>();
    node->start = node->begin = p;
    const bool folded = s_[p] == '>';
    node->style = folded ? ScalarStyle::Folded : ScalarStyle::Literal;
    ++p;
    char chomp = 'c';
    std::size_t explicit_indent = 0;
    // The sign and the digit may come in either order, "|2-" or "|-2", and each only once.
    // Whatever remains is refused below unless it is a blank or the line end.
    for (int i = 0; i < 2 && p < n_; ++i) {
      if ((s_[p] == '+' || s_[p] == '-') && chomp == 'c') {
        chomp = s_[p++];
      } else if (s_[p] >= '1' && s_[p] <= '9' && explicit_indent == 0) {
        explicit_indent = static_cast<std::size_t>(s_[p++] - '0');
      }
    }
    if (p < n_ && !is_ws(s_[p]) && !at_eol(p)) throw Fail{};
    node->end = p;
    std::size_t ls = next_line_after_comment(p);
    const std::size_t base = parent < 0 ? 0 : static_cast<std::size_t>(parent);
    // An explicit digit counts from the parent's column: for a key at column 2, "|2" means content
    // at column 4. Here 0 means that the indentation still has to be found.
    std::size_t content_indent = explicit_indent ? base + explicit_indent : 0;
    if (content_indent == 0) {
      // The first line with content sets the indentation; the empty lines
      // before it may not hold more spaces than that.
      std::size_t leading = 0;
      for (std::size_t q = ls; q < n_; q = next_line(q)) {
        std::size_t i = 0;
        while (q + i < n_ && s_[q + i] == ' ') ++i;
        if (!at_eol(q + i)) {
          content_indent = i;
          if (static_cast<long>(i) > parent && leading > i) throw Fail{};
          break;
        }
        leading = std::max(leading, i);
      }
      // Content no deeper than the parent belongs to a later entry, so the scalar has none. The
      // collecting loop below reads 0 together with a real parent as "stop at the first line that
      // isn't blank".
      if (static_cast<long>(content_indent) <= parent) content_indent = 0;
      if (parent < 0 && content_indent == 0) content_indent = 0;
    }
    std::vector<std::string_view> lines;
    std::size_t q = ls;
    std::size_t after = ls;
    while (q < n_) {
      std::size_t i = 0;
      while (q + i < n_ && s_[q + i] == ' ') ++i;
      const bool blank = at_eol(q + i);
      // A line with less indentation ends the scalar. At the top level the indentation may be 0,
      // and then only a document marker or the end of the text does.
      if (!blank && (i < content_indent || (content_indent == 0 && parent >= 0))) {
        // A line of white space indented by a tab.
        std::size_t j = i;
        while (q + j < n_ && is_ws(s_[q + j])) ++j;
        if (at_eol(q + j)) throw Fail{};
        break;
      }
      if (!blank && ends_document(q)) break;
      std::size_t e = q;
      while (e < n_ && s_[e] != '\n') ++e;
      // The "\r" of a CRLF break is not part of the value; line breaks are put back as "\n" when
      // decoding.
      std::size_t ce = e > q && s_[e - 1] == '\r' ? e - 1 : e;
      if (blank) {
        // Spaces beyond the indentation are content even on a blank line: with indentation 2, a
        // line of five spaces yields three.
        if (i > content_indent && content_indent > 0) {
          lines.push_back(s_.substr(q + content_indent, ce - q - content_indent));
        } else {
          lines.emplace_back();
        }
      } else {
        lines.push_back(s_.substr(q + content_indent, ce - q - content_indent));
        // Blank lines do not move the end, so they survive when the value is replaced.
        node->end = ce;
      }
      q = e < n_ ? e + 1 : n_;
      after = q;
    }
    pos_ = after;
    // Decode.
    std::size_t last = lines.size();
    while (last > 0 && lines[last - 1].empty()) --last;
    // The blank lines at the end are kept out of folding and joining; only the "+" form puts them
    // back.
    const std::size_t trailing = lines.size() - last;
    std::string out;
    if (!folded) {
      for (std::size_t i = 0; i < last; ++i) {
        out.append(lines[i]);
        if (i + 1 < last) out += '\n';
      }
    } else {
      // Folding turns one break between ordinary lines into a space and keeps one break for each
      // blank line. The lines "a", "b", "", "c" give "a b\nc". Next to a line that starts with a
      // blank, all breaks are kept, hence blanks + 1 there.
      std::size_t blanks = 0;
      bool first = true;
      bool prev_more = false;
      for (std::size_t i = 0; i < last; ++i) {
        if (lines[i].empty()) {
          ++blanks;
          continue;
        }
        const bool more = lines[i][0] == ' ' || lines[i][0] == '\t';
        if (first) {
          out.append(blanks, '\n');
        } else if (!more && !prev_more) {
          if (blanks == 0) out += ' ';
          else out.append(blanks, '\n');
        } else {
          out.append(blanks + 1, '\n');
        }
        out.append(lines[i]);
        first = false;
        prev_more = more;
        blanks = 0;
      }
      if (first) out.append(blanks, '\n');
    }
    // For the lines "a", "", "" last is 1 and trailing is 2: "+" gives "a" with three breaks, no
    // sign gives "a" with one, and "-" gives "a" alone.
    if (chomp == '+') {
      if (last > 0) out += '\n';
      out.append(trailing, '\n');
    } else if (chomp == 'c') {
      if (last > 0) out += '\n';
    }
    node->scalar = std::move(out);
    return node;
  }

  // Takes the position of the first dash and its column. The items that follow must start at
  // exactly this column, and each one stores the offsets that append() and erase() cut at.
  std::unique_ptr<Node> block_sequence(std::size_t p, std::size_t col) {
    auto node = std::make_unique<Node>();
    node->kind = Kind::Sequence;
    node->start = node->begin = p;
    node->column = col;
    for (;;) {
      Item item;
      item.indicator = p;
      // Equal values mean that only spaces precede the dash, so the item owns its line from the
      // start. In "- - a" the inner dash is at column 2 while the line's indentation is 0, so its
      // line_begin is the dash itself.
      item.line_begin = indent(line_start(p)) == column(p) ? line_start(p) : p;
      std::size_t q = skip_ws(p + 1);
      // Tabs never indent a block collection.
      if (is_dash(q) && s_.substr(p + 1, q - p - 1).find('\t') != std::string_view::npos) throw Fail{};
      if (at_comment_or_eol(q)) {
        item.value = value_on_lines(next_line_after_comment(q), static_cast<long>(col), false, p + 1);
      } else {
        // A collection may start right after the dash, so "- k: v" opens a mapping at the column
        // of "k".
        item.value = value(q, static_cast<long>(col), true, false);
      }
      item.line_end = pos_;
      node->end = value_end(*item.value, p + 1);
      node->items.push_back(std::move(item));
      // Only a look ahead: comments and blank lines before the next item are not counted into
      // line_end, so erasing an item leaves them in place.
      const std::size_t ls = skip_blank_lines(pos_);
      if (ls >= n_ || ends_document(ls)) break;
      const std::size_t ind = indent(ls);
      if (ind == col && is_dash(ls + ind)) {
        p = ls + ind;
        continue;
      }
      // A deeper line that no value has claimed can't be placed in the tree. A shallower one is
      // left for an enclosing collection to judge.
      if (ind > col) throw Fail{};
      break;
    }
    return node;
  }

  // Reads one key and reports the offset of its ":". It does not set pos_, so block_mapping() goes
  // on from the colon.
  std::unique_ptr<Node> key_at(std::size_t p, std::size_t* colon) {
    if (s_[p] == '"' || s_[p] == '\'') {
      auto key = quoted(p);
      std::size_t q = skip_ws(key->end);
      if (q >= n_ || s_[q] != ':') throw Fail{};
      *colon = q;
      return key;
    }
    const char c = s_[p];
    // Explicit "?" keys and keys with a tag, an anchor or an alias are refused here, so keys in
    // block mappings are untagged scalars.
    if (c == '?' || c == ':' || c == '!' || c == '&' || c == '*' || c == '|' || c == '>' || c == '%' ||
        c == '@' || c == '`' || c == '#' || is_flow_indicator(c) || is_dash(p)) {
      throw Fail{};
    }
    std::size_t col = npos;
    const std::size_t end = plain_end(p, false, &col);
    // A line at the mapping's column without a "key:" is an error, not a continuation of the
    // previous value.
    if (col == npos) throw Fail{};
    auto key = std::make_unique<Node>();
    key->start = key->begin = p;
    key->end = end;
    key->scalar = std::string(s_.substr(p, end - p));
    *colon = col;
    return key;
  }

  // Takes the position and column of the first key. The mapping always has at least one pair when
  // it returns, which set() relies on when it looks at the last one.
  std::unique_ptr<Node> block_mapping(std::size_t p, std::size_t col) {
    Depth guard(depth_);
    auto node = std::make_unique<Node>();
    node->kind = Kind::Mapping;
    node->start = node->begin = p;
    node->column = col;
    std::set<std::string> seen;
    for (;;) {
      Pair pair;
      pair.line_begin = indent(line_start(p)) == column(p) ? line_start(p) : p;
      pair.key = key_at(p, &pair.indicator);
      // Duplicates are compared after decoding, so a and "a" are the same key. With unique keys a
      // path names one value at most.
      if (!seen.insert(pair.key->scalar).second) throw Fail{};
      const std::size_t q = skip_ws(pair.indicator + 1);
      if (at_comment_or_eol(q)) {
        pair.value =
            value_on_lines(next_line_after_comment(q), static_cast<long>(col), true, pair.indicator + 1);
      } else {
        // The last argument matters for properties alone on the key's line: in "a: !!seq\n- 1" the
        // sequence may still sit at the key's column.
        pair.value = value(q, static_cast<long>(col), false, true);
      }
      pair.line_end = pos_;
      node->end = value_end(*pair.value, pair.indicator + 1);
      node->pairs.push_back(std::move(pair));
      const std::size_t ls = skip_blank_lines(pos_);
      if (ls >= n_ || ends_document(ls)) break;
      const std::size_t ind = indent(ls);
      if (ind == col && !is_dash(ls + ind)) {
        p = ls + ind;
        continue;
      }
      if (ind > col) throw Fail{};
      if (ind == col) break;  // a sequence of the parent at this column
      break;
    }
    return node;
  }

  // ---- flow ----
  std::size_t skip_flow_ws(std::size_t p) {
    // The loop skips blanks, line breaks and comments together. It throws at the end of the text,
    // so a position it returns can be read without a check.
    bool new_line = false;
    for (;;) {
      while (p < n_ && (is_ws(s_[p]) || s_[p] == '\n' || s_[p] == '\r')) new_line |= s_[p++] == '\n';
      if (p < n_ && s_[p] == '#' && (p == 0 || is_ws(s_[p - 1]) || s_[p - 1] == '\n')) {
        while (p < n_ && s_[p] != '\n') ++p;
        continue;
      }
      if (p >= n_) throw Fail{};
      // A document marker inside an open bracket means the collection was never closed.
      if (p == line_start(p) && ends_document(p)) throw Fail{};
      // A continuation line of a flow collection inside a block collection
      // is indented, by spaces, past the block collection's column.
      if (new_line) {
        std::size_t spaces = 0;
        for (std::size_t q = line_start(p); q < p && s_[q] == ' '; ++q) ++spaces;
        // In "a: [1,\n2]" the second line has 0 spaces and the parent column is 0, so it is
        // refused; one space is enough. At the top level the parent is -1 and column 0 is fine.
        if (static_cast<long>(spaces) <= flow_parent_) throw Fail{};
      }
      return p;
    }
  }

  // Reads one key, value or item inside brackets. The caller continues from the node's end and
  // checks there for a comma or the closing bracket.
  std::unique_ptr<Node> flow_node(std::size_t p) {
    Depth guard(depth_);
    Node props;
    const std::size_t start = p;
    p = properties(p, props, true);
    if (p != start) p = skip_flow_ws(p);
    std::unique_ptr<Node> node;
    const char c = s_[p];
    if (c == '*') {
      if (p != start) throw Fail{};
      node = std::make_unique<Node>();
      node->kind = Kind::Alias;
      node->begin = p++;
      node->alias = read_token(p, true);
      if (node->alias.empty()) throw Fail{};
      node->end = p;
    } else if (c == '[' || c == '{') {
      node = flow(p);
    } else if (c == '"' || c == '\'') {
      node = quoted(p);
    } else if (c == ',' || c == ']' || c == '}') {
      // Properties without content make a null that carries them, as in "[!t, 1]". With nothing
      // before the comma there is no entry at all, so "[a,,b]" fails.
      if (p == start) throw Fail{};
      node = std::make_unique<Node>();
      node->empty = true;
      node->begin = node->end = p;
    } else {
      if (c == '?' || c == ':' || c == '%' || c == '@' || c == '`' || c == '|' || c == '>' || c == '#' ||
          c == '!' || c == '&' || is_dash(p) || (c == '-' && p + 1 < n_ && is_flow_indicator(s_[p + 1]))) {
        throw Fail{};
      }
      std::size_t colon = npos;
      const std::size_t end = plain_end(p, true, &colon);
      if (end == p) throw Fail{};
      node = std::make_unique<Node>();
      node->begin = p;
      node->end = end;
      node->scalar = std::string(s_.substr(p, end - p));
    }
    node->tag = props.tag;
    node->anchor = props.anchor;
    node->start = start;
    return node;
  }

  // Takes the position of the opening bracket; the node's end is just past the closing one. Nested
  // collections come back here through flow_node().
  std::unique_ptr<Node> flow(std::size_t p) {
    Depth guard(depth_);
    auto node = std::make_unique<Node>();
    node->flow = true;
    node->start = node->begin = p;
    const bool map = s_[p] == '{';
    node->kind = map ? Kind::Mapping : Kind::Sequence;
    const char close = map ? '}' : ']';
    std::set<std::string> seen;
    ++p;
    for (;;) {
      p = skip_flow_ws(p);
      // Checked at the top of the loop as well as after an entry, which allows both empty brackets
      // and a trailing comma.
      if (s_[p] == close) break;
      if (map) {
        Pair pair;
        pair.key = flow_node(p);
        if (pair.key->kind != Kind::Scalar || !pair.key->tag.empty() || !pair.key->anchor.empty()) throw Fail{};
        if (!seen.insert(pair.key->scalar).second) throw Fail{};
        p = skip_flow_ws(pair.key->end);
        // Stays npos for a key without a colon, as in "{a}". The editing methods then have to
        // write the ":" themselves.
        pair.indicator = npos;
        if (s_[p] == ':') {
          pair.indicator = p;
          p = skip_flow_ws(p + 1);
          if (s_[p] == ',' || s_[p] == close) {
            pair.value = std::make_unique<Node>();
            pair.value->empty = true;
            // The empty value sits just past the colon, so that inserting text there fills it in.
            pair.value->start = pair.value->begin = pair.value->end = pair.indicator + 1;
          } else {
            pair.value = flow_node(p);
            p = pair.value->end;
          }
        } else {
          pair.value = std::make_unique<Node>();
          pair.value->empty = true;
          pair.value->start = pair.value->begin = pair.value->end = pair.key->end;
        }
        node->pairs.push_back(std::move(pair));
      } else {
        Item item;
        item.value = flow_node(p);
        p = item.value->end;
        item.indicator = npos;
        node->items.push_back(std::move(item));
      }
      p = skip_flow_ws(p);
      if (s_[p] == ',') {
        ++p;
        continue;
      }
      // Refuses a pair written directly in a list, "[a: 1]", because the scalar ends at the colon
      // and neither a comma nor the bracket follows.
      if (s_[p] != close) throw Fail{};
      break;
    }
    node->end = p + 1;
    return node;
  }
};

// ---- scalars ----

bool all_digits(std::string_view s, int base) {
  // An empty string is not a number, so a lone "+" or "-" does not count as an integer.
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 16 ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                                 : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Bad stands for text with the form of a number that Json can't hold, such as an integer out of
// range or ".inf". Callers report it as an error instead of falling back to a string.
enum class Resolved { Null, Bool, Int, Float, String, Bad };

// Core schema resolution of a plain scalar.
Resolved resolve_plain(std::string_view s, Json* out) {
  // Only the Null, Bool, Int and Float results write to *out; on String the caller stores the text
  // itself.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    *out = nullptr;
    return Resolved::Null;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    *out = true;
    return Resolved::Bool;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    *out = false;
    return Resolved::Bool;
  }
  std::string_view body = s;
  const bool neg = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  // Converts the digits without their sign, then applies it. Values that don't fit are Bad rather
  // than rounded to a floating-point number.
  auto integer = [&](std::string_view digits, int base) -> Resolved {
    std::uint64_t u = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return Resolved::Bad;
    if (neg) {
      // The negative range reaches one further than the positive one, so a magnitude of
      // 9223372036854775808 is accepted only with a minus sign. Negating while still unsigned
      // avoids signed overflow for that value.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return Resolved::Bad;
      *out = u == 0 ? std::int64_t{0} : static_cast<std::int64_t>(0 - u);
    } else if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *out = static_cast<std::int64_t>(u);
    } else {
      *out = u;
    }
    return Resolved::Int;
  };
  // The prefix is looked for in s and not in body, so a signed form such as "-0x1F" ends up as a
  // string. "0o17" gives 15.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_digits(s.substr(2), 8)) {
    return integer(s.substr(2), 8) == Resolved::Int ? Resolved::Int : Resolved::Bad;
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_digits(s.substr(2), 16)) {
    return integer(s.substr(2), 16);
  }
  // Leading zeros do not mean octal: "017" is 17.
  if (all_digits(body, 10)) return integer(body, 10);
  if (body == ".inf" || body == ".Inf" || body == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Resolved::Bad;  // no JSON counterpart
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // At least one digit is needed before or after the dot, so "." and ".e5" are strings.
  if (int_digits == 0 && frac_digits == 0) return Resolved::String;
  if (int_digits == 0 && !dot) return Resolved::String;
  bool exp = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t d = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++d;
    // An "e" without digits is no exponent, so "1e" is a string.
    if (d == 0) return Resolved::String;
    i = j;
    exp = true;
  }
  // Text left after the number makes the whole a string, as in "1.2.3" or "12px".
  if (i != body.size()) return Resolved::String;
  (void)exp;
  double v = 0;
  std::string text(body);
  // A zero is put in front of the dot, so ".5" is converted as "0.5".
  if (text[0] == '.') text.insert(text.begin(), '0');
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Resolved::Bad;
  *out = neg ? -v : v;
  return Resolved::Float;
}

// These are the tags that scalar_value() and the readers enforce. A lone "!" is among them because
// it forces a string.
bool is_core_tag(std::string_view t) {
  return t == "!!str" || t == "!!int" || t == "!!float" || t == "!!bool" || t == "!!null" || t == "!!map" ||
         t == "!!seq" || t == "!";
}

// Combines tag, style and text. Quoted and block scalars without a tag are always strings, so "1"
// in quotes stays text, while a core tag can still convert them: !!int "5" reads as 5.
Result<Json> scalar_value(const Node& n) {
  Json v;
  const bool plain = n.style == ScalarStyle::Plain;
  const std::string& t = n.tag;
  if (t == "!!str" || t == "!" || (!t.empty() && !is_core_tag(t))) {
    if (t != "!!str" && t != "!" && plain) {
      // An unknown tag is looked through: the plain scalar reads as usual.
      const Resolved r = resolve_plain(n.scalar, &v);
      if (r == Resolved::Bad) return config();
      if (r == Resolved::String) v = n.scalar;
      return v;
    }
    return Json(n.scalar);
  }
  if (t.empty()) {
    if (!plain) return Json(n.scalar);
    const Resolved r = resolve_plain(n.scalar, &v);
    if (r == Resolved::Bad) return config();
    if (r == Resolved::String) v = n.scalar;
    return v;
  }
  const Resolved r = resolve_plain(n.scalar, &v);
  if (t == "!!null" && r == Resolved::Null) return v;
  if (t == "!!bool" && r == Resolved::Bool) return v;
  if (t == "!!int" && r == Resolved::Int) return v;
  // An integer is accepted and widened, so !!float 3 gives 3.0.
  if (t == "!!float" && (r == Resolved::Float || r == Resolved::Int)) return Json(v.get<double>());
  // A core tag that doesn't match the text, such as !!int abc, is an error; so are !!map and !!seq
  // on a scalar.
  return config();
}

// Turns the tree into Json with aliases replaced by copies of their targets. An anchor is stored
// only after its node has been read, so a node can't contain itself through an alias.
struct Reader {
  std::map<std::string, std::pair<Json, std::size_t>> anchors;
  std::size_t expanded = 0;

  Result<Json> read(const Node* n, std::size_t* count) {
    if (n == nullptr) return Json(nullptr);
    std::size_t mine = 1;
    Json out;
    if (n->kind == Kind::Alias) {
      auto it = anchors.find(n->alias);
      if (it == anchors.end()) return config();
      // Each use adds the full size of the target, nested aliases included. If "a" has 10 nodes
      // and "b" is a list of 10 aliases to it, "b" counts 101, and each alias to "b" adds 101
      // again. That stops a short text from growing without bound.
      expanded += it->second.second;
      if (expanded > kMaxExpandedNodes) return config();
      *count += it->second.second;
      return it->second.first;
    }
    if (n->kind == Kind::Scalar) {
      out = KOVRA_TRY(scalar_value(*n));
    } else if (n->kind == Kind::Mapping) {
      if (!n->tag.empty() && n->tag != "!!map" && is_core_tag(n->tag)) return config();
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      std::unordered_set<std::string_view> keys;  // a linear look-up per key would be quadratic
      for (const Pair& p : n->pairs) {
        std::size_t c = 0;
        (void)KOVRA_TRY(read(p.key.get(), &c));  // anchors on keys
        Json v = KOVRA_TRY(read(p.value.get(), &mine));
        // The append below does not look for an existing key, so this check is what keeps the
        // members unique. The views in the set point into the tree, which outlives the call.
        if (!keys.insert(p.key->scalar).second) return config();
        members.emplace_back(p.key->scalar, std::move(v));
      }
    } else {
      if (!n->tag.empty() && n->tag != "!!seq" && is_core_tag(n->tag)) return config();
      out = Json::array();
      for (const Item& i : n->items) out.push_back(KOVRA_TRY(read(i.value.get(), &mine)));
    }
    *count += mine;
    // A later anchor with the same name replaces the earlier one for the aliases that follow.
    if (!n->anchor.empty()) anchors[n->anchor] = {out, mine};
    return out;
  }
};

// Reads like the plain reader but keeps tag, kind and children beside each value. For a mapping,
// keys and elements run in parallel; for a sequence only elements is filled.
struct TaggedReader {
  std::map<std::string, Tagged> anchors;
  std::size_t expanded = 0;

  Result<Tagged> read(const Node* n) {
    Tagged out;
    if (n == nullptr) return out;
    if (++expanded > kMaxExpandedNodes) return config();
    if (n->kind == Kind::Alias) {
      auto it = anchors.find(n->alias);
      if (it == anchors.end()) return config();
      Tagged copy = it->second;
      // Marks just the top of the copy; the nodes below it keep the flag they had.
      copy.from_alias = true;
      expanded += 1;
      return copy;
    }
    out.tag = n->tag;
    out.kind = n->kind;
    if (n->kind == Kind::Scalar) {
      out.value = KOVRA_TRY(scalar_value(*n));
    } else if (n->kind == Kind::Mapping) {
      out.value = Json::object();
      std::unordered_set<std::string_view> keys;
      for (const Pair& p : n->pairs) {
        Tagged v = KOVRA_TRY(read(p.value.get()));
        if (!keys.insert(p.key->scalar).second) return config();
        // The value is copied into the parent before v is moved into elements; in the opposite
        // order it would be taken from a moved-from object.
        out.value.get_ref<Json::object_t&>().emplace_back(p.key->scalar, v.value);
        out.keys.push_back(p.key->scalar);
        out.elements.push_back(std::move(v));
      }
    } else {
      out.value = Json::array();
      for (const Item& i : n->items) {
        Tagged v = KOVRA_TRY(read(i.value.get()));
        out.value.push_back(v.value);
        out.elements.push_back(std::move(v));
      }
    }
    if (!n->anchor.empty()) anchors[n->anchor] = out;
    return out;
  }
};

// The single entry to the parser. A null result is ambiguous, an empty document or a failure, so
// callers have to look at *ok and not at the pointer.
std::unique_ptr<Node> parse_tree(std::string_view text, bool* ok) {
  *ok = false;
  if (!encoding::is_valid_utf8(text)) return nullptr;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // With lone carriage returns refused here, the parser can treat each "\r" as part of a CRLF
    // break.
    if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return nullptr;
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return nullptr;
    if (c == 0x7f) return nullptr;
  }
  // A byte-order mark is taken only at the very start.
  if (text.find("\xEF\xBB\xBF", 1) != npos) return nullptr;
  try {
    Parser p(text);
    auto root = p.stream();
    *ok = true;
    return root;
  } catch (const Fail&) {
    return nullptr;
  }
}

// Decides whether a string can be written without quotes and still read back as the same string,
// in block and flow context alike. When it says no, quote_string() adds quotes, so a needless no
// costs only readability.
bool plain_safe(std::string_view s) {
  if (s.empty() || is_ws(s.front()) || is_ws(s.back())) return false;
  const std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != npos) return false;
  if (s.find(": ") != npos || s.find(" #") != npos || s.back() == ':') return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Flow indicators are refused anywhere in the text, because the same output may be placed
    // inside brackets.
    if (c < 0x20 || c == 0x7f || is_flow_indicator(static_cast<char>(c))) return false;
    // The bytes C2 80 to C2 9F encode the control characters U+0080 to U+009F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
    if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9" || s.substr(i, 3) == "\xEF\xBB\xBF") {
      return false;
    }
  }
  Json v;
  // Text that would read as null, a boolean or a number needs quotes, and so does Bad text such as
  // ".nan", which could not be read at all.
  if (resolve_plain(s, &v) != Resolved::String) return false;
  // Texts that older YAML readers take for booleans stay quoted as well.
  static const std::set<std::string_view> yaml11 = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No",
                                                    "NO", "on", "On", "ON", "off", "Off", "OFF", "="};
  if (yaml11.count(s) != 0) return false;
  for (char c : s) {
    // One character outside this set is enough to rule out a number. "v1" stays plain, while
    // "1_000", "12:30" and "1.2.3" are quoted.
    if (!((c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '+' || c == ':' || c == 'e' ||
          c == 'E')) {
      return true;
    }
  }
  return false;  // numbers with "_" or sexagesimal forms of older readers
}

void emit_block_into(std::string& out, const Json& v, std::size_t indent, bool compact_first);

// Empty collections have no block form and are written as "{}" or "[]".
bool nonempty_collection(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// Writes v as block lines, each ending in a line break. With compact_first the first line gets no
// padding, because the caller has just written "- " there. {"a":[1,{"b":2}]} at indent 0 becomes
// "a:\n  - 1\n  - b: 2\n".
void emit_block_into(std::string& out, const Json& v, std::size_t indent, bool compact_first) {
  const std::string pad(indent, ' ');
  bool first = true;
  auto lead = [&]() {
    if (!(first && compact_first)) out += pad;
    first = false;
  };
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      lead();
      out += quote_string(it.key());
      out += ':';
      if (nonempty_collection(it.value())) {
        out += '\n';
        emit_block_into(out, it.value(), indent + 2, false);
      } else {
        out += ' ';
        out += emit_flow(it.value());
        out += '\n';
      }
    }
  } else if (v.is_array() && !v.empty()) {
    for (const Json& e : v) {
      lead();
      out += '-';
      if (nonempty_collection(e)) {
        out += ' ';
        // The indentation of 2 equals the width of "- ", so the further keys line up with the
        // first one after the dash.
        emit_block_into(out, e, indent + 2, true);
      } else {
        out += ' ';
        out += emit_flow(e);
        out += '\n';
      }
    }
  } else {
    lead();
    out += emit_flow(v);
    out += '\n';
  }
}

std::string strip_newline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The first line break decides for the whole text; a text without breaks counts as LF.
bool uses_crlf(std::string_view text) {
  const std::size_t i = text.find('\n');
  return i != npos && i > 0 && text[i - 1] == '\r';
}

// Expects text with bare "\n" breaks, as the emitters write them; an existing "\r\n" would get a
// second "\r".
std::string with_breaks(std::string s, bool crlf) {
  if (!crlf) return s;
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Walks the tree in source order and lists tags, anchors and aliases with their paths. path is
// shared by the whole walk, so each push needs its pop; the entries in out take copies. Aliases
// are listed but not followed.
void scan(const Node* n, std::vector<std::string>& path, bool in_key, std::vector<Construct>& out) {
  if (n == nullptr) return;
  if (!n->tag.empty()) out.push_back({Construct::Type::Tag, n->tag, in_key, path});
  if (!n->anchor.empty()) out.push_back({Construct::Type::Anchor, n->anchor, in_key, path});
  if (n->kind == Kind::Alias) out.push_back({Construct::Type::Alias, n->alias, in_key, path});
  for (const Pair& p : n->pairs) {
    path.push_back(p.key->scalar);
    scan(p.key.get(), path, true, out);
    scan(p.value.get(), path, in_key, out);
    path.pop_back();
  }
  for (std::size_t i = 0; i < n->items.size(); ++i) {
    path.push_back(std::to_string(i));
    scan(n->items[i].value.get(), path, in_key, out);
    path.pop_back();
  }
}

}  // namespace

// ---- Document ----

Result<Document> Document::parse(std::string_view text) {
  bool ok = false;
  auto root = parse_tree(text, &ok);
  if (!ok) return config();
  // The tree's offsets refer to text_, so the two members must always be set together.
  Document doc;
  doc.text_ = std::string(text);
  doc.root_ = std::move(root);
  return doc;
}

// Follows string steps through mappings and index steps through sequences. Aliases are not
// resolved, so a path that goes through one gives null, as does a missing entry or the root of an
// empty document.
const Node* Document::at(const Path& path) const {
  const Node* n = root_.get();
  for (const Step& step : path) {
    if (n == nullptr) return nullptr;
    if (const std::string* key = std::get_if<std::string>(&step)) {
      if (n->kind != Kind::Mapping) return nullptr;
      const Node* found = nullptr;
      for (const Pair& p : n->pairs) {
        if (p.key->scalar == *key) found = p.value.get();
      }
      n = found;
    } else {
      const std::size_t i = std::get<std::size_t>(step);
      if (n->kind != Kind::Sequence || i >= n->items.size()) return nullptr;
      n = n->items[i].value.get();
    }
  }
  return n;
}

// Every edit ends here. The change is made on a copy, and text_ and root_ are assigned only after
// the new text has passed all checks, so a failed edit leaves the document as it was.
Result<void> Document::splice(std::size_t offset, std::size_t length, std::string content) {
  content = with_breaks(std::move(content), uses_crlf(text_));
  std::string next = text_;
  next.replace(offset, length, content);
  // A comment right after the spliced range (a value's span can end where a
  // comment begins, as after a lone tag or anchor) stays one only with a
  // blank before it.
  const auto blank = [](const std::string& t, std::size_t i) {
    return i == 0 || is_ws(t[i - 1]) || t[i - 1] == '\n' || t[i - 1] == '\r';
  };
  // after indexes the old text and placed the new one. In "a: !!null # c" the value's span runs up
  // to the "#", so writing " 1" over it gives "a: 1# c", and the blank inserted here restores the
  // comment.
  const std::size_t after = offset + length;
  const std::size_t placed = offset + content.size();
  if (after < text_.size() && text_[after] == '#' && blank(text_, after) && !blank(next, placed)) {
    next.insert(placed, 1, ' ');
  }
  bool ok = false;
  auto root = parse_tree(next, &ok);
  if (!ok) return config();
  // An edit must not leave what read before unreadable (an alias whose
  // anchor went away).
  if (!to_json(root.get()).ok() && to_json(root_.get()).ok()) return config();
  text_ = std::move(next);
  root_ = std::move(root);
  return kovra_core::ok();
}

// Whether an entry starts its line (else it follows a parent's "- ").
static bool starts_line(std::string_view text, std::size_t p) {
  // The position right after a byte-order mark also counts as a line start.
  return p == 0 || text[p - 1] == '\n' || (p == 3 && text.substr(0, 3) == "\xEF\xBB\xBF");
}

// Text after a block "key:" or "-" for a new value at a column.
static std::string block_tail(const Json& v, std::size_t col, bool item) {
  // The result has no final line break: when replacing, the old one is still in the text, and when
  // adding, the caller appends its own. For {"b":2} at column 0 an item gets " b: 2" and a key
  // gets "\n  b: 2".
  if (!nonempty_collection(v)) return " " + emit_flow(v);
  if (item) {
    std::string out = " ";
    emit_block_into(out, v, col + 2, true);
    return strip_newline(out);
  }
  return "\n" + strip_newline(emit_block(v, col + 2));
}

// Replaces the value at a path. Tag, anchor and original formatting of the old value go with it,
// while a comment after it on the line stays.
Result<void> Document::replace(const Path& path, const Json& value) {
  if (path.empty()) {
    if (root_ == nullptr) return config();
    const std::string body = nonempty_collection(value) ? strip_newline(emit_block(value, 0)) : emit_flow(value);
    // A block collection has to start on its own line, so a root that follows "--- " can't be
    // replaced by a non-empty one.
    if (nonempty_collection(value) && root_->start != 0 && text_[root_->start - 1] != '\n') return config();
    return splice(root_->start, root_->end - root_->start, body);
  }
  const Path parent_path(path.begin(), path.end() - 1);
  const Node* parent = at(parent_path);
  if (parent == nullptr) return config();
  if (const std::string* key = std::get_if<std::string>(&path.back())) {
    // Goes through set(), so a last key that doesn't exist yet is added, whereas an index out of
    // range is an error.
    return set(parent_path, *key, value);
  }
  const std::size_t i = std::get<std::size_t>(path.back());
  if (parent->kind != Kind::Sequence || i >= parent->items.size()) return config();
  const Item& item = parent->items[i];
  if (parent->flow) {
    return splice(item.value->start, item.value->end - item.value->start, emit_flow(value));
  }
  // The range begins right after the dash, because block_tail() brings its own blank or line
  // break.
  const std::size_t from = item.indicator + 1;
  const std::size_t to = value_end(*item.value, from);
  return splice(from, to - from, block_tail(value, parent->column, true));
}

// Overwrites the key's value or adds the key at the end of the mapping. It tells apart an empty
// document, an existing key, a flow mapping and a block mapping, and passes new text for that case
// to splice().
Result<void> Document::set(const Path& map_path, std::string_view key, const Json& value) {
  const Node* m = at(map_path);
  const std::string k = quote_string(key);
  if (m == nullptr && map_path.empty()) {
    std::string add = k + ":" + block_tail(value, 0, false) + "\n";
    std::size_t at_end = text_.size();
    // Without a final line break, the new entry would be glued to the last line, which may be a
    // comment.
    if (!text_.empty() && text_.back() != '\n') add = "\n" + add;
    return splice(at_end, 0, add);
  }
  if (m == nullptr || m->kind != Kind::Mapping) return config();
  for (const Pair& p : m->pairs) {
    if (p.key->scalar != key) continue;
    if (m->flow) {
      // The key has no colon yet: setting a to 1 in "{a}" inserts ": 1" after the key and gives
      // "{a: 1}".
      if (p.indicator == npos) return splice(p.key->end, 0, ": " + emit_flow(value));
      // In "{a:}" there is no value to overwrite, so text is inserted after the colon with a blank
      // before it.
      const bool none = bare(*p.value);
      const std::size_t from = none ? p.indicator + 1 : p.value->start;
      const std::string body = none ? " " + emit_flow(value) : emit_flow(value);
      return splice(from, (none ? from : p.value->end) - from, body);
    }
    // A null written as nothing at all is replaced by inserting; one that
    // carries a tag or an anchor goes with them.
    const std::size_t from = p.indicator + 1;
    const std::size_t to = value_end(*p.value, from);
    return splice(from, to - from, block_tail(value, m->column, false));
  }
  if (m->flow) {
    if (m->pairs.empty()) {
      // The parent exists, since the mapping itself was found through it. Inside a flow parent the
      // text must stay in flow form; elsewhere "{}" is replaced by a filled mapping, which is
      // written in block form.
      const bool nested_in_flow = !map_path.empty() && at(Path(map_path.begin(), map_path.end() - 1))->flow;
      if (!nested_in_flow) {
        Json filled = Json::object();
        filled[std::string(key)] = value;
        return replace(map_path, filled);
      }
      return splice(m->begin + 1, 0, k + ": " + emit_flow(value));
    }
    const Pair& last = m->pairs.back();
    // Inserting right after the last value keeps a trailing comma valid: adding b to "{a: 1,}"
    // gives "{a: 1, b: 2,}".
    const std::size_t after = value_end(*last.value, last.indicator == npos ? last.key->end : last.indicator + 1);
    return splice(after, 0, ", " + k + ": " + emit_flow(value));
  }
  const Pair& last = m->pairs.back();
  // The entry gets its own line at the mapping's column, even if the first key follows a dash:
  // adding b to "- a: 1" writes "  b: 2" below it.
  std::string add = std::string(m->column, ' ') + k + ":" + block_tail(value, m->column, false) + "\n";
  if (last.line_end == text_.size() && !text_.empty() && text_.back() != '\n') add = "\n" + add;
  return splice(last.line_end, 0, add);
}

// A missing key counts as success, while a path that doesn't lead to a mapping is an error.
Result<void> Document::remove(const Path& map_path, std::string_view key) {
  const Node* m = at(map_path);
  if (m == nullptr || m->kind != Kind::Mapping) return config();
  for (std::size_t i = 0; i < m->pairs.size(); ++i) {
    const Pair& p = m->pairs[i];
    if (p.key->scalar != key) continue;
    const std::size_t pend = value_end(*p.value, p.indicator == npos ? p.key->end : p.indicator + 1);
    if (m->flow) {
      // Cuts from this key up to the next one, which takes the comma along: "{a: 1, b: 2}" without
      // a becomes "{b: 2}". The last entry is instead cut from the end of the one before it.
      if (i + 1 < m->pairs.size()) return splice(p.key->start, m->pairs[i + 1].key->start - p.key->start, "");
      if (i > 0) {
        const Pair& prev = m->pairs[i - 1];
        const std::size_t prev_end =
            value_end(*prev.value, prev.indicator == npos ? prev.key->end : prev.indicator + 1);
        return splice(prev_end, pend - prev_end, "");
      }
      return splice(p.key->start, pend - p.key->start, "");
    }
    // A block mapping with no entries left would read as null, so "{}" is written in its place.
    if (m->pairs.size() == 1) return replace(map_path, Json::object());
    if (!starts_line(text_, p.line_begin) && i + 1 < m->pairs.size()) {
      // The entry follows a parent's "- ": the next entry moves up.
      return splice(p.key->start, m->pairs[i + 1].key->start - p.key->start, "");
    }
    if (!starts_line(text_, p.line_begin)) return config();
    // Removes whole lines including a comment at the end of the entry's line. Comment lines above
    // the entry stay.
    return splice(p.line_begin, p.line_end - p.line_begin, "");
  }
  return kovra_core::ok();
}

// Adds a value at the end of a sequence; on an empty document it starts a new one. The cases
// follow set(), with "-" in place of "key:".
Result<void> Document::append(const Path& seq_path, const Json& value) {
  const Node* s = at(seq_path);
  if (s == nullptr && seq_path.empty()) {
    std::string add = "-" + block_tail(value, 0, true) + "\n";
    if (!text_.empty() && text_.back() != '\n') add = "\n" + add;
    return splice(text_.size(), 0, add);
  }
  if (s == nullptr || s->kind != Kind::Sequence) return config();
  if (s->flow) {
    if (s->items.empty()) {
      const bool nested_in_flow = !seq_path.empty() && at(Path(seq_path.begin(), seq_path.end() - 1))->flow;
      // Outside a flow parent, "[]" is replaced so that the new list can use block form; inside
      // one it has to stay in brackets.
      if (!nested_in_flow) return replace(seq_path, Json::array({value}));
      return splice(s->begin + 1, 0, emit_flow(value));
    }
    return splice(s->items.back().value->end, 0, ", " + emit_flow(value));
  }
  const Item& last = s->items.back();
  std::string add = std::string(s->column, ' ') + "-" + block_tail(value, s->column, true) + "\n";
  if (last.line_end == text_.size() && !text_.empty() && text_.back() != '\n') add = "\n" + add;
  return splice(last.line_end, 0, add);
}

// Unlike remove(), an index that doesn't exist is an error.
Result<void> Document::erase(const Path& seq_path, std::size_t index) {
  const Node* s = at(seq_path);
  if (s == nullptr || s->kind != Kind::Sequence || index >= s->items.size()) return config();
  const Item& it = s->items[index];
  if (s->flow) {
    if (index + 1 < s->items.size()) {
      return splice(it.value->start, s->items[index + 1].value->start - it.value->start, "");
    }
    if (index > 0) {
      const std::size_t prev_end = s->items[index - 1].value->end;
      return splice(prev_end, it.value->end - prev_end, "");
    }
    return splice(it.value->start, it.value->end - it.value->start, "");
  }
  // The last remaining item leaves "[]" behind, because a sequence without dashes would read as
  // null.
  if (s->items.size() == 1) return replace(seq_path, Json::array());
  if (starts_line(text_, it.line_begin)) return splice(it.line_begin, it.line_end - it.line_begin, "");
  // The item follows a parent's "- ": the next item moves up.
  if (index + 1 >= s->items.size()) return config();
  // In "- - a\n  - b", erasing the first inner item cuts from its dash to the next dash and leaves
  // "- - b".
  return splice(it.indicator, s->items[index + 1].indicator - it.indicator, "");
}

std::vector<Construct> Document::constructs() const {
  std::vector<Construct> out;
  std::vector<std::string> path;
  scan(root_.get(), path, false, out);
  return out;
}

// ---- readers ----

Result<Json> to_json(const Node* root) {
  // The reader is new for each call, so anchors and the expansion count do not carry over. A null
  // root reads as Json null.
  Reader r;
  std::size_t count = 0;
  return r.read(root, &count);
}

Result<Json> read_json(std::string_view text) {
  bool ok = false;
  auto root = parse_tree(text, &ok);
  if (!ok) return config();
  return to_json(root.get());
}

Result<Tagged> read_tagged(std::string_view text) {
  bool ok = false;
  auto root = parse_tree(text, &ok);
  if (!ok) return config();
  TaggedReader r;
  return r.read(root.get());
}

// Compares by content: the order of object keys doesn't matter, but the order of array elements
// does. Equal sizes plus finding each key of a in b are enough, because keys are unique.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() || b.is_object()) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    // Large objects through an index: a linear look-up per key would be quadratic.
    std::unordered_map<std::string_view, const Json*> index;
    if (b.size() > 16) {
      for (auto it = b.begin(); it != b.end(); ++it) index.emplace(it.key(), &it.value());
    }
    for (auto it = a.begin(); it != a.end(); ++it) {
      const Json* other = nullptr;
      // The index is empty whenever b has 16 members or fewer, and a direct look-up is used then.
      if (index.empty()) {
        auto f = b.find(it.key());
        if (f != b.end()) other = &*f;
      } else if (auto f = index.find(it.key()); f != index.end()) {
        other = f->second;
      }
      if (other == nullptr || !same_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() || b.is_array()) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // The plain comparison below would take 1 and 1.0 for equal; here an integer and a
  // floating-point number differ.
  if (a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

// Returns the text as it is when it can stand unquoted, otherwise in double quotes with escapes
// that quoted() turns back into the same bytes. The result never contains a line break.
std::string quote_string(std::string_view s) {
  if (plain_safe(s)) return std::string(s);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    // For these two-byte characters the second byte equals the code point: C2 85 is U+0085 and is
    // written as "\x85". The extra step of i skips that byte.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      static const char* hex = "0123456789ABCDEF";
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      out += "\\x";
      out += hex[d >> 4];
      out += hex[d & 15];
      ++i;
      continue;
    }
    // The three-byte sequences are replaced as a whole; i moves by 2 here and by 1 in the loop.
    if (s.substr(i, 3) == "\xE2\x80\xA8") { out += "\\L"; i += 2; continue; }
    if (s.substr(i, 3) == "\xE2\x80\xA9") { out += "\\P"; i += 2; continue; }
    if (s.substr(i, 3) == "\xEF\xBB\xBF") { out += "\\uFEFF"; i += 2; continue; }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Writes any value on a single line, so the result can be placed both inside brackets and after
// "key: " or "- ".
std::string emit_flow(const Json& v) {
  if (v.is_string()) return quote_string(v.get_ref<const std::string&>());
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += quote_string(it.key()) + ": " + emit_flow(it.value());
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += ", ";
      first = false;
      out += emit_flow(e);
    }
    return out + "]";
  }
  if (v.is_null()) return "null";
  return v.dump();
}

// The result ends with a line break, which callers that splice it into an existing line have to
// strip.
std::string emit_block(const Json& value, std::size_t indent) {
  std::string out;
  emit_block_into(out, value, indent, false);
  return out;
}

}  // namespace kovra_core::yaml
