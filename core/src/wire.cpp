/*
 * Reads JSON into typed values and writes typed records back as JSON trees. It reads either
 * straight from text through TextReader or from an already parsed Json tree through ValueReader.
 * TextReader moves a cursor p_ over the bytes between begin_ and end_ and keeps a nesting count
 * depth_, which open raises and the closing step of next_element or next_member lowers; on error
 * it stores a message ending in a line and column. ValueReader keeps the same depth rule through
 * enter and leave but reports no position. The free read_ functions dispatch through ops tables
 * and record views, calling each element's from_text or from_value on raw storage. Every reader
 * returns false at its first fault, leaving the message in the reader, and each caller here then
 * returns false at once.
 */
#include "wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "service_text.hpp"
#include "strings.hpp"

namespace vantorel::wire {

namespace {

// The level that fails: 127 levels of arrays and objects are read.
constexpr int kLimit = kMaxJsonDepth;

// Byte classes for string scanning. kPlain must be zero, so that the value-initialized table below
// marks every byte not set otherwise as plain.
enum : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };

// How each byte is treated inside a string.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  // Zero-filled, so every byte starts as kPlain. Only bytes below 0x20, the quote, the backslash
  // and bytes from 0x80 up are marked.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = kHigh;
  return t;
}();

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }

// Moves `p` past plain string bytes (not quote, backslash, control or
// non-ASCII), eight at a time while it can.
inline const char* skip_plain(const char* p, const char* end) {
  // In each 64-bit lane a byte sets its high bit in `special` when it is a quote or backslash (the
  // XOR makes it zero and (x - ones) & ~x flags zero bytes), below 0x20 (the subtraction wraps),
  // or 0x80 and above (w itself). Borrows can also flag neighbouring plain bytes, which only ends
  // the word loop early; the byte loop below then decides each byte from the table. Example:
  // "abcdefgh" flags nothing and p advances by 8.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy reads the eight bytes with no alignment requirement on p.
    std::memcpy(&w, p, 8);
    std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
    std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) |
                            (w - ones * 0x20) | w;
    if (special & highs) break;
    p += 8;
  }
  while (p < end && kStringClass[static_cast<unsigned char>(*p)] == kPlain) ++p;
  return p;
}

// Powers of ten from 10^0 to 10^22, each exactly representable as a double; parse_number uses them
// for its single-rounding fast path.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Concatenates any mix of strings, views and literals by appending each as a string_view, left to
// right.
template <class... S>
std::string cat(const S&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Formats an integer in decimal. Every caller passes an integer, and 32 bytes hold any 64-bit
// value with its sign.
template <class N>
std::string number_text(N n) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

// A found string as fault texts show it: as service text (a value can be as
// long as the reply and may echo a credential), quoted, with backslash
// escapes.
std::string quote_found(std::string_view found) {
  static constexpr char hex[] = "0123456789abcdef";
  // Escaping applies to the service-text form of the value, not to the raw found bytes.
  const std::string s = service_text(found);
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Names a parsed number the way fault texts show it, e.g. integer `42` or floating point `1.5`, in
// the same wording describe_value uses for tree values.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: return cat("integer `", number_text(n.u), "`");
    case Number::Kind::signed_int: return cat("integer `", number_text(n.i), "`");
    case Number::Kind::floating: break;
  }
  return cat("floating point `", format_double(n.f), "`");
}

// Phrases a tree value for 'invalid type' and 'invalid value' messages. Scalars show their value,
// containers only their kind (sequence, map), and discarded values read as null.
std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return cat("integer `", number_text(v.get<std::int64_t>()), "`");
    case Json::value_t::number_unsigned:
      return cat("integer `", number_text(v.get<std::uint64_t>()), "`");
    case Json::value_t::number_float: return cat("floating point `", format_double(v.get<double>()), "`");
    case Json::value_t::string: return cat("string ", quote_found(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
  }
  // Reached only if type() returns a value not listed above.
  return "null";
}

// For a number that from_chars found out of range: whether its magnitude is
// above 1 (it overflowed) rather than below (it underflowed to zero).
bool overflowed(const char* s, const char* e) {
  // Computes lead, the decimal exponent of the first non-zero digit, then tests lead plus the
  // written exponent. Example: "123e306" gives lead 2 and exponent 306, sum 308 > 0, so it
  // overflowed. "0.0001e-320" gives lead -4 and sum -324, so it underflowed.
  if (*s == '-') ++s;
  long long lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  long long int_digits = 0;
  const char* q = s;
  for (; q < e && digit(*q); ++q, ++int_digits) {
    if (!found && *q != '0') {
      found = true;
      lead = -int_digits;  // fixed up below once the integer length is known
    }
  }
  if (found) {
    // A first non-zero digit at position j of an n-digit integer part has exponent n - 1 - j; e.g.
    // the 1 in "123" gives 3 - 1 - 0 = 2.
    lead += int_digits - 1;
  }
  if (q < e && *q == '.') {
    ++q;
    // The k-th fraction digit has exponent -k. This only matters when the integer part was all
    // zeros.
    for (long long k = 1; q < e && digit(*q); ++q, ++k) {
      if (!found && *q != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  long long exp = 0;
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    bool neg = false;
    if (q < e && (*q == '+' || *q == '-')) neg = *q++ == '-';
    // Exponent digits are capped at 10^9 so a very long exponent cannot overflow the long long;
    // only the sign of lead + exp is used.
    for (; q < e && digit(*q); ++q) exp = std::min(exp * 10 + (*q - '0'), 1000000000LL);
    if (neg) exp = -exp;
  }
  // A positive sum puts the leading digit at 10^1 or above, so the value was too large. Zero or
  // negative means it was too small.
  return lead + exp > 0;
}

// E.g. "missing field `name`".
std::string field_message(std::string_view what, std::string_view name) {
  return cat(what, " `", name, "`");
}

// Example: seen 1 for a record Point with count 2 gives "invalid length 1, expected struct Point
// with 2 elements". A count of 1 uses the singular 'element'.
std::string invalid_length(std::size_t seen, const RecordView& rec) {
  return cat("invalid length ", number_text(seen), ", expected struct ", rec.name, " with ",
             number_text(rec.count), rec.count == 1 ? " element" : " elements");
}

// Which fields an object has given so far.
struct Seen {
  // One bit per field index: index i lives in word i >> 6 at bit i & 63, so field 70 is bit 6 of
  // word 1. Indices must stay below kMaxRecordFields.
  std::array<std::uint64_t, kMaxRecordFields / 64> bits{};
  bool test(std::uint32_t i) const { return (bits[i >> 6] >> (i & 63)) & 1; }
  void set(std::uint32_t i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); }
};

// Members mostly come in declaration order, so the search starts after the
// last field found.
int find_field(const RecordView& rec, std::string_view key, std::uint32_t& hint) {
  // Scans at most count fields, starting at hint and wrapping to 0, so each field is compared
  // once. A match on the name or a non-empty alias sets hint one past the match. E.g. with 3
  // fields, hint 2 and a key naming field 0, it checks 2 then 0, returns 0 and leaves hint at 1.
  // With no match it returns -1 and hint is unchanged.
  const std::uint32_t n = rec.count;
  std::uint32_t i = hint;
  for (std::uint32_t k = 0; k < n; ++k, ++i) {
    if (i >= n) i = 0;
    const FieldSpec& f = rec.fields[i];
    if (f.name == key || (!f.alias_name.empty() && f.alias_name == key)) {
      hint = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Returns the first required field, from index `from` on, that `seen` does not mark, or null.
// Optional fields never count as missing. The array readers pass an empty Seen with `from` set to
// how many elements were read.
const FieldSpec* first_missing(const RecordView& rec, const Seen& seen, std::uint32_t from = 0) {
  for (std::uint32_t i = from; i < rec.count; ++i)
    if (rec.fields[i].presence == Presence::required && !seen.test(i)) return &rec.fields[i];
  return nullptr;
}

// Linear search for an exact variant name; -1 when none matches.
int find_variant(const TaggedView& tv, std::string_view name) {
  for (std::uint32_t i = 0; i < tv.count; ++i)
    if (tv.names[i] == name) return static_cast<int>(i);
  return -1;
}

// Fills a record from an object's members. The tag member (when tag_key is given) and keys
// matching no field are skipped, each matched field is read through its ops, and afterwards the
// first missing required field is reported.
bool read_members_value(ValueReader& r, const Json::object_t& obj, const RecordView& rec,
                        void* out, const std::string* tag_key) {
  Seen seen;
  std::uint32_t hint = 0;
  for (const auto& [key, value] : obj) {
    if (tag_key && key == *tag_key) continue;
    int i = find_field(rec, key, hint);
    if (i < 0) continue;
    const FieldSpec& f = rec.fields[i];
    // Only a field and its alias can both be present in a value.
    if (seen.test(static_cast<std::uint32_t>(i))) return r.fail(field_message("duplicate field", f.name));
    seen.set(static_cast<std::uint32_t>(i));
    if (!f.ops->from_value(r, value, f.member(out))) return false;
  }
  // Missing fields are checked only after every member is read, so a bad value is reported before
  // a missing field.
  if (const FieldSpec* f = first_missing(rec, seen)) return r.fail(field_message("missing field", f->name));
  return true;
}

}  // namespace

// Converts any kind to double; integers above 2^53 may round.
double Number::as_double() const {
  switch (kind) {
    case Kind::unsigned_int: return static_cast<double>(u);
    case Kind::signed_int: return static_cast<double>(i);
    case Kind::floating: break;
  }
  return f;
}

// Examples: with no names it gives "unknown variant `x`, there are no variants"; with one,
// "expected `a`"; with two, "expected `a` or `b`"; with more, "expected one of `a`, `b`, `c`". The
// found name passes through service_text, and the expected names are shown as they are.
std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count) {
  std::string m = cat("unknown variant `", service_text(found), "`, ");
  if (count == 0) return m + "there are no variants";
  m += "expected ";
  if (count == 1) return cat(m, "`", names[0], "`");
  if (count == 2) return cat(m, "`", names[0], "` or `", names[1], "`");
  m += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) m += ", ";
    m += cat("`", names[i], "`");
  }
  return m;
}

// ---------------------------------------------------------------------------
// TextReader

bool TextReader::fail_at(const char* at, std::string message) {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  auto column = static_cast<std::size_t>(at - line_start) + 1;
  error_ = cat(message, " at line ", number_text(line), " column ", number_text(column));
  return false;
}

// Points at the byte the cursor is on.
bool TextReader::fail_here(std::string message) { return fail_at(p_, std::move(message)); }

// Points at the last byte consumed, i.e. the end of the token just read, or at begin_ when nothing
// was consumed.
bool TextReader::fail_last(std::string message) {
  return fail_at(p_ > begin_ ? p_ - 1 : p_, std::move(message));
}

// Skips blanks and classifies the next value by its first byte only. Nothing is consumed and
// nothing is checked, so e.g. "nope" is reported as null until parse_literal fails on it.
Token TextReader::peek() {
  skip_blanks();
  if (p_ == end_) return Token::end;
  switch (*p_) {
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    default: return (*p_ == '-' || digit(*p_)) ? Token::number : Token::invalid;
  }
}

// Matches the word byte by byte, advancing p_, and fails at the first mismatching byte or at the
// end. The byte after the word is left to whatever the caller reads next.
bool TextReader::parse_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    if (*p_ != c) return fail_at(p_, "expected ident");
    ++p_;
  }
  return true;
}

// Expects p_ on '-' or a digit, as after peek returned Token::number. A plain integer that fits
// becomes unsigned_int (zero or positive, including -0) or signed_int (negative, down to -2^63);
// everything else is floating. Fails on leading zeros like "01", on a '-', '.' or exponent without
// digits, and on magnitudes that overflow a double.
bool TextReader::parse_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
  // The digits as one exact integer times 10^scale, while they fit.
  std::uint64_t mantissa = 0;
  // scale counts integer digits that no longer fit (each multiplies the value by ten) minus
  // fraction digits that did fit. inexact records that any digit was dropped.
  int scale = 0;
  bool inexact = false;
  auto add = [&](char c) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // True only while mantissa * 10 + d stays within 64 bits. The 20 digits of UINT64_MAX fit, but
    // "18446744073709551616" fails on its last digit.
    if (mantissa > (UINT64_MAX - d) / 10) return false;
    mantissa = mantissa * 10 + d;
    return true;
  };
  // JSON forbids leading zeros, so a digit right after an initial 0 is an error.
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && digit(*p_)) return fail_at(p_, "invalid number");
  } else if (digit(*p_)) {
    for (; p_ < end_ && digit(*p_); ++p_) {
      // Integer digits past 64 bits are dropped, but each still scales the value up by ten.
      if (!add(*p_)) {
        inexact = true;
        ++scale;
      }
    }
  } else {
    return fail_at(p_, "invalid number");
  }
  bool integral = true;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    if (!digit(*p_)) return fail_at(p_, "invalid number");
    for (; p_ < end_ && digit(*p_); ++p_) {
      // Each fraction digit that fits lowers scale by one; e.g. "1.25" leaves mantissa 125 and
      // scale -2. Fraction digits that do not fit are dropped.
      if (add(*p_))
        --scale;
      else
        inexact = true;
    }
  }
  long long exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    bool minus = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    if (!digit(*p_)) return fail_at(p_, "invalid number");
    // Capped at 10^9, far beyond any double exponent, to keep the arithmetic in range.
    for (; p_ < end_ && digit(*p_); ++p_) exponent = std::min(exponent * 10 + (*p_ - '0'), 1000000000LL);
    if (minus) exponent = -exponent;
  }
  // Only plain integers become integer kinds; "1.0" and "1e2" stay floating.
  if (integral && !inexact) {
    if (!negative || mantissa == 0) {  // "-0" is the integer 0
      out.kind = Number::Kind::unsigned_int;
      out.u = mantissa;
      return true;
    }
    // The magnitude may reach 2^63. "-9223372036854775808" has mantissa 2^63, and 0 - mantissa
    // wraps in unsigned arithmetic to the bit pattern of INT64_MIN. Larger negatives fall through
    // to floating.
    if (mantissa <= std::uint64_t{1} << 63) {
      out.kind = Number::Kind::signed_int;
      out.i = static_cast<std::int64_t>(0 - mantissa);
      return true;
    }
  }
  out.kind = Number::Kind::floating;
  // Exact when the digits and the power of ten are both exact doubles: then
  // one operation rounds once, as the general conversion would.
  long long power = exponent + scale;
  // E.g. "1.25" becomes 125 / 10^2 and "12e3" becomes 12 × 10^3; the mantissa limit is 2^53 and
  // the power limit is ±22.
  if (!inexact && mantissa <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
    auto d = static_cast<double>(mantissa);
    d = power < 0 ? d / kPowersOfTen[-power] : d * kPowersOfTen[power];
    out.f = negative ? -d : d;
    return true;
  }
  double f = 0;
  // Otherwise the whole text from start, sign included, goes to from_chars, and the result must
  // end exactly where the checked digits end.
  auto res = std::from_chars(start, p_, f);
  if (res.ec == std::errc::result_out_of_range) {
    if (overflowed(start, p_)) return fail_last("number out of range");
    // Underflow is accepted as a zero with the number's sign; only overflow is an error.
    f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != p_) {
    return fail_last("invalid number");
  }
  out.f = f;
  return true;
}

bool TextReader::parse_string(std::string_view& out) {
  // Expects p_ on the opening quote. An unescaped string is returned as a view straight into the
  // input. At the first backslash the work moves to parse_escaped, whose result views scratch_ and
  // is replaced by the next escaped string. Non-ASCII bytes must decode as UTF-8, and raw control
  // bytes are rejected.
  const char* start = ++p_;
  for (;;) {
    p_ = skip_plain(p_, end_);
    if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
    switch (kStringClass[static_cast<unsigned char>(*p_)]) {
      case kQuote:
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      case kBackslash: return parse_escaped(start, out);
      case kControl:
        return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      default: {
        char32_t cp;
        std::size_t len = decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, cp);
        if (len == 0) return fail_at(p_, "invalid UTF-8 in string");
        p_ += len;
      }
    }
  }
}

bool TextReader::parse_escaped(const char* start, std::string_view& out) {
  // Copies the plain prefix (start up to the backslash) into scratch_. The loop then keeps
  // appending plain runs, checked non-ASCII sequences and decoded escapes until the closing quote.
  scratch_.assign(start, p_);
  // Reads exactly four hex digits into v, failing at the first non-hex byte or at the end.
  auto hex4 = [this](char32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
      int d = hex_value(*p_);
      if (d < 0) return fail_at(p_, "invalid escape");
      v = v * 16 + static_cast<char32_t>(d);
      ++p_;
    }
    return true;
  };
  for (;;) {
    const char* run = p_;
    p_ = skip_plain(p_, end_);
    scratch_.append(run, p_);
    if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
    switch (kStringClass[static_cast<unsigned char>(*p_)]) {
      case kQuote:
        ++p_;
        out = scratch_;
        return true;
      case kControl:
        return fail_at(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      case kHigh: {
        char32_t cp;
        std::size_t len = decode_utf8(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, cp);
        if (len == 0) return fail_at(p_, "invalid UTF-8 in string");
        scratch_.append(p_, len);
        p_ += len;
        break;
      }
      default: {  // backslash
        ++p_;
        if (p_ == end_) return fail_at(p_, "EOF while parsing a string");
        char e = *p_++;
        switch (e) {
          case '"': scratch_ += '"'; break;
          case '\\': scratch_ += '\\'; break;
          case '/': scratch_ += '/'; break;
          case 'b': scratch_ += '\b'; break;
          case 'f': scratch_ += '\f'; break;
          case 'n': scratch_ += '\n'; break;
          case 'r': scratch_ += '\r'; break;
          case 't': scratch_ += '\t'; break;
          case 'u': {
            char32_t cp;
            if (!hex4(cp)) return false;
            // A trailing surrogate on its own is rejected at its last hex digit.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_last("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return fail_at(p_, "lone leading surrogate in hex escape");
              p_ += 2;
              char32_t low;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail_last("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(scratch_, cp);
            break;
          }
          // p_ has already passed the escape letter, so p_ - 1 points at it.
          default: return fail_at(p_ - 1, "invalid escape");
        }
      }
    }
  }
}

bool TextReader::open() {
  // Fails before raising the depth when the new level would reach kLimit, so depth_ stays below
  // it; otherwise steps past the '[' or '{' that peek found. The matching decrement happens when
  // next_element or next_member consumes the closer.
  if (depth_ + 1 >= kLimit) return fail_at(p_, "recursion limit exceeded");
  ++depth_;
  ++p_;
  return true;
}

// Consumes one scalar and phrases it for a message, so fail_last can then point at its last byte.
// invalid_type handles the other tokens before calling this.
bool TextReader::describe_found(std::string& found) {
  switch (peek()) {
    case Token::null:
      if (!parse_literal("null")) return false;
      found = "null";
      return true;
    case Token::boolean: {
      bool t = *p_ == 't';
      if (!parse_literal(t ? "true" : "false")) return false;
      found = t ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Token::number: {
      Number n;
      if (!parse_number(n)) return false;
      found = describe_number(n);
      return true;
    }
    case Token::string: {
      std::string_view s;
      if (!parse_string(s)) return false;
      found = cat("string ", quote_found(s));
      return true;
    }
    default: return false;
  }
}

// A container mismatch points at the opening bracket without consuming it. A scalar mismatch
// consumes the scalar (failing first on its own syntax errors) and points at its end. `suffix`
// follows `expected`, e.g. "struct " then the record name.
bool TextReader::invalid_type(std::string_view expected, std::string_view suffix) {
  switch (peek()) {
    case Token::end: return fail_at(p_, "EOF while parsing a value");
    case Token::invalid: return fail_at(p_, "expected value");
    case Token::array: return fail_at(p_, cat("invalid type: sequence, expected ", expected, suffix));
    case Token::object: return fail_at(p_, cat("invalid type: map, expected ", expected, suffix));
    default: break;
  }
  std::string found;
  if (!describe_found(found)) return false;
  return fail_last(cat("invalid type: ", found, ", expected ", expected, suffix));
}

bool TextReader::read_null() {
  if (peek() != Token::null) return invalid_type("unit");
  return parse_literal("null");
}

bool TextReader::read_bool(bool& out) {
  if (peek() != Token::boolean) return invalid_type("a boolean");
  out = *p_ == 't';
  return parse_literal(out ? "true" : "false");
}

// Any number is accepted; integers are converted through as_double.
bool TextReader::read_double(double& out) {
  if (peek() != Token::number) return invalid_type("f64");
  Number n;
  if (!parse_number(n)) return false;
  out = n.as_double();
  return true;
}

// Floats are an 'invalid type'; negatives and values above max are an 'invalid value'. E.g. with
// max 255, 300 gives "invalid value: integer `300`, expected " plus `expected`.
bool TextReader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (peek() != Token::number) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::floating:
      return fail_last(cat("invalid type: ", describe_number(n), ", expected ", expected));
    case Number::Kind::signed_int:
      return fail_last(cat("invalid value: ", describe_number(n), ", expected ", expected));
    case Number::Kind::unsigned_int:
      if (n.u > max) return fail_last(cat("invalid value: ", describe_number(n), ", expected ", expected));
      out = n.u;
      return true;
  }
  return false;
}

bool TextReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                             std::int64_t& out) {
  if (peek() != Token::number) return invalid_type(expected);
  Number n;
  if (!parse_number(n)) return false;
  // parse_number makes signed_int only for negative values, so only min is checked there;
  // unsigned_int values are checked only against max.
  switch (n.kind) {
    case Number::Kind::floating:
      return fail_last(cat("invalid type: ", describe_number(n), ", expected ", expected));
    case Number::Kind::signed_int:
      if (n.i < min) return fail_last(cat("invalid value: ", describe_number(n), ", expected ", expected));
      out = n.i;
      return true;
    case Number::Kind::unsigned_int:
      if (n.u > static_cast<std::uint64_t>(max))
        return fail_last(cat("invalid value: ", describe_number(n), ", expected ", expected));
      out = static_cast<std::int64_t>(n.u);
      return true;
  }
  return false;
}

// The view may point into the input or into scratch_, so it is copied into out here.
bool TextReader::read_string(std::string& out) {
  if (peek() != Token::string) return invalid_type("a string");
  std::string_view s;
  if (!parse_string(s)) return false;
  out.assign(s);
  return true;
}

// On success the caller loops on next_element until it reports no more, reading exactly one value
// per element.
bool TextReader::begin_array(std::string_view expected, std::string_view suffix) {
  if (peek() != Token::array) return invalid_type(expected, suffix);
  return open();
}

bool TextReader::begin_object(std::string_view expected, std::string_view suffix) {
  if (peek() != Token::object) return invalid_type(expected, suffix);
  return open();
}

// first starts true for a new container. Each call either consumes the closing ']' (more false,
// depth_ lowered) or leaves p_ at the next element with more true, requiring a comma between
// elements. Example: for "[1,]" the second call passes the comma and fails with trailing comma at
// the ']'.
bool TextReader::next_element(bool& first, bool& more) {
  skip_blanks();
  if (p_ == end_) return fail_at(p_, "EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    first = false;
    more = false;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return fail_at(p_, "expected `,` or `]`");
    ++p_;
    skip_blanks();
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    if (*p_ == ']') return fail_at(p_, "trailing comma");
  }
  more = true;
  return true;
}

// Same protocol as next_element, for objects; it also reads the key and the ':' after it. key may
// view scratch_ when it had escapes, so callers use it before another string is parsed. key_end_
// is set to the key's closing quote for duplicate-field messages.
bool TextReader::next_member(bool& first, std::string_view& key, bool& more) {
  skip_blanks();
  if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
  if (*p_ == '}') {
    ++p_;
    --depth_;
    first = false;
    more = false;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return fail_at(p_, "expected `,` or `}`");
    ++p_;
    skip_blanks();
    if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
    if (*p_ == '}') return fail_at(p_, "trailing comma");
  }
  if (*p_ != '"') return fail_at(p_, "key must be a string");
  if (!parse_string(key)) return false;
  key_end_ = p_ - 1;
  skip_blanks();
  if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
  if (*p_ != ':') return fail_at(p_, "expected `:`");
  ++p_;
  more = true;
  return true;
}

// Walks one value of any depth with an explicit stack of open containers;
// `limited` applies the nesting limit from the current level.
bool TextReader::skip(bool limited) {
  // Each open non-empty container pushes its closer; empty ones like "[]" are consumed at once and
  // never pushed. Example "[1,[2]]": push ']', read 1, pass the comma, push ']', read 2, pop both
  // closers, return. depth_ is not changed; the limit check adds the stack size to it.
  std::string closers;  // ']' or '}' per open container
  // Consumes an object key and its colon; the key itself is discarded.
  auto member_name = [this] {
    if (*p_ != '"') return fail_at(p_, "key must be a string");
    std::string_view k;
    if (!parse_string(k)) return false;
    skip_blanks();
    if (p_ == end_) return fail_at(p_, "EOF while parsing an object");
    if (*p_ != ':') return fail_at(p_, "expected `:`");
    ++p_;
    return true;
  };
  for (;;) {
    // A value starts here.
    skip_blanks();
    if (p_ == end_) return fail_at(p_, "EOF while parsing a value");
    char c = *p_;
    bool complete = true;
    if (c == '[' || c == '{') {
      if (limited && depth_ + static_cast<int>(closers.size()) + 1 >= kLimit)
        return fail_at(p_, "recursion limit exceeded");
      char close = c == '[' ? ']' : '}';
      ++p_;
      skip_blanks();
      if (p_ == end_) return fail_at(p_, c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*p_ == close) {
        ++p_;
      } else {
        closers.push_back(close);
        if (c == '{' && !member_name()) return false;
        complete = false;
      }
    } else if (c == '"') {
      std::string_view s;
      if (!parse_string(s)) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!parse_literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
    } else if (c == '-' || digit(c)) {
      Number n;
      if (!parse_number(n)) return false;
    } else {
      return fail_at(p_, "expected value");
    }
    // An opened container's first value is read by the next pass of the outer loop.
    if (!complete) continue;
    // After a value: close finished containers, or step to the next element.
    for (;;) {
      // Pops one closer per closing bracket. A comma instead leads, via the break, to the next
      // value and, for objects, its key.
      if (closers.empty()) return true;
      char close = closers.back();
      skip_blanks();
      if (p_ == end_) return fail_at(p_, close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*p_ == close) {
        ++p_;
        closers.pop_back();
        continue;
      }
      if (*p_ != ',') return fail_at(p_, close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      ++p_;
      skip_blanks();
      if (p_ == end_) return fail_at(p_, close == ']' ? "EOF while parsing a value" : "EOF while parsing an object");
      if (*p_ == close) return fail_at(p_, "trailing comma");
      if (close == '}' && !member_name()) return false;
      break;
    }
  }
}

// Skips a value of any nesting; the closers string grows instead of the call stack.
bool TextReader::skip_value() { return skip(false); }

// Builds a Json tree recursively. The recursion is bounded because each container passes through
// open and its depth limit.
bool TextReader::parse_json(Json& out) {
  switch (peek()) {
    case Token::end: return fail_at(p_, "EOF while parsing a value");
    case Token::invalid: return fail_at(p_, "expected value");
    case Token::null: out = nullptr; return parse_literal("null");
    case Token::boolean: {
      bool t = *p_ == 't';
      out = t;
      return parse_literal(t ? "true" : "false");
    }
    case Token::number: {
      Number n;
      if (!parse_number(n)) return false;
      switch (n.kind) {
        case Number::Kind::unsigned_int: out = n.u; break;
        case Number::Kind::signed_int: out = n.i; break;
        case Number::Kind::floating: out = n.f; break;
      }
      return true;
    }
    case Token::string: {
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case Token::array: {
      if (!open()) return false;
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      bool first = true, more = false;
      // The loop ends on the closing ']' or on a failure from next_element, which failed() tells
      // apart.
      while (next_element(first, more) && more) {
        items.emplace_back();
        if (!parse_json(items.back())) return false;
      }
      return !failed();
    }
    case Token::object: {
      if (!open()) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      bool first = true, more = false;
      std::string_view key;
      while (next_member(first, key, more) && more) {
        // The key is copied into a std::string before parse_json can overwrite scratch_.
        Json& slot = members[std::string(key)];
        slot = nullptr;  // a repeated name keeps its last value
        if (!parse_json(slot)) return false;
      }
      return !failed();
    }
  }
  return false;
}

bool TextReader::read_json(Json& out) { return parse_json(out); }

// Only whitespace may follow the top-level value.
bool TextReader::finish() {
  skip_blanks();
  if (p_ != end_) return fail_at(p_, "trailing characters");
  return true;
}

// ---------------------------------------------------------------------------
// ValueReader

bool ValueReader::fail(std::string message) {
  // Unlike TextReader, messages carry no position.
  error_ = std::move(message);
  return false;
}

bool ValueReader::invalid_type(const Json& found, std::string_view expected, std::string_view suffix) {
  return fail(cat("invalid type: ", describe_value(found), ", expected ", expected, suffix));
}

bool ValueReader::enter() {
  // Same rule as TextReader::open: fails when the new level would reach kLimit.
  if (depth_ + 1 >= kLimit) return fail("recursion limit exceeded");
  ++depth_;
  return true;
}

// A container is copied whole, so its own depth from json_depth plus the current depth must stay
// below kLimit. Scalars always pass.
bool ValueReader::check_depth(const Json& v) {
  if ((v.is_array() || v.is_object()) && depth_ + json_depth(v) >= kLimit)
    return fail("recursion limit exceeded");
  return true;
}

bool ValueReader::read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool ValueReader::read_double(const Json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return true;
}

bool ValueReader::read_unsigned(const Json& v, std::uint64_t max, std::string_view expected,
                                std::uint64_t& out) {
  auto invalid_value = [&] {
    return fail(cat("invalid value: ", describe_value(v), ", expected ", expected));
  };
  // Unsigned storage is tested first, so the next branch handles signed storage. Negatives and
  // values above max are an 'invalid value'; floats and non-numbers go to invalid_type.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return out <= max || invalid_value();
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return invalid_value();
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  return invalid_type(v, expected);
}

bool ValueReader::read_signed(const Json& v, std::int64_t min, std::int64_t max,
                              std::string_view expected, std::int64_t& out) {
  auto invalid_value = [&] {
    return fail(cat("invalid value: ", describe_value(v), ", expected ", expected));
  };
  // Unsigned storage above max fails. Signed storage is checked against both bounds; e.g. with min
  // -128 and max 127, -200 is an 'invalid value'.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return invalid_value();
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return (out >= min && out <= max) || invalid_value();
  }
  return invalid_type(v, expected);
}

bool ValueReader::read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return true;
}

// Copies the subtree only after the depth check.
bool ValueReader::read_json(const Json& v, Json& out) {
  if (!check_depth(v)) return false;
  out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Optionals, lists and maps

bool read_optional_text(TextReader& r, void* out, const OptionalOps& ops) {
  // null resets the optional and consumes the literal. Anything else first emplaces a value, then
  // reads into it.
  if (r.peek() == Token::null) {
    ops.reset(out);
    return r.read_null();
  }
  return ops.element->from_text(r, ops.emplace(out));
}

// Same as the text form, with nothing to consume: null resets, any other value is read into a
// freshly emplaced element.
bool read_optional_value(ValueReader& r, const Json& v, void* out, const OptionalOps& ops) {
  if (v.is_null()) {
    ops.reset(out);
    return true;
  }
  return ops.element->from_value(r, v, ops.emplace(out));
}

// Clears out before appending, so the result holds only this array's elements. Each element slot
// comes from ops.append and is then filled.
bool read_list_text(TextReader& r, void* out, const ListOps& ops) {
  if (!r.begin_array("a sequence")) return false;
  ops.clear(out);
  bool first = true, more = false;
  // Stops on the closing ']' or on a failure, which failed() tells apart.
  while (r.next_element(first, more) && more)
    if (!ops.element->from_text(r, ops.append(out))) return false;
  return !r.failed();
}

// enter and leave bracket the elements so that nested reads count this level.
bool read_list_value(ValueReader& r, const Json& v, void* out, const ListOps& ops) {
  if (!v.is_array()) return r.invalid_type(v, "a sequence");
  if (!r.enter()) return false;
  ops.clear(out);
  for (const Json& element : v)
    if (!ops.element->from_value(r, element, ops.append(out))) return false;
  r.leave();
  return true;
}

// Each member's key picks its slot through ops.slot before the value is read, while the key view
// is still valid.
bool read_map_text(TextReader& r, void* out, const MapOps& ops) {
  if (!r.begin_object("a map")) return false;
  ops.clear(out);
  bool first = true, more = false;
  std::string_view key;
  while (r.next_member(first, key, more) && more)
    if (!ops.element->from_text(r, ops.slot(out, key))) return false;
  return !r.failed();
}

bool read_map_value(ValueReader& r, const Json& v, void* out, const MapOps& ops) {
  if (!v.is_object()) return r.invalid_type(v, "a map");
  if (!r.enter()) return false;
  ops.clear(out);
  for (const auto& [key, element] : v.get_ref<const Json::object_t&>())
    if (!ops.element->from_value(r, element, ops.slot(out, key))) return false;
  r.leave();
  return true;
}

// ---------------------------------------------------------------------------
// Records and tagged variants

bool read_record_text(TextReader& r, const RecordView& rec, void* out) {
  // Accepts an object by field name or an array by position; anything else is an 'invalid type'
  // naming the struct.
  Token t = r.peek();
  if (t == Token::object) {
    if (!r.open()) return false;
    Seen seen;
    std::uint32_t hint = 0;
    bool first = true, more = false;
    std::string_view key;
    for (;;) {
      if (!r.next_member(first, key, more)) return false;
      if (!more) break;
      int i = find_field(rec, key, hint);
      if (i < 0) {
        // Members that name no field are skipped without the nesting limit.
        if (!r.skip(false)) return false;
        continue;
      }
      const FieldSpec& f = rec.fields[i];
      // A repeated field or alias is reported at the repeated key's closing quote.
      if (seen.test(static_cast<std::uint32_t>(i)))
        return r.fail_at(r.key_end_, field_message("duplicate field", f.name));
      seen.set(static_cast<std::uint32_t>(i));
      if (!f.ops->from_text(r, f.member(out))) return false;
    }
    // The '}' has been consumed by now, so fail_last points at it.
    if (const FieldSpec* f = first_missing(rec, seen)) return r.fail_last(field_message("missing field", f->name));
    return true;
  }
  // Reads up to count elements in field order. Reading all count requires the next step to close
  // the array, else "trailing characters" is reported at the extra element. A shorter array passes
  // when every unread field is optional: with a and b required and c optional, [1,2] passes and
  // [1] fails as invalid length 1.
  if (t == Token::array) {
    if (!r.open()) return false;
    bool first = true, more = false;
    std::uint32_t n = 0;
    for (; n < rec.count; ++n) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      const FieldSpec& f = rec.fields[n];
      if (!f.ops->from_text(r, f.member(out))) return false;
    }
    if (n == rec.count) {
      if (!r.next_element(first, more)) return false;
      if (more) return r.fail_here("trailing characters");
      return true;
    }
    Seen none;
    if (first_missing(rec, none, n)) return r.fail_last(invalid_length(n, rec));
    return true;
  }
  return r.invalid_type("struct ", rec.name);
}

// Same two forms as read_record_text, over a tree; object members go through read_members_value.
bool read_record_value(ValueReader& r, const Json& v, const RecordView& rec, void* out) {
  if (v.is_object()) {
    if (!r.enter()) return false;
    if (!read_members_value(r, v.get_ref<const Json::object_t&>(), rec, out, nullptr)) return false;
    r.leave();
    return true;
  }
  if (v.is_array()) {
    if (!r.enter()) return false;
    const auto& items = v.get_ref<const Json::array_t&>();
    // The first min(size, count) elements are read before the length is judged. More elements than
    // fields then fails with 'expected fewer elements in array'; fewer fails only if an unread
    // field is required.
    std::size_t n = std::min<std::size_t>(items.size(), rec.count);
    for (std::size_t i = 0; i < n; ++i) {
      const FieldSpec& f = rec.fields[i];
      if (!f.ops->from_value(r, items[i], f.member(out))) return false;
    }
    if (items.size() > rec.count)
      return r.fail(cat("invalid length ", number_text(items.size()), ", expected fewer elements in array"));
    Seen none;
    if (first_missing(rec, none, static_cast<std::uint32_t>(n))) return r.fail(invalid_length(n, rec));
    r.leave();
    return true;
  }
  return r.invalid_type(v, "struct ", rec.name);
}

// The tag may come after the variant's members, so those are set aside as
// spans of the text (checked and within the nesting limit) and read once the
// tag has chosen the record.
bool read_tagged_text(TextReader& r, const TaggedView& tv, void* out) {
  if (r.peek() != Token::object) return r.invalid_type("internally tagged enum ", tv.name);
  if (!r.open()) return false;
  // Each non-tag member is kept as a copy of its key, its key's closing quote for duplicate
  // messages, and the value's text span.
  struct Held {
    std::string key;
    const char* key_end;
    const char* value;
    const char* value_end;
  };
  std::vector<Held> held;
  int chosen = -1;
  bool first = true, more = false;
  std::string_view key;
  for (;;) {
    if (!r.next_member(first, key, more)) return false;
    if (!more) break;
    // The tag may sit anywhere among the members but only once, and its value must be a string
    // naming a known variant.
    if (key == tv.tag) {
      if (chosen >= 0) return r.fail_at(r.key_end_, field_message("duplicate field", tv.tag));
      if (r.peek() != Token::string) return r.invalid_type("variant identifier");
      std::string_view name;
      if (!r.parse_string(name)) return false;
      chosen = find_variant(tv, name);
      if (chosen < 0) return r.fail_last(unknown_variant_message(name, tv.names, tv.count));
      continue;
    }
    // The key is copied because its view may point into scratch_, which later strings overwrite.
    Held h{std::string(key), r.key_end_, nullptr, nullptr};
    r.skip_blanks();
    h.value = r.p_;
    // skip(true) both checks the value's syntax and applies the nesting limit, counted from the
    // object's level.
    if (!r.skip(true)) return false;
    h.value_end = r.p_;
    held.push_back(std::move(h));
  }
  // next_member consumed the '}', so close points at it for the missing-field messages below.
  const char* close = r.p_ - 1;
  if (chosen < 0) return r.fail_at(close, field_message("missing field", tv.tag));

  const RecordView& rec = *tv.records[chosen];
  // The variant is emplaced before any member is read into it.
  void* variant = tv.emplace(out, static_cast<std::size_t>(chosen));
  const char* resume = r.p_;
  const char* end = r.end_;
  ++r.depth_;  // the members sit inside the object, which has closed
  Seen seen;
  std::uint32_t hint = 0;
  for (const Held& h : held) {
    int i = find_field(rec, h.key, hint);
    if (i < 0) continue;
    const FieldSpec& f = rec.fields[i];
    if (seen.test(static_cast<std::uint32_t>(i)))
      return r.fail_at(h.key_end, field_message("duplicate field", f.name));
    seen.set(static_cast<std::uint32_t>(i));
    // Each held value is re-read with end_ narrowed to its span, so a reader stops at the span's
    // end; positions still count from begin_. Held keys that name no field of the chosen record
    // are ignored.
    r.p_ = h.value;
    r.end_ = h.value_end;
    if (!f.ops->from_text(r, f.member(variant))) return false;
  }
  --r.depth_;
  // Restores the cursor to just past the object and end_ to the full text end.
  r.p_ = resume;
  r.end_ = end;
  if (const FieldSpec* f = first_missing(rec, seen)) return r.fail_at(close, field_message("missing field", f->name));
  return true;
}

bool read_tagged_value(ValueReader& r, const Json& v, const TaggedView& tv, void* out) {
  // Over a tree the tag is looked up directly, so member order does not matter. The tag member
  // itself is skipped when filling the record.
  if (!v.is_object()) return r.invalid_type(v, "internally tagged enum ", tv.name);
  if (!r.enter()) return false;
  const auto& members = v.get_ref<const Json::object_t&>();
  auto tag = members.find(std::string(tv.tag));
  if (tag == members.end()) return r.fail(field_message("missing field", tv.tag));
  if (!tag->second.is_string()) return r.invalid_type(tag->second, "variant identifier");
  const std::string& name = tag->second.get_ref<const std::string&>();
  int chosen = find_variant(tv, name);
  if (chosen < 0) return r.fail(unknown_variant_message(name, tv.names, tv.count));
  void* variant = tv.emplace(out, static_cast<std::size_t>(chosen));
  if (!read_members_value(r, members, *tv.records[chosen], variant, &tag->first)) return false;
  r.leave();
  return true;
}

// Parses the whole text as one JSON value. Any non-blank text after it fails as trailing
// characters, and the error string is moved out of the reader.
std::expected<Json, std::string> read_json_value(std::string_view text) {
  TextReader r(text);
  Json out;
  if (r.read_json(out) && r.finish()) return out;
  return std::unexpected(r.take_error());
}

// Writes every field in declaration order under its primary name. An optional field whose value
// writes as null is left out only when omit_absent is set.
Json write_record_erased(const RecordView& record, const void* in) {
  Json out = Json::object();
  // The member accessors take a mutable address; writing only reads through it.
  void* obj = const_cast<void*>(in);
  for (std::uint32_t i = 0; i < record.count; ++i) {
    const FieldSpec& f = record.fields[i];
    Json value = f.ops->to_value(f.member(obj));
    if (f.omit_absent && f.presence == Presence::optional && value.is_null()) continue;
    out[std::string(f.name)] = std::move(value);
  }
  return out;
}

// The active index chooses both the record to write and the name stored under the tag key. The tag
// is written last, so it replaces any field of the same name.
Json write_tagged_erased(const TaggedView& tagged, const void* in) {
  std::size_t index = tagged.index(in);
  Json out = write_record_erased(*tagged.records[index], tagged.get(in));
  out[std::string(tagged.tag)] = std::string(tagged.names[index]);
  return out;
}

}  // namespace vantorel::wire
