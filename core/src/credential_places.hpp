// The places in a text where a credential may stand, found by their place
// whatever they say and whoever sent the text: a quoted URL's user-info and
// every query and fragment value, a query string that stands without a URL
// around it, and the text of the elements in which a store's error reply
// quotes a request's signature, key id or token. The values of names known
// to carry none (harmless_parameter) stay, and a URL's path is not read. A
// lone "name=value" is prose: "set token=YOUR_TOKEN in your environment".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantorel {

// Bytes [begin, end) of a text as received.
struct ByteRange {
  size_t begin, end;
  auto operator<=>(const ByteRange&) const = default;
};

// Whether some reading of `text` (as written, JSON-unescaped,
// percent-decoded) may hold one of these places: it holds a "=" or a "<"
// (as written or escaped), a ":" and a "/", or a blank before a "/", as a
// request line does. Cheap; false lets a text skip CredentialPlaces.
bool may_hold_credential_places(std::string_view text);

// Of a text cut short where the check above is false, whether places may
// stand in it all the same: by what follows the cut ("?name" may go on
// "==" past it), or behind escapes that check does not see and the whole
// text reads only where what follows makes that check true
// ("POST%20%2Fcb%3Fsrc", "\u0025\u0033\u0044"): it holds a "?", a "%"
// or a "\".
bool may_hold_places_past_cut(std::string_view text);

// Finds the places in a stream of bytes:
// - URLs, "scheme://…" of any scheme or a request line's path ("GET /x?…"),
//   running on through every byte a URL holds raw (brackets, "|", braces,
//   "'" inside) up to a blank, a control byte, a quote, "<", ">" or "\",
//   and before the punctuation that closes them there; a "scheme://"
//   inside one ends it and starts another, before the punctuation that
//   joins the two ("[…?page=2](https://…)", "|", "','"); a value that
//   is itself a URL is read as a URL, and the query around it reads on as
//   well: its pairs are masked by place, and so is that value, whole, unless
//   its name is listed ("?callback=https://hooks.example/T0/B0/x&page=2");
// - a query string outside a URL: a "?" with a name and "=" after it, or
//   two or more "name=value" pieces joined by "&" (or "&amp;"), with every
//   piece that follows;
// - the text of S3's <SignatureProvided>, <AWSAccessKeyId>, <Token-N>,
//   <CanonicalRequestBytes> and <StringToSignBytes>, whole.
// Each byte comes with where it was written in the text as received
// ([from, to)), so a decoded reading masks what the text really holds.
// What it keeps is bounded by a parameter name: memory does not grow with
// the text, time is linear in it.
class CredentialPlaces {
 public:
  // `end`: where what is read ends in the text as received. `unsure_from`:
  // where what is read may end inside an escape that the whole text goes on
  // to decode (the last bytes of a head), so that an end found there is not
  // known to be one.
  CredentialPlaces(std::vector<ByteRange>& spans, size_t end, size_t unsure_from = ~size_t{0})
      : spans_(spans), end_(end), unsure_from_(unsure_from) {}

  void operator()(char c, size_t from, size_t to) {
    // Most bytes are in no place: read here, without a call.
    if (state_ == State::text)
      text(c, from, to);
    else
      step(c, from, to);
  }

  // The stream has ended. `cut`: what was read is the start of a longer
  // text, so a part still open may run on; it is masked to the end unless
  // it is a listed name's value.
  void finish(bool cut);

 private:
  enum class State : std::uint8_t {
    text,       // in no URL
    colon,      // "scheme:" read
    slash,      // "scheme:/" read
    method,     // "GET " read
    authority,  // after "//"
    ipv6,       // inside "[…]" at a host's start
    userinfo,   // what stood before the first "/" cannot be a host: user-info if an "@" comes
    path,
    params,     // query or fragment
    tag,        // after "<"
    element,    // the text of a store's element that quotes a credential
  };
  // What a byte is to the text state.
  enum : std::uint8_t {
    kLetter = 1,
    kDigit = 2,
    kNameByte = 4,  // may be in a query parameter's name: letters, digits, "-._~%+[]", non-ASCII
    kEnd = 8,       // no URL holds it raw
    kSchemeByte = 16,  // may be in a scheme: letters, digits, "+-."
  };
  static const std::array<std::uint8_t, 256> kClass;
  static constexpr size_t kName = 33;  // longer than any listed name
  static constexpr size_t kTag = 24;   // longer than any element's name read
  // What a "%" needs after it to be decoded: two hex digits, each as
  // "\u00XX" at most.
  static constexpr size_t kEscapeTail = 12;

  // A pending "name=value" outside a URL: the first of pieces joined by
  // "&" is known to be one only when the second's "=" comes.
  enum class Pair : std::uint8_t { none, value, joined };

  void step(char c, size_t from, size_t to);
  void text(char c, size_t from, size_t to) {
    const auto u = static_cast<unsigned char>(c);
    const std::uint8_t k = kClass[u];
    if (k & (kLetter | kDigit)) {
      // A scheme: a letter and then letters, digits, "+", "-" and ".";
      // an upper-case word may be a request line's method.
      const bool letter = k & kLetter;
      scheme_letter_ |= letter;
      if (u <= 'Z' && letter) {
        if (upper_len_ == 0) {
          upper_clean_ = !after_word_byte_;
          upper_ = 0;
        }
        if (upper_len_ < 8) {
          upper_ = upper_ << 8 | u;
          ++upper_len_;
        }
      } else {
        upper_len_ = 0;
      }
      after_word_byte_ = true;
      word(c, from, to);
      return;
    }
    other(c, from, to);
  }
  // A byte of a word that may be a parameter's name.
  void word(char c, size_t from, size_t to) {
    if (token_len_ == 0) token_begin_ = from;
    if (token_len_ < kName) name_[token_len_] = c;
    token_len_ += token_len_ <= kName;  // past kName: too long to be listed
    if (pair_ == Pair::value) pair_end_ = to;
  }
  void other(char c, size_t from, size_t to);
  void end_word() {
    token_len_ = 0;
    after_question_ = false;
  }
  void pair_equals(size_t from, size_t to);
  void drop_pair(size_t from);
  void mask_pair();
  void mask_pair_to_end();
  void start_query(char separator, size_t to);
  static bool method(std::uint64_t word, size_t length);
  bool store_element() const;
  void authority(char c, size_t from, size_t to);
  void authority_ends();
  void userinfo_ends();
  void start_authority();
  void start_host();
  void params(char c, size_t from, size_t to);
  struct Reading;
  void piece_byte(Reading& r, char c, size_t from, size_t to);
  static void start_piece(Reading& r, char separator);
  void close_piece(Reading& r, char closing, bool trim);
  void finish_piece(Reading& r, bool cut, bool glued_padding);
  bool nested(char c, size_t from);
  void start_run(size_t from);
  bool run_has_letter() const;
  bool nested_punctuation(char c, size_t from);
  static void copy_place(Reading& to, const Reading& from);
  void save();
  void restore();
  void nested_url();
  void start_outer(size_t spans_from);
  void start_pending_outer(size_t to);
  void outer_byte(char c, size_t from, size_t to);
  void drop_outer();
  void end_outer(bool trim);
  void stop_outer();
  void back_to_text(char c, size_t from, size_t to);
  void mask(size_t begin, size_t end) {
    if (end > begin) spans_.push_back(ByteRange{begin, end});
  }

  std::vector<ByteRange>& spans_;
  const size_t end_;
  const size_t unsure_from_;
  State state_ = State::text;
  static constexpr size_t kNone = ~size_t{0};
  static constexpr std::uint8_t kNotMarked = 0xFF;

  // In text: the run of scheme bytes before here, and the upper-case word
  // before here (a request line's method), packed.
  bool scheme_letter_ = false;
  bool after_word_byte_ = false;
  bool upper_clean_ = false;  // the upper-case run starts a word
  std::uint8_t upper_len_ = 0;
  std::uint64_t upper_ = 0;

  // In text: the word before here, which a "=" makes a parameter's name
  // (its start in name_), whether a "?" stood just before it, and the
  // pending pair.
  size_t token_begin_ = 0;
  size_t token_len_ = 0;
  bool after_question_ = false;
  Pair pair_ = Pair::none;
  size_t pair_begin_ = 0, pair_end_ = 0;  // the pending pair's value
  size_t pair_name_len_ = 0;
  char pair_name_[kName];

  // What reading a URL keeps, saved where another URL may begin inside it
  // (Nested), so that the first can end there.
  struct Reading {
    size_t last_to = 0;   // where the last byte of the part being read ends
    size_t solid_to = 0;  // the same but for closing punctuation

    // In the authority.
    size_t auth_begin = kNone;
    size_t tail = kNone;         // after a "?" or "#" while user-info is undecided
    size_t after_colon = kNone;  // after the host's first ":"
    size_t user_end = 0;         // where the last "@" starts
    bool at = false;
    bool host_ok = true;     // what follows the last "@" can be a host and port
    bool trimmed_ok = true;  // the same without trailing punctuation
    bool port = false;
    size_t host_len = 0;
    // "host:[redacted]@", a refused URL's message, keeps its host: how
    // many bytes of "[redacted]" follow the ":" of a host, and where the
    // user-info masked at the last "@" begins.
    std::uint8_t marked = kNotMarked;
    size_t user_from = kNone;

    // In the query or fragment.
    bool fragment = false;
    bool in_value = false;
    bool padding = true;      // the value so far is all "="
    size_t unpadded_at = 0;   // where it stopped being so
    char separator = 0;
    size_t piece_begin = kNone, value_begin = kNone;
    size_t mask_from = kNone;  // a URL in the piece is masked from here
    size_t name_len = 0;
    char name[kName];
  };
  Reading u_;
  char name_[kName];  // in text: the word before here

  // Around a URL that is a query's value: that query, read on by place
  // ("?url=https://files.example/a.pdf&token=…"), so that its pairs after
  // the value stay masked whatever the inner URL reads them as. Its spans
  // start at outer_spans_ and are put in order when it ends.
  bool outer_ = false;
  // A pair's value that is a URL outside any ("redirect_uri=https://…&…"):
  // the pair is a query string's first piece only once a second's "="
  // comes; until then its mask waits at pending_span_ (kNone: none), and
  // the bare pieces between are prose.
  bool outer_pending_ = false;
  bool first_open_ = false;
  size_t pending_span_ = kNone;
  Reading o_;
  Reading saved_outer_;  // at joining punctuation, where it may end
  size_t outer_spans_ = 0;

  // In a URL: where another may begin ("…?page=2](https://…"): joining
  // punctuation, then a run of scheme bytes, ":", "/". What was read
  // before the first of them is saved.
  enum class Nested : std::uint8_t { none, joiner, run, colon, slash };
  Nested nested_ = Nested::none;
  bool run_joined_ = false;  // joining punctuation stands before the run
  char last_joiner_ = 0;
  size_t run_begin_ = 0;
  size_t run_len_ = 0;
  std::uint64_t run_tail_ = 0;  // its last eight bytes in lower case, packed
  size_t h_from_ = 0;           // where its last "h" stands
  size_t colon_from_ = 0;       // where the ":" after it stands
  Reading saved_;
  State saved_state_ = State::text;
  size_t saved_spans_ = 0;  // how many spans were found before it

  // In a tag, and in an element's text.
  size_t tag_len_ = 0;
  char tag_[kTag];
  size_t element_begin_ = kNone;
};

}  // namespace vantorel
