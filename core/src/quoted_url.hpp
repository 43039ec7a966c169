// The parts of a URL that a text quotes which may carry a credential: its
// user-info, and every query and fragment value but those of names known
// to carry none (harmless_parameter). Found by their place, whatever they
// say and whoever sent them; a URL's path is not read. Text that holds no
// URL is not read for parameters at all: "?token=YOUR_TOKEN" in prose is
// words.
#pragma once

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
// percent-decoded) may quote a URL: it holds a ":" and a "/" (as written or
// escaped), or a blank before a "/", as a request line does. Cheap; false
// lets a text skip QuotedUrls.
bool may_quote_url(std::string_view text);

// Finds the URLs a stream of bytes quotes: "scheme://…" of any scheme, and
// a request line's path ("GET /x?…"). Each byte comes with where it was
// written in the text as received ([from, to)), so a decoded reading masks
// what the text really holds. What it keeps is bounded by a parameter name:
// memory does not grow with the text, time is linear in it.
class QuotedUrls {
 public:
  // `unsure_from`: where what is read may end inside an escape that the
  // whole text goes on to decode (the last bytes of a head), so that a
  // URL's end found there is not known to be its end.
  explicit QuotedUrls(std::vector<ByteRange>& spans, size_t unsure_from = ~size_t{0})
      : spans_(spans), unsure_from_(unsure_from) {}

  void operator()(char c, size_t from, size_t to) {
    // Most bytes are no URL's: read here, without a call.
    if (state_ == State::text)
      text(c);
    else
      step(c, from, to);
  }

  // The stream has ended. `cut`: what was read is the start of a longer
  // text, so a part still open may run on; it is masked to the end unless
  // it is a listed name's value.
  void finish(bool cut);

 private:
  enum class State : std::uint8_t {
    text,       // no URL
    colon,      // "scheme:" read
    slash,      // "scheme:/" read
    method,     // "GET " read
    authority,  // after "//"
    ipv6,       // inside "[…]" at a host's start
    userinfo,   // what stood before the first "/" cannot be a host: user-info if an "@" comes
    path,
    params,     // query or fragment
  };
  static constexpr size_t kName = 33;  // longer than any listed name

  void step(char c, size_t from, size_t to);
  void text(char c) {
    const auto u = static_cast<unsigned char>(c);
    const bool letter = ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
    const bool digit = u >= '0' && u <= '9';
    if (letter | digit) {
      // A scheme: a letter and then letters, digits, "+", "-" and ".";
      // an upper-case word may be a request line's method.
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
      return;
    }
    if (c == ':' || c == ' ') {
      if (c == ':' ? scheme_letter_ : upper_clean_ && method(upper_, upper_len_))
        state_ = c == ':' ? State::colon : State::method;
    } else if (c == '+' || c == '-' || c == '.') {
      upper_len_ = 0;
      after_word_byte_ = false;
      return;
    }
    scheme_letter_ = false;
    upper_len_ = 0;
    after_word_byte_ = u >= 0x80;
  }
  static bool method(std::uint64_t word, size_t length);
  void authority(char c, size_t from, size_t to);
  void authority_ends();
  void userinfo_ends();
  void start_authority();
  void start_host();
  void params(char c, size_t from, size_t to);
  void start_piece(char separator);
  void close_piece(char closing);
  void back_to_text(char c);
  void mask(size_t begin, size_t end) {
    if (end > begin) spans_.push_back(ByteRange{begin, end});
  }

  std::vector<ByteRange>& spans_;
  const size_t unsure_from_;
  State state_ = State::text;
  size_t last_to_ = 0;   // where the last byte of the part being read ends
  size_t solid_to_ = 0;  // the same but for trailing punctuation

  // In text: the run of scheme bytes before here, and the upper-case word
  // before here (a request line's method), packed.
  bool scheme_letter_ = false;
  bool after_word_byte_ = false;
  bool upper_clean_ = false;  // the upper-case run starts a word
  std::uint8_t upper_len_ = 0;
  std::uint64_t upper_ = 0;

  // In the authority.
  static constexpr size_t kNone = ~size_t{0};
  size_t auth_begin_ = kNone;
  size_t tail_ = kNone;         // after a "?" or "#" while user-info is undecided
  size_t after_colon_ = kNone;  // after the host's first ":"
  size_t user_end_ = 0;  // where the last "@" starts
  bool at_ = false;
  bool host_ok_ = true;     // what follows the last "@" can be a host and port
  bool trimmed_ok_ = true;  // the same without trailing punctuation
  bool port_ = false;
  size_t host_len_ = 0;

  // In the query or fragment.
  bool fragment_ = false;
  bool in_value_ = false;
  bool padding_ = true;  // the value so far is all "="
  char separator_ = 0;
  size_t piece_begin_ = kNone, value_begin_ = kNone;
  size_t name_len_ = 0;
  char name_[kName];
};

}  // namespace vantorel
