/*
 * Turns values into compact JSON text. Doubles use their shortest round-trip digits. Strings are
 * escaped, with invalid UTF-8 replaced. Generic values are walked with an explicit stack instead
 * of recursion. JsonWriter streams record fields in the caller's order and tracks commas with one
 * "first" flag per open container. It writes scalars with the same string and double helpers, so
 * its output matches append_json byte for byte.
 */
#include "json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "strings.hpp"

namespace vantorel {

// Plain form starts at 1e-5, so 0.00001 prints as "0.00001" and 0.000001 prints as "1e-6".
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest(out, value, 1e-5);
}

void append_shortest(std::string& out, double value, double min_plain) {
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back to the
  // same double, e.g. 123.45 gives "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  // atoi reads a signed exponent such as "+02" or "-07".
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant)
    if (c != '.') digits += c;
  // Drop trailing zeros of the mantissa (to_chars gives none but "0e+00").
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out += '-';
  double mag = std::fabs(value);
  // Zero takes this branch: digits "0" and point 1 give "0.0".
  if (mag == 0.0 || (mag >= min_plain && mag < 1e16)) {
    // value = 0.d1d2d3... × 10^(exp10+1)
    int point = exp10 + 1;  // digits before the decimal point
    // 1e-5 has digits "1" and exp10 -5, so point is -4 and the output is "0." + "0000" + "1".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  // The exponent is written without sign padding or leading zeros: 1.5e-7 becomes "1.5e-7" and
  // 1e21 becomes "1e21".
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  char ebuf[16];
  auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp10);
  out.append(ebuf, er.ptr);
}

std::string format_double(double value) {
  std::string out;
  append_double(out, value);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    // A zero length marks an invalid sequence. Only that one byte is replaced by U+FFFD, and
    // decoding resumes at the next byte.
    size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

namespace {

// Iterative so that no nesting depth can exhaust the stack.
void append_json_iter(std::string& out, const Json& root) {
  // One frame per open container: the container, its next child, and whether a comma is still owed
  // before that child.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
    bool first;
  };
  std::vector<Frame> stack;
  // Containers write their opening bracket and push a frame. Their children are handled by the
  // loop below, never by recursion.
  auto emit_scalar_or_open = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: {
        char b[32];
        auto r = std::to_chars(b, b + 32, v.get<std::int64_t>());
        out.append(b, r.ptr);
        break;
      }
      case Json::value_t::number_unsigned: {
        char b[32];
        auto r = std::to_chars(b, b + 32, v.get<std::uint64_t>());
        out.append(b, r.ptr);
        break;
      }
      case Json::value_t::number_float: append_double(out, v.get<double>()); break;
      case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
      case Json::value_t::object:
        out += '{';
        stack.push_back({&v, v.cbegin(), true});
        break;
      case Json::value_t::array:
        out += '[';
        stack.push_back({&v, v.cbegin(), true});
        break;
      case Json::value_t::binary:
      // Binary and discarded values have no JSON form and are written as null.
      case Json::value_t::discarded: out += "null"; break;
    }
  };
  emit_scalar_or_open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool is_obj = f.node->is_object();
    // Exhausted containers close and pop, which resumes the parent frame where it stopped.
    if (f.it == f.node->cend()) {
      out += is_obj ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    // The iterator is copied and advanced before the call below. After a push reallocates the
    // stack, f must not be touched.
    auto it = f.it++;
    if (is_obj) {
      append_json_string(out, it.key());
      out += ':';
    }
    emit_scalar_or_open(*it);  // may push and invalidate f
  }
}

}  // namespace

void append_json(std::string& out, const Json& value) { append_json_iter(out, value); }

std::string to_json_text(const Json& value) {
  std::string out;
  append_json_iter(out, value);
  return out;
}

int json_depth(const Json& value) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (node->is_object() || node->is_array()) {
      int d = depth + 1;
      if (d > deepest) deepest = d;
      for (const auto& child : *node)
        if (child.is_object() || child.is_array()) todo.push_back({&child, d});
    }
  }
  return deepest;
}

void JsonWriter::before_value() {
  // A value written right after key() follows the colon directly, without comma handling.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// Each end call must match an earlier begin call, because it pops that container's flag.
JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
// key() writes its own comma, then sets after_key_ so the value that must follow adds none.
JsonWriter& JsonWriter::key(std::string_view name) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}
JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::value(double number) {
  before_value();
  append_double(out_, number);
  return *this;
}
JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  char b[32];
  auto r = std::to_chars(b, b + 32, number);
  out_.append(b, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  char b[32];
  auto r = std::to_chars(b, b + 32, number);
  out_.append(b, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::json(const Json& generic) {
  before_value();
  append_json(out_, generic);
  return *this;
}
JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace vantorel
