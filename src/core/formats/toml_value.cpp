// Scalars of the TOML document: keys, values, date-times and their text.
#include <charconv>
#include <cmath>

#include "core/encoding.h"
#include "core/formats/json_escape.h"
#include "core/formats/toml.h"
#include "core/formats/toml_detail.h"

namespace kovra_core::toml {
namespace detail {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// YYYY-MM-DD at the start of `s`.
bool read_date(std::string_view s) {
  if (!digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2)) {
    return false;
  }
  const int year = number(s, 0, 4);
  const int month = number(s, 5, 2);
  const int day = number(s, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const int max_day = (month == 2 && leap(year)) ? 29 : kDays[month - 1];
  return day <= max_day;
}

// HH:MM:SS[.fraction] at the start of `s`; returns its length or 0.
std::size_t read_time(std::string_view s) {
  if (!digits(s, 0, 2) || s.size() < 8 || s[2] != ':' || !digits(s, 3, 2) || s[5] != ':' ||
      !digits(s, 6, 2)) {
    return 0;
  }
  // 60 is a leap second.
  if (number(s, 0, 2) > 23 || number(s, 3, 2) > 59 || number(s, 6, 2) > 60) return 0;
  std::size_t n = 8;
  if (n < s.size() && s[n] == '.') {
    std::size_t k = n + 1;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    if (k == n + 1) return 0;
    n = k;
  }
  return n;
}

// Z or +HH:MM / -HH:MM, the whole of `s`.
bool read_offset(std::string_view s) {
  if (s == "Z" || s == "z") return true;
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || !digits(s, 1, 2) || s[3] != ':' ||
      !digits(s, 4, 2)) {
    return false;
  }
  return number(s, 1, 2) <= 23 && number(s, 4, 2) <= 59;
}

}  // namespace

std::optional<Datetime> read_datetime(std::string_view text) {
  Datetime out;
  out.text = std::string(text);
  if (read_date(text)) {
    if (text.size() == 10) {
      out.kind = Datetime::Kind::LocalDate;
      return out;
    }
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    const std::string_view rest = text.substr(11);
    const std::size_t n = read_time(rest);
    if (n == 0) return std::nullopt;
    if (n == rest.size()) {
      out.kind = Datetime::Kind::LocalDateTime;
      return out;
    }
    if (!read_offset(rest.substr(n))) return std::nullopt;
    out.kind = Datetime::Kind::OffsetDateTime;
    return out;
  }
  if (read_time(text) == text.size() && !text.empty()) {
    out.kind = Datetime::Kind::LocalTime;
    return out;
  }
  return std::nullopt;
}

bool is_bare_key(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string quote_basic(std::string_view raw) {
  // TOML text is UTF-8: a string that is not is written with U+FFFD in place
  // of what cannot be read, rather than making the whole file unreadable.
  std::string repaired;
  std::string_view text = raw;
  if (!encoding::is_valid_utf8(raw)) {
    repaired = encoding::utf8_lossy(raw);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size() + 2);
  json_escape::append(out, text, {.upper_hex = true, .escape_delete = true});
  return out;
}

std::string format_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, ec == std::errc() ? end : buf);
  // A float needs a fraction or an exponent to read back as one.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace detail

std::string Datetime::normalized() const {
  std::string out = text;
  if (kind == Kind::OffsetDateTime || kind == Kind::LocalDateTime) out[10] = 'T';
  if (!out.empty() && out.back() == 'z') out.back() = 'Z';
  const std::size_t dot = out.find('.');
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    std::size_t keep = end;
    while (keep > dot + 1 && out[keep - 1] == '0') --keep;
    if (keep == dot + 1) keep = dot;  // only zeros: no fraction at all
    out.erase(keep, end - keep);
  }
  return out;
}

std::string Key::repr() const {
  if (!repr_.empty()) return repr_;
  return detail::is_bare_key(name_) ? name_ : detail::quote_basic(name_);
}

// ---- Value -----------------------------------------------------------------

Value::Value(Payload payload) : payload_(std::move(payload)) {}

Value Value::string(std::string text) {
  return Value(Payload(std::move(text)));
}
Value Value::integer(std::int64_t v) {
  return Value(Payload(std::in_place_index<1>, v));
}
Value Value::floating(double v) {
  return Value(Payload(std::in_place_index<2>, v));
}
Value Value::boolean(bool v) {
  return Value(Payload(std::in_place_index<3>, v));
}

Result<Value> Value::datetime(std::string_view text) {
  std::optional<Datetime> dt = detail::read_datetime(text);
  if (!dt) {
    return KovraError(ErrorCode::Internal, "invalid TOML date-time `" + std::string(text) + "`");
  }
  Value v(Payload(std::in_place_index<4>, std::move(*dt)));
  v.repr_ = std::string(text);
  return v;
}

Value Value::array() {
  return Value(Payload(std::make_unique<Array>()));
}

Value Value::array(std::vector<Value> items) {
  Value v = array();
  for (Value& item : items) v.as_array()->push_back(std::move(item));
  return v;
}

Value Value::inline_table() {
  auto t = std::make_unique<Table>();
  t->inline_ = true;
  return Value(Payload(std::move(t)));
}

Value Value::inline_table(Table members) {
  auto t = std::make_unique<Table>(std::move(members));
  detail::Editor::to_inline(*t);
  return Value(Payload(std::move(t)));
}

Value::Value(const Value& other)
    : repr_(other.repr_), prefix_(other.prefix_), suffix_(other.suffix_) {
  switch (other.payload_.index()) {
    case 5:
      payload_ = std::make_unique<Array>(*std::get<5>(other.payload_));
      break;
    case 6: {
      auto t = std::make_unique<Table>(*std::get<6>(other.payload_));
      payload_ = std::move(t);
      break;
    }
    default:
      std::visit(
          [this](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_copy_constructible_v<P>) payload_ = p;
          },
          other.payload_);
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

ValueType Value::type() const {
  switch (payload_.index()) {
    case 0:
      return ValueType::String;
    case 1:
      return ValueType::Integer;
    case 2:
      return ValueType::Float;
    case 3:
      return ValueType::Boolean;
    case 4:
      return ValueType::Datetime;
    case 5:
      return ValueType::Array;
    default:
      return ValueType::InlineTable;
  }
}

const std::string* Value::as_string() const {
  return std::get_if<0>(&payload_);
}

std::optional<std::int64_t> Value::as_integer() const {
  if (const auto* v = std::get_if<1>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<double> Value::as_float() const {
  if (const auto* v = std::get_if<2>(&payload_)) return *v;
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
  if (const auto* v = std::get_if<3>(&payload_)) return *v;
  return std::nullopt;
}

const Datetime* Value::as_datetime() const {
  return std::get_if<4>(&payload_);
}

const Array* Value::as_array() const {
  const auto* p = std::get_if<5>(&payload_);
  return p ? p->get() : nullptr;
}

Array* Value::as_array() {
  auto* p = std::get_if<5>(&payload_);
  return p ? p->get() : nullptr;
}

const Table* Value::as_inline_table() const {
  const auto* p = std::get_if<6>(&payload_);
  return p ? p->get() : nullptr;
}

Table* Value::as_inline_table() {
  auto* p = std::get_if<6>(&payload_);
  return p ? p->get() : nullptr;
}

void Value::set_decor(std::string prefix, std::string suffix) {
  prefix_ = std::move(prefix);
  suffix_ = std::move(suffix);
}

std::string Value::repr() const {
  return detail::Printer::value_text(*this);
}

std::string Value::to_string() const {
  return prefix_ + repr() + suffix_;
}

void Array::push_back(Value v) {
  if (values_.empty()) {
    v.prefix_.clear();
  } else {
    // One element per line when the last one stands on a line of its own,
    // with its indentation (not the comments above it).
    const std::string& last = values_.back().prefix_;
    const std::size_t nl = last.rfind('\n');
    std::string_view head = " ";
    std::string_view indent;
    if (nl != std::string::npos) {
      head = nl > 0 && last[nl - 1] == '\r' ? "\r\n" : "\n";
      indent = std::string_view(last).substr(nl + 1);
    }
    std::string prefix;
    prefix.reserve(head.size() + indent.size());
    prefix.append(head);
    prefix.append(indent);
    v.prefix_ = std::move(prefix);
  }
  v.suffix_.clear();
  values_.push_back(std::move(v));
}

}  // namespace kovra_core::toml
