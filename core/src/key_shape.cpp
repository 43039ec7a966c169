#include "key_shape.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "strings.hpp"

namespace vantorel {
namespace {

// Evidence is counted in half points.
constexpr int kKeyEvidence = 5;
constexpr int kPaddingEvidence = 3;
constexpr size_t kMinLength = 12;

// Bit b of row a: the pair of letters a, b is common in English words
// (scripts/make_letter_pairs.py).
constexpr uint32_t kCommonPairs[26] = {
    0x3febdfe, 0x1164913, 0x11e4d95, 0x116f959, 0x1fffdff, 0x11e4931,
    0x11e69d5, 0x11e5911, 0x2befc7f, 0x0104011, 0x1143911, 0x13cdd3d,
    0x114f913, 0x13efdff, 0x1feff7f, 0x11ec999, 0x0100000, 0x17efdff,
    0x15dfdb5, 0x15ef9b7, 0x00ef97f, 0x0005111, 0x0066991, 0x0088115,
    0x006f915, 0x2004111,
};

constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr bool is_vowel(char c) {
  switch (ascii_lower(c)) {
    case 'a': case 'e': case 'i': case 'o': case 'u': case 'y': return true;
    default: return false;
  }
}

bool has_vowel(std::string_view s) {
  for (char c : s)
    if (is_vowel(c)) return true;
  return false;
}

// Pairs of neighbouring letters (either case) that English rarely has.
int rare_pairs(std::string_view s) {
  int rare = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const int a = ascii_lower(s[i - 1]) - 'a', b = ascii_lower(s[i]) - 'a';
    if (!((kCommonPairs[a] >> b) & 1)) ++rare;
  }
  return rare;
}

// Two-letter words a name spells as one camelCase piece ("ById", "IsDir").
bool common_two_letter(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "an", "as", "at", "be", "by", "do", "go", "id", "if", "in", "is", "it", "me", "my", "no",
      "of", "ok", "on", "or", "so", "to", "up", "us", "we", "io", "ui", "os", "py", "ex"};
  const char lower[2] = {ascii_lower(s[0]), ascii_lower(s[1])};
  for (std::string_view w : kWords)
    if (w[0] == lower[0] && w[1] == lower[1]) return true;
  return false;
}

int letter_digit_turns(std::string_view s) {
  int turns = 0;
  for (size_t i = 1; i < s.size(); ++i)
    if (is_ascii_digit(s[i - 1]) != is_ascii_digit(s[i])) ++turns;
  return turns;
}

// A group in one case: slugs ("step-1-install"), constants ("ERR_HTTP2"),
// numbered words ("2024w37", "lib2to3") turn between letters and digits a
// few times; product keys ("7K3Q") more. A long upper-case run is read for
// its letter pairs too.
int single_case_evidence(std::string_view g, bool upper) {
  const int free_turns = upper ? 1 : 2;
  int evidence = 2 * std::max(0, letter_digit_turns(g) - free_turns);
  if (upper)
    for (size_t i = 0; i < g.size();) {
      size_t j = i;
      while (j < g.size() && is_upper(g[j])) ++j;
      if (j - i >= 5) evidence += std::max(0, rare_pairs(g.substr(i, j - i)) - 2);
      i = j == i ? i + 1 : j;
    }
  return evidence;
}

enum class Piece { digits, acronym, word };

struct Segment {
  Piece kind;
  std::string_view text;
};

// The camelCase piece at `i`: a number, an acronym ("HTTP" in
// "HTTPConnection") or a word with at most one capital. An acronym keeps a
// lone lower-case letter that a number or the end follows ("IPv6").
Segment segment_at(std::string_view g, size_t i) {
  const size_t n = g.size();
  size_t j = i;
  if (is_ascii_digit(g[i])) {
    while (j < n && is_ascii_digit(g[j])) ++j;
    return {Piece::digits, g.substr(i, j - i)};
  }
  if (is_lower(g[i])) {
    while (j < n && is_lower(g[j])) ++j;
    return {Piece::word, g.substr(i, j - i)};
  }
  while (j < n && is_upper(g[j])) ++j;
  size_t k = j;
  while (k < n && is_lower(g[k])) ++k;
  if (k == j) return {Piece::acronym, g.substr(i, j - i)};
  if (j - i == 1) return {Piece::word, g.substr(i, k - i)};
  if (k - j == 1 && (k == n || is_ascii_digit(g[k]))) return {Piece::acronym, g.substr(i, j - i)};
  return {Piece::acronym, g.substr(i, j - 1 - i)};
}

int segment_evidence(const Segment& s, bool first, bool last, const Segment* next) {
  const std::string_view x = s.text;
  if (s.kind == Piece::digits) return first || last ? 0 : 2;
  if (x.size() == 1) {
    const bool digits_next = next && next->kind == Piece::digits;
    if (x[0] == 'v' && digits_next) return 0;  // a version: "TLSv1", "x509v3"
    if (first) return digits_next ? 0 : 1;
    // A capital in front of a word: "LParen", "getXOptions".
    if (is_upper(x[0]) && next && next->kind == Piece::word && next->text.size() >= 3 &&
        is_upper(next->text[0]) && has_vowel(next->text))
      return 1;
    return 2;
  }
  int evidence = 0;
  if (s.kind == Piece::acronym) {
    if (x.size() >= 4) evidence += std::max(0, rare_pairs(x) - 2);
    if (!first) evidence += x.size() >= 3 && !has_vowel(x) ? 2 : 1;
    return evidence;
  }
  const bool capital = is_upper(x[0]);
  if (!first && x.size() == 2) return common_two_letter(x) ? 0 : 2;
  if (!has_vowel(x)) evidence += first ? (capital ? 1 : 0) : 2;
  // A name's first word may be an abbreviation ("xmlrpc", "getpwnam").
  if ((!first || capital) && x.size() >= 3) evidence += rare_pairs(x);
  return evidence;
}

int mixed_case_evidence(std::string_view g, bool continued) {
  int evidence = 0;
  Segment current = segment_at(g, 0);
  size_t end = current.text.size();
  bool first = !continued;
  for (;;) {
    const bool last = end == g.size();
    Segment next{};
    if (!last) next = segment_at(g, end);
    evidence += segment_evidence(current, first, last, last ? nullptr : &next);
    if (last) return evidence;
    current = next;
    end += next.text.size();
    first = false;
  }
}

bool is_mixed_case(std::string_view g) {
  bool lower = false, upper = false;
  for (char c : g) {
    lower = lower || is_lower(c);
    upper = upper || is_upper(c);
  }
  return lower && upper;
}

// `continued`: the group goes on from a mixed-case one across a single "-",
// "_", "+" or "/", as a random token's do; names rarely split a camelCase
// word there.
int group_evidence(std::string_view g, bool continued) {
  if (g.size() < 2) return 0;
  if (is_mixed_case(g)) return mixed_case_evidence(g, continued);
  return single_case_evidence(g, std::ranges::any_of(g, is_upper));
}

bool is_uuid(std::string_view v) {
  if (v.size() != 36) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : hex_value(v[i]) < 0) return false;
  }
  return true;
}

// Hex digits of one case with "-" between groups; -1 when `v` is not that,
// otherwise the letter/digit turns inside its groups (-2 when too short).
int hex_turns(std::string_view v) {
  bool lower = false, upper = false;
  size_t digits = 0;
  int turns = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '-') {
      if (i == 0 || i + 1 == v.size() || v[i - 1] == '-') return -1;
      continue;
    }
    if (hex_value(c) < 0) return -1;
    lower = lower || is_lower(c);
    upper = upper || is_upper(c);
    ++digits;
    if (i > 0 && v[i - 1] != '-' && is_ascii_digit(v[i - 1]) != is_ascii_digit(c)) ++turns;
  }
  if (lower && upper) return -1;
  return digits >= kMinLength ? turns : -2;
}

// Standard base64 with its "=" padding, as long as padding makes it.
bool is_padded_base64(std::string_view v) {
  if (v.size() % 4 != 0 || !v.ends_with('=')) return false;
  size_t body = v.size() - 1;
  if (v[body - 1] == '=') --body;
  if (body == 0) return false;
  for (size_t i = 0; i < body; ++i)
    if (!is_ascii_alnum(v[i]) && v[i] != '+' && v[i] != '/') return false;
  return true;
}

}  // namespace

bool shaped_like_key(std::string_view v) {
  if (v.size() < kMinLength) return false;
  if (is_uuid(v)) return true;
  if (const int turns = hex_turns(v); turns != -1) return turns >= 2;
  int evidence = is_padded_base64(v) ? kPaddingEvidence : 0;
  std::string_view previous;  // the group before
  char between = 0;            // the byte between them, 0 for more than one
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    if (!is_ascii_alnum(v[i])) {
      while (j < v.size() && !is_ascii_alnum(v[j])) ++j;
      between = j - i == 1 ? v[i] : 0;
      i = j;
      continue;
    }
    while (j < v.size() && is_ascii_alnum(v[j])) ++j;
    const std::string_view group = v.substr(i, j - i);
    const bool continued = (between == '-' || between == '_' || between == '+' || between == '/') &&
                           !previous.empty() && is_mixed_case(previous);
    evidence += group_evidence(group, continued);
    if (evidence >= kKeyEvidence) return true;
    previous = group;
    i = j;
  }
  return false;
}

}  // namespace vantorel
