#include "redact.hpp"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "call_mark.hpp"
#include "credential_places.hpp"
#include "service_text.hpp"
#include "strings.hpp"

namespace vantorel {

namespace {

constexpr size_t kMinSecretBytes = 4;
// A standing credential shorter than this is held for its call only: real
// keys, and the Basic forms of real passwords, are longer, while a
// placeholder a local server accepts ("EMPTY", "test", "changeme") is a word
// in every other tenant's text.
constexpr size_t kMinStandingBytes = 16;
// Forms shorter than this match only as whole words: "admin" leaves
// "administrator" whole.
constexpr size_t kWholeWordBelow = 8;
// For text that arrives after its call has ended: a process uses a handful
// of credentials, and a bound keeps a long-running one that rotates keys
// from growing without end. Those of calls in flight are kept besides.
constexpr size_t kKeptSecrets = 64;
// Hex digits after "Signature=" from which the value counts as a signature.
constexpr size_t kMinSignatureDigits = 16;

// Every kept credential as sent (its form) is filed by its four-byte ending
// with its length, and by a hash of its bytes. Matching a text then costs,
// per byte of it, one look at its last four bytes and, per length filed
// there, one hash probe worked out in constant time from a rolling hash: so
// it is linear in the text however long the credentials are, and the same
// however many are kept. Endings rather than beginnings: keys of one vendor
// share their first bytes ("Bearer sk-…"); and where many keys share an
// ending too, they mostly share a length.
// An index starts with 2^kFirstBits buckets and doubles them while it
// holds more forms than buckets, up to 2^kMostBits.
constexpr unsigned kFirstBits = 6, kMostBits = 14;

// Four bytes, the earliest in the low byte: the same whether taken from a
// string or rolled in a byte at a time.
std::uint32_t four_bytes(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Polynomial hashes modulo the prime 2^61 - 1, with a base drawn when the
// process starts: no text can be written to collide with a credential, and
// a collision by chance (about one in 2^61 per probe) would only mask text.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(m & kPrime) + static_cast<std::uint64_t>(m >> 61);
  return r >= kPrime ? r - kPrime : r;
}

std::uint64_t add_byte(std::uint64_t h, std::uint64_t base, char c) {
  std::uint64_t r = mul_mod(h, base) + static_cast<unsigned char>(c) + 1;
  return r >= kPrime ? r - kPrime : r;
}

std::uint64_t pow_mod(std::uint64_t base, size_t n) {
  std::uint64_t r = 1;
  for (; n > 0; n >>= 1, base = mul_mod(base, base))
    if (n & 1) r = mul_mod(r, base);
  return r;
}

std::uint64_t draw_base() {
  std::uint64_t base = 0x5DEECE66DULL;
  try {
    std::random_device device;
    base = (std::uint64_t{device()} << 32 | device()) % kPrime;
  } catch (...) {
    // No random bytes: a fixed base still matches, it can only be aimed at.
  }
  return base < 256 ? base + 0x10001 : base;
}

// A form's hash with its length folded in, as the index files it.
std::uint64_t form_key(std::uint64_t hash, size_t length) {
  return hash ^ (static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ULL);
}

struct FormHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct LengthCount {
  size_t length;
  size_t forms;
  std::uint64_t power;  // base^length: takes a prefix out of a rolling hash
};

// The forms of one scope's credentials, filed for Scanner. Its buckets
// grow with what it holds, so a call's own index stays small.
struct FormIndex {
  // Each form with the number of its holders.
  std::unordered_map<std::string, size_t, FormHash, std::equal_to<>> forms;
  // Each form's key (form_key) with the number of forms that have it.
  std::unordered_map<std::uint64_t, size_t> keys;
  unsigned bits = 0;                              // log2 of the buckets; 0 until first use
  std::vector<std::vector<LengthCount>> lengths;  // by ending
  std::vector<std::uint64_t> occupied;            // a bit per ending with forms
  std::map<size_t, size_t> form_sizes;            // how many filed forms have each size

  bool empty() const { return forms.empty(); }
  size_t longest() const { return form_sizes.empty() ? 0 : form_sizes.rbegin()->first; }
  size_t bucket(std::uint32_t last4) const { return (last4 * 0x9E3779B1u) >> (32 - bits); }
  bool occupied_at(size_t b) const { return (occupied[b / 64] >> (b % 64) & 1) != 0; }
};

// A call in flight: its own credentials, read only by its texts, and the
// standing ones it sent, which it holds in the process's index until it
// ends (a form there counts its holders).
struct CallScope {
  FormIndex own;
  std::unordered_set<std::string, FormHash, std::equal_to<>> standing;
  size_t holders = 0;  // CallSecrets of the call alive
};

struct Registry {
  // Shared by redact(), exclusive for registering and releasing.
  std::shared_mutex mu;
  // The process scope: the caller's standing credentials, most recently
  // used first, each held in `process` while it is listed, and while a
  // call in flight that sent it holds it too.
  std::vector<std::string> recent;
  FormIndex process;
  // The call scope, by call number.
  std::unordered_map<std::uint64_t, CallScope> calls;
  std::uint64_t base = draw_base();
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
  static Registry* r = [] {
    auto* p = new Registry;
    // Held across a fork, so no other thread is inside it then; the child
    // starts with a fresh lock and keeps the credentials it knew.
    pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                   [] { new (&registry().mu) std::shared_mutex(); });
    return p;
  }();
  return *r;
}

std::uint64_t hash_of(const Registry& r, std::string_view s) {
  std::uint64_t h = 0;
  for (char c : s) h = add_byte(h, r.base, c);
  return h;
}

void file_ending(Registry& r, FormIndex& x, const std::string& form) {
  const size_t b = x.bucket(four_bytes(form.data() + form.size() - 4));
  auto& bucket = x.lengths[b];
  auto same = std::ranges::find(bucket, form.size(), &LengthCount::length);
  if (same != bucket.end()) {
    ++same->forms;
  } else {
    bucket.push_back(LengthCount{form.size(), 1, pow_mod(r.base, form.size())});
    x.occupied[b / 64] |= std::uint64_t{1} << (b % 64);
  }
}

// Files every form again under 2^bits buckets.
void rebucket(Registry& r, FormIndex& x, unsigned bits) {
  x.bits = bits;
  x.lengths.assign(size_t{1} << bits, {});
  x.occupied.assign(std::max<size_t>((size_t{1} << bits) / 64, 1), 0);
  for (const auto& [form, holders] : x.forms) file_ending(r, x, form);
}

// Only the credential as sent is filed: redact() also reads the text
// JSON-unescaped and percent-decoded, so that one form matches every way a
// service may write it back (upper- or lower-case hex, "/" kept or encoded,
// "+" for a blank, \uXXXX for any character).
void add_form(Registry& r, FormIndex& x, const std::string& form) {
  auto [it, added] = x.forms.try_emplace(form, 0);
  ++it->second;
  if (!added) return;
  ++x.keys[form_key(hash_of(r, form), form.size())];
  ++x.form_sizes[form.size()];
  if (x.bits == 0) {
    rebucket(r, x, kFirstBits);
  } else if (x.forms.size() > (size_t{1} << x.bits) && x.bits < kMostBits) {
    rebucket(r, x, x.bits + 1);
  } else {
    file_ending(r, x, form);
  }
}

void remove_form(Registry& r, FormIndex& x, const std::string& form) {
  auto it = x.forms.find(std::string_view(form));
  if (it == x.forms.end() || --it->second > 0) return;
  x.forms.erase(it);
  if (auto key = x.keys.find(form_key(hash_of(r, form), form.size()));
      key != x.keys.end() && --key->second == 0)
    x.keys.erase(key);
  if (auto size = x.form_sizes.find(form.size()); size != x.form_sizes.end() && --size->second == 0)
    x.form_sizes.erase(size);
  if (x.bits == 0) return;
  const size_t b = x.bucket(four_bytes(form.data() + form.size() - 4));
  auto& bucket = x.lengths[b];
  auto same = std::ranges::find(bucket, form.size(), &LengthCount::length);
  if (same == bucket.end() || --same->forms > 0) return;
  *same = bucket.back();
  bucket.pop_back();
  if (bucket.empty()) x.occupied[b / 64] &= ~(std::uint64_t{1} << (b % 64));
}

using Span = ByteRange;

// A short form's neighbours must not continue a word: ASCII letters and
// digits, and any byte of a non-ASCII character.
bool word_byte(char c) { return is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// What a reading decodes: a "\\" or "%" it leaves as it is starts an escape
// that another reading of the same text decodes, which tells what the
// neighbour is ("demo\\u0073" continues a word), so it is no boundary here.
struct Decoded {
  bool json = false, percent = false;
};

// Forms up to this long are looked up by their bytes, as ordinary keys
// are; longer ones by a rolling hash, so that no probe costs more than a
// constant however long a credential is.
constexpr size_t kShortForm = 64;

// The indexes one text is matched against: the process's and, inside a
// call, that call's own.
struct Indexes {
  const FormIndex* at[2] = {nullptr, nullptr};
  size_t count = 0;

  void add(const FormIndex* x) {
    if (x != nullptr && !x->empty()) at[count++] = x;
  }
  bool empty() const { return count == 0; }
  size_t longest() const {
    size_t n = 0;
    for (size_t k = 0; k < count; ++k) n = std::max(n, at[k]->longest());
    return n;
  }
};

// Finds kept forms in text, as written (scan_written) or as a stream of
// decoded bytes, each given with where it was written in the text as
// received ([from, to)), so that a match found in a decoded reading masks
// what the text really holds. A stream keeps only the last bytes a form can
// span: memory is bounded by the longest form, not by the text.
class Scanner {
 public:
  Scanner(const Registry& r, const Indexes& indexes, size_t longest, std::vector<Span>& spans,
          Decoded decoded = {})
      : r_(r), x_(indexes), spans_(spans), rolling_(longest > kShortForm),
        keep_(std::max(longest, kWholeWordBelow)), decoded_(decoded) {}

  void scan_written(std::string_view text) {
    if (x_.empty()) return;
    if (rolling_)
      scan_written<true>(text);
    else
      scan_written<false>(text);
  }

  void operator()(char c, size_t from, size_t to) {
    if (x_.empty()) return;
    // A short form found at the last byte stands alone unless this one
    // continues its word.
    if (pending_ != 0) settle(boundary(c));
    if (bytes_.empty()) {
      bytes_.resize(2 * keep_);
      from_.resize(2 * keep_);
      if (rolling_) prefix_.resize(2 * keep_);
    }
    if (len_ == bytes_.size()) {
      // Only the last bytes a form can span are needed.
      const size_t drop = len_ - keep_;
      std::copy(bytes_.begin() + drop, bytes_.end(), bytes_.begin());
      std::copy(from_.begin() + drop, from_.end(), from_.begin());
      if (rolling_) std::copy(prefix_.begin() + drop, prefix_.end(), prefix_.begin());
      len_ = keep_;
    }
    bytes_[len_] = c;
    from_[len_] = from;
    if (rolling_) {
      prefix_[len_] = hash_;
      hash_ = add_byte(hash_, r_.base, c);
    }
    ++len_;
    last4_ = last4_ >> 8 | static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
    if (++count_ < 4) return;
    for (size_t k = 0; k < x_.count; ++k) {
      const FormIndex& x = *x_.at[k];
      const size_t b = x.bucket(last4_);
      if (!x.occupied_at(b)) continue;
      probe(x, b, bytes_.data() + len_, len_, rolling_ ? prefix_.data() + len_ : nullptr, hash_,
            [this](size_t n) { return from_[len_ - n]; }, to, [this, to](size_t n) {
              // The stream keeps at least kWholeWordBelow bytes before this.
              if (len_ > n && !boundary(bytes_[len_ - n - 1])) return;
              if (pending_ < kMostPending) held_[pending_++] = Span{from_[len_ - n], to};
            });
    }
  }

  // The stream has ended: a short form at its end stands alone (at the end
  // of what a head reads too, as the next byte may not be read).
  void finish() {
    if (pending_ != 0) settle(true);
  }

 private:
  // Text as written is read in place; only rolling keeps anything, the
  // hash of the text before each of its last bytes.
  template <bool Rolling>
  void scan_written(std::string_view text) {
    const char* data = text.data();
    size_t dropped = 0;
    std::uint64_t hash = 0;
    if constexpr (Rolling) prefix_.resize(2 * keep_);
    for (size_t end = 1; end <= text.size(); ++end) {
      if constexpr (Rolling) {
        if (end - 1 - dropped == prefix_.size()) {
          std::copy(prefix_.end() - keep_, prefix_.end(), prefix_.begin());
          dropped += prefix_.size() - keep_;
        }
        prefix_[end - 1 - dropped] = hash;
        hash = add_byte(hash, r_.base, data[end - 1]);
      }
      if (end < 4) continue;
      const std::uint32_t last4 = four_bytes(data + end - 4);
      for (size_t k = 0; k < x_.count; ++k) {
        const FormIndex& x = *x_.at[k];
        const size_t b = x.bucket(last4);
        if (!x.occupied_at(b)) continue;
        probe(x, b, data + end, end, Rolling ? prefix_.data() + (end - dropped) : nullptr, hash,
              [end](size_t n) { return end - n; }, end, [&](size_t n) {
                if (end > n && !boundary(data[end - n - 1])) return;
                if (end < text.size() && !boundary(data[end])) return;
                add(Span{end - n, end});
              });
      }
    }
  }

  // Looks for forms of `x` in bucket `b` ending here: the last `have` bytes
  // end at `end` and, under rolling, the hash before each of them ends at
  // `before_end`, `hash` being the hash so far (forms longer than
  // kShortForm). `from(n)` is where a form of length n starts in the
  // received text, `to` where it ends.
  // Out of line: most bytes are no form's ending, and the loops that skip
  // them stay small.
  // `alone(n)` takes a form shorter than kWholeWordBelow, which counts only
  // as a word of its own.
  template <class From, class Alone>
  [[gnu::noinline]] void probe(const FormIndex& x, size_t b, const char* end, size_t have,
                               const std::uint64_t* before_end, std::uint64_t hash, From from,
                               size_t to, Alone alone) {
    for (const LengthCount& group : x.lengths[b]) {
      const size_t n = group.length;
      if (n > have) continue;
      bool found = false;
      if (n <= kShortForm) {
        found = x.forms.contains(std::string_view(end - n, n));
      } else {
        const std::uint64_t taken = mul_mod(*(before_end - n), group.power);
        const std::uint64_t h = hash >= taken ? hash - taken : hash + kPrime - taken;
        found = x.keys.contains(form_key(h, n));
      }
      if (!found) continue;
      if (n < kWholeWordBelow)
        alone(n);
      else
        add(Span{from(n), to});
    }
  }

  bool boundary(char c) const {
    return !word_byte(c) && !(c == '\\' && !decoded_.json) && !(c == '%' && !decoded_.percent);
  }

  void settle(bool alone) {
    if (alone)
      for (size_t k = 0; k < pending_; ++k) add(held_[k]);
    pending_ = 0;
  }

  // Spans come in the order of their ends; one that overlaps the last is
  // merged with it, so a text full of copies keeps few spans.
  void add(Span s) {
    while (spans_.size() > first_ && spans_.back().end > s.begin) {
      s.begin = std::min(s.begin, spans_.back().begin);
      spans_.pop_back();
    }
    spans_.push_back(s);
  }

  const Registry& r_;
  const Indexes& x_;
  std::vector<Span>& spans_;
  const size_t first_ = spans_.size();  // spans before these are another reading's
  const bool rolling_;
  const size_t keep_;
  const Decoded decoded_;
  std::string bytes_;                  // the stream's last bytes
  std::vector<size_t> from_;           // where each starts in the received text
  std::vector<std::uint64_t> prefix_;  // the stream's hash before each
  size_t len_ = 0;
  size_t count_ = 0;
  std::uint64_t hash_ = 0;
  std::uint32_t last4_ = 0;
  // Short forms ending at the last byte, waiting for the next: one per
  // length under kWholeWordBelow in each index.
  static constexpr size_t kMostPending = 2 * kWholeWordBelow;
  Span held_[kMostPending];
  size_t pending_ = 0;
};

std::optional<std::uint32_t> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    int d = hex_value(s[k]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Feeds `out` the text JSON-unescaped: string escapes undone, "\uXXXX" (and
// surrogate pairs) as UTF-8; anything else, escapes that do not read
// included, as it is.
template <class Out>
void json_unescape(std::string_view s, Out&& out) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out(s[i], i, i + 1);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    char simple = 0;
    switch (e) {
      case '"': case '\\': case '/': simple = e; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      default: break;
    }
    if (simple != 0) {
      out(simple, i, i + 2);
      i += 2;
      continue;
    }
    std::optional<std::uint32_t> cp = e == 'u' ? hex4(s, i + 2) : std::nullopt;
    size_t next = i + 6;
    if (cp && *cp >= 0xD800 && *cp < 0xDC00) {
      auto low = next + 1 < s.size() && s[next] == '\\' && s[next + 1] == 'u' ? hex4(s, next + 2)
                                                                            : std::nullopt;
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        next += 6;
      } else {
        cp.reset();
      }
    } else if (cp && *cp >= 0xDC00 && *cp < 0xE000) {
      cp.reset();
    }
    if (!cp) {
      out(s[i], i, i + 1);
      ++i;
      continue;
    }
    char bytes[4];
    const size_t n = put_utf8(bytes, *cp);
    for (size_t k = 0; k < n; ++k) out(bytes[k], i, next);
    i = next;
  }
}

// Passes on the bytes it is fed with "%XX" (either case of hex) as its byte
// and "+" as a blank when `plus_is_blank`. At most two bytes wait.
template <class Out>
class PercentDecoder {
 public:
  PercentDecoder(Out& out, bool plus_is_blank) : out_(out), plus_is_blank_(plus_is_blank) {}

  void operator()(char c, size_t from, size_t to) {
    if (waiting_ == 0) {
      if (c == '%') {
        wait(c, from, to);
      } else {
        out_(plus_is_blank_ && c == '+' ? ' ' : c, from, to);
      }
      return;
    }
    if (hex_value(c) < 0) {
      flush();
      (*this)(c, from, to);
      return;
    }
    if (waiting_ == 1) {
      wait(c, from, to);
      return;
    }
    out_(static_cast<char>(hex_value(held_[1].c) << 4 | hex_value(c)), held_[0].from, to);
    waiting_ = 0;
  }

  // What still waits goes out as written.
  void flush() {
    for (size_t k = 0; k < waiting_; ++k) out_(held_[k].c, held_[k].from, held_[k].to);
    waiting_ = 0;
  }

 private:
  struct Held {
    char c;
    size_t from, to;
  };
  void wait(char c, size_t from, size_t to) { held_[waiting_++] = Held{c, from, to}; }

  Out& out_;
  bool plus_is_blank_;
  Held held_[2];
  size_t waiting_ = 0;
};

// How many bytes of received text one byte of a credential can take: as
// written, percent-encoded (3), JSON-escaped ("\u00XX", 6), or
// percent-encoded inside a JSON string (each of "%XX" as "\u00XX", 18).
size_t bytes_per_byte(bool json, bool percent) { return (json ? 6 : 1) * (percent ? 3 : 1); }
constexpr size_t kWidestCharacter = 18;

bool holds(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// Whether the text holds a "%" once JSON-unescaped: as itself or as "\u0025".
bool holds_percent(std::string_view s) {
  return holds(s, '%') || s.find("\\u0025") != std::string_view::npos;
}

// Whether it holds a "+" once JSON-unescaped: as itself or as "\u002b".
bool holds_plus(std::string_view s) {
  return holds(s, '+') || s.find("\\u002b") != std::string_view::npos ||
         s.find("\\u002B") != std::string_view::npos;
}

// Feeds one decoded stream to both finders.
struct Both {
  Scanner& scan;
  CredentialPlaces& places;
  void operator()(char c, size_t from, size_t to) {
    scan(c, from, to);
    places(c, from, to);
  }
};

// Adds one reading's spans of credential places, in order of their starts, to
// those of the readings before (in order too): the readings mostly find
// the same, so each is kept once.
void merge_reading(std::vector<Span>& spans, size_t first) {
  if (first == 0 || first == spans.size()) return;
  std::inplace_merge(spans.begin(), spans.begin() + static_cast<std::ptrdiff_t>(first),
                     spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
}

// Where kept credentials, and the places that may hold one (CredentialPlaces),
// occur in `text`, read as written, percent-decoded ("+" as itself and as a
// blank), JSON-unescaped, and percent-decoded inside JSON: spans in the
// received text's positions, one reading after another. A reading that
// cannot differ from the text as written is skipped. `cut`: the text is the
// start of a longer one.
void find_spans(const Registry& r, const Indexes& indexes, std::string_view text, bool cut,
                std::vector<Span>& spans) {
  const bool forms = !indexes.empty() && text.size() >= kMinSecretBytes;
  // A head where only its cut, or escapes that the check does not see, may
  // make places (may_hold_places_past_cut) is read for them too, but shows
  // nothing from the first one found: the whole text may not read them.
  const bool places_anywhere = may_hold_credential_places(text);
  const bool places = places_anywhere || (cut && may_hold_places_past_cut(text));
  if (!forms && !places) return;
  static const Indexes kNone;
  const Indexes& use = forms ? indexes : kNone;
  const size_t longest = forms ? std::min(indexes.longest(), text.size()) : 0;
  const bool percent = holds(text, '%');
  const bool plus = holds(text, '+');
  const bool json = holds(text, '\\');
  // The last bytes of a head may be part of an escape the whole decodes.
  const size_t unsure_from =
      !cut ? std::string_view::npos : text.size() - std::min(text.size(), kWidestCharacter);
  std::vector<Span> placed;
  if (places) {
    CredentialPlaces found(placed, text.size(), unsure_from);
    for (size_t i = 0; i < text.size(); ++i) found(text[i], i, i + 1);
    found.finish(cut);
  }
  if (forms) {
    Scanner scan(r, use, longest, spans);
    scan.scan_written(text);
  }
  auto written = [&](auto&& out) {
    for (size_t i = 0; i < text.size(); ++i) out(text[i], i, i + 1);
  };
  auto unescaped = [&](auto&& out) { json_unescape(text, out); };
  // Places are looked for where a "%XX" or an escape may hide what parts
  // them; "+" as a blank only ends a value sooner.
  auto read = [&](auto&& source, bool decode_json, bool decode_percent, bool plus_is_blank,
                  bool with_places) {
    if (!forms && !with_places) return;
    Scanner scan(r, use, longest, spans, Decoded{decode_json, decode_percent});
    const size_t first = placed.size();
    std::vector<Span> none;
    CredentialPlaces found(with_places ? placed : none, text.size(), unsure_from);
    auto feed = [&](auto& out) {
      if (!decode_percent) {
        source(out);
      } else {
        PercentDecoder<std::remove_reference_t<decltype(out)>> decoder(out, plus_is_blank);
        source(decoder);
        decoder.flush();
      }
    };
    if (with_places) {
      Both both{scan, found};
      feed(both);
      found.finish(cut);
      merge_reading(placed, first);
    } else {
      feed(scan);
    }
    scan.finish();
  };
  if (percent) read(written, false, true, false, places);
  if (plus) read(written, false, true, true, false);
  if (json) {
    read(unescaped, true, false, false, places);
    if (holds_percent(text)) read(unescaped, true, true, false, places);
    if (holds_plus(text)) read(unescaped, true, true, true, false);
  }
  if (!places_anywhere && !placed.empty()) {
    const size_t first = std::ranges::min(placed, {}, &Span::begin).begin;
    placed.assign(1, Span{first, text.size()});
  }
  spans.insert(spans.end(), placed.begin(), placed.end());
}

bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A request's own signature: the hex value after "Signature=", new for every
// request and so never registered.
void find_signatures(std::string_view text, std::vector<Span>& spans) {
  constexpr std::string_view kSignature = "Signature=";
  for (size_t pos = 0; (pos = text.find(kSignature, pos)) != std::string_view::npos;) {
    const size_t start = pos + kSignature.size();
    size_t end = start;
    while (end < text.size() && is_hex(text[end])) ++end;
    if (end - start >= kMinSignatureDigits) spans.push_back(Span{start, end});
    pos = end;
  }
}

// `text` with every span replaced by "[redacted]"; spans that overlap (a
// whole "Bearer abc" and its token "abc") become one. Only the text before
// `limit` is kept, with the whole of any span that starts there.
std::string replace_spans(std::string_view text, std::vector<Span>& spans, size_t limit) {
  limit = std::min(limit, text.size());
  // Mostly in order already: one reading of one finder.
  if (!std::is_sorted(spans.begin(), spans.end())) std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(limit);
  size_t done = 0;
  for (size_t i = 0; i < spans.size() && spans[i].begin < limit;) {
    size_t begin = spans[i].begin;
    size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin < end; ++i) end = std::max(end, spans[i].end);
    if (begin >= done) {
      out.append(text.substr(done, begin - done));
      out += kRedacted;
    }
    done = std::max(done, end);
  }
  if (done < limit) out.append(text.substr(done, limit - done));
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Moves `secret` to the front of the recent list, filing it while it is
// there.
void remember_recent(Registry& r, std::string_view secret) {
  auto it = std::find(r.recent.begin(), r.recent.end(), secret);
  if (it != r.recent.end()) {
    std::rotate(r.recent.begin(), it, it + 1);
    return;
  }
  r.recent.insert(r.recent.begin(), std::string(secret));
  add_form(r, r.process, r.recent.front());
  if (r.recent.size() > kKeptSecrets) {
    remove_form(r, r.process, r.recent.back());
    r.recent.pop_back();
  }
}

// Files `secret` for the call running on this thread, if it has a scope:
// as its own, or, standing, held in the process's index while it runs.
void hold_for_running_call(Registry& r, std::string_view secret, Hold hold) {
  const std::uint64_t id = current_call_id();
  if (id == 0) return;
  auto it = r.calls.find(id);
  if (it == r.calls.end()) return;
  CallScope& call = it->second;
  if (hold == Hold::call) {
    if (!call.own.forms.contains(secret)) add_form(r, call.own, std::string(secret));
    return;
  }
  auto [held, added] = call.standing.emplace(secret);
  if (added) add_form(r, r.process, *held);
}

}  // namespace

CallSecrets::CallSecrets() : CallSecrets(current_call_id()) {}

CallSecrets::CallSecrets(std::uint64_t call) {
  if (call == 0) return;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mu);
    ++r.calls[call].holders;
    call_ = call;
  } catch (...) {
    // Out of memory: the call's own credentials go unfiled.
  }
}

CallSecrets::~CallSecrets() {
  if (call_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.calls.find(call_);
  if (it == r.calls.end()) return;
  // A count cleared meanwhile (forget_secrets_for_tests) ends the scope with
  // the first hold to go.
  if (it->second.holders > 1) {
    --it->second.holders;
    return;
  }
  for (const std::string& secret : it->second.standing) remove_form(r, r.process, secret);
  r.calls.erase(it);
}

void redact_ready_for_fork() { (void)registry(); }

void register_secret(std::string_view secret, Hold hold) {
  secret = trim_blanks(secret);
  if (secret.size() < kMinSecretBytes) return;
  if (secret.size() < kMinStandingBytes) hold = Hold::call;
  Registry& r = registry();
  try {
    std::lock_guard lock(r.mu);
    if (hold == Hold::process) remember_recent(r, secret);
    hold_for_running_call(r, secret, hold);
  } catch (...) {
    // Out of memory: the credential may stay unknown; nothing else breaks.
  }
}

bool is_credential_header(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "cookie") return true;
  for (std::string_view part : {"auth", "key", "token", "secret", "password", "signature"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

void register_credential_header(std::string_view name, std::string_view value) {
  if (!is_credential_header(name)) return;
  value = trim_blanks(value);
  std::string lower = ascii_lower(name);
  if (lower.find("authorization") == std::string::npos) {
    register_secret(value);
    return;
  }
  // A signed value is new for every request; its signature is masked and
  // its key id registered by the provider that signs.
  if (value.find("Signature=") != std::string_view::npos) return;
  register_secret(value);
  size_t space = value.find(' ');
  if (space == std::string_view::npos) return;
  // The token after the scheme word, whatever it holds: a key passed with
  // its own "Bearer " gives "Bearer Bearer sk-…".
  std::string_view scheme = value.substr(0, space);
  std::string_view token = trim_blanks(value.substr(space + 1));
  register_secret(token);
  if (ascii_lower(scheme) == "basic") {
    if (auto pair = decode_base64(token)) {
      const size_t colon = std::min(pair->find(':'), pair->size());
      register_user_info(std::string_view(*pair).substr(0, colon),
                         std::string_view(*pair).substr(std::min(colon + 1, pair->size())));
    }
  }
}

std::string basic_token(std::string_view user, std::string_view password) {
  return base64_encode(std::string(user) + ":" + std::string(password));
}

void register_user_info(std::string_view user, std::string_view password, Hold hold) {
  register_secret(std::string(user) + ":" + std::string(password), hold);
  register_secret(basic_token(user, password), hold);
  // Alone it may be a word ("admin", "pass"): the call's that sends it. A
  // token is often passed as the user name alone.
  register_secret(password.empty() ? user : password, Hold::call);
}

void register_call_secret(std::string_view secret) { register_secret(secret, Hold::call); }

namespace {

bool inside_character(std::string_view text, size_t i) {
  return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
}

// `text` redacted; past `keep` bytes, only as far as is safe (redact_head).
std::string redact_text(std::string_view text, size_t keep, bool* cut) {
  try {
    std::vector<Span> spans;
    const size_t whole = text.size();
    size_t limit = whole;
    {
      Registry& r = registry();
      std::shared_lock lock(r.mu);
      Indexes indexes;
      indexes.add(&r.process);
      if (const std::uint64_t call = current_call_id(); call != 0 && !r.calls.empty())
        if (auto it = r.calls.find(call); it != r.calls.end()) indexes.add(&it->second.own);
      if (keep < text.size()) {
        const size_t longest = indexes.longest();
        // A credential that starts in what is kept ends within this, however
        // it is written; the characters there tell how it can be written.
        const std::string_view region =
            text.substr(0, keep + std::min(longest * bytes_per_byte(true, true), text.size()));
        // And at least one character's widest writing (a surrogate pair, or
        // "%XX" in "\u00XX" escapes): what is read at the cut is decoded
        // whole, so a place ends where it does in the whole.
        const size_t reach = std::max(
            longest * bytes_per_byte(holds(region, '\\'), holds_percent(region)), kWidestCharacter);
        if (reach < text.size() - keep) {
          size_t end = keep + reach;
          while (end > 0 && inside_character(text, end)) --end;
          limit = end > reach ? end - reach : 0;
          while (limit > 0 && inside_character(text, limit)) --limit;
          text = text.substr(0, end);
        }
      }
      find_spans(r, indexes, text, limit < whole, spans);
    }
    find_signatures(text, spans);
    if (cut != nullptr) *cut = limit < whole;
    return spans.empty() && limit == text.size() ? std::string(text)
                                                 : replace_spans(text, spans, limit);
  } catch (...) {
    // Without memory to check it, the text is not shown at all.
    if (cut != nullptr) *cut = true;
    return std::string(kRedacted);
  }
}

}  // namespace

std::string redact(std::string_view text) {
  return redact_text(text, std::string_view::npos, nullptr);
}

std::string redact_head(std::string_view text, size_t keep, bool& cut) {
  return redact_text(text, keep, &cut);
}

Error redact_error(Error error) {
  error.message = redact(error.message);
  // An id is quoted like any other service value; the job handle a
  // submission returns keeps the whole id.
  if (error.job_id) error.job_id = service_text(*error.job_id);
  return error;
}

void forget_secrets_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.recent.clear();
  r.process = FormIndex();
  for (auto& [id, call] : r.calls) call = CallScope();
}

}  // namespace vantorel
