// The strict reader of the services' JSON replies: a pull tokenizer over the
// reply text, and a declarative description of each wire record, so a reply
// is read straight into its record without building a generic value first.
//
// Declaring a record (defaults are the member initialisers):
//
//   struct WireBBox {
//     double left = 0, top = 0, width = 0, height = 0;
//     std::uint32_t page = 1;
//     std::optional<std::uint32_t> original_page;
//
//     static constexpr auto wire_record() {
//       using W = WireBBox;
//       return wire::record("WireBBox",
//                           wire::required<&W::left>("left"),
//                           wire::required<&W::top>("top"),
//                           wire::required<&W::width>("width"),
//                           wire::required<&W::height>("height"),
//                           wire::defaulted<&W::page>("page"),
//                           wire::optional<&W::original_page>("original_page"));
//     }
//   };
//
//   auto box = wire::read_record<WireBBox>(body);          // from reply text
//   auto blk = wire::read_record<WireBlock>(json_value);   // from a Json value
//
// Presence: `required` (absent fails, null fails), `optional` (the member is
// a std::optional; absent or null leaves it empty), `defaulted` (absent keeps
// the member initialiser; null fails except for a Json member, which holds
// null). `.alias("other")` lets a second member name fill the same field; the
// two count as one name for duplicates.
//
// Member types: std::string, double (any number), bool, the integer types
// (integers only, in range: "u32", "i64" ...), Json (any value), nested
// records, std::vector<X>, std::map<std::string, X> (a repeated name keeps
// its last value), std::optional<X>, tagged variants (`wire_variants()`, see
// `tagged`), and types with `static std::expected<T, std::string>
// wire_from_json(const Json&)` and `static Json wire_to_json(const T&)`,
// read as a generic value and converted.
//
// Writing a record back (`wire::write_record(record)` gives a Json value)
// uses the same declaration: every field under its name (an alias is never
// written), in an object whose keys sort as all objects do. An empty
// optional is written as null, or left out when its field was declared with
// `.omit_when_absent()`. Doubles are written as floating-point numbers (an
// integral 3 read into a double comes back as 3.0), NaN and infinities as
// null. A tagged variant is its record's object with the tag member added.
//
// Reading rules: member names match exactly; members a record does not name
// are skipped at any depth (still checked to be well-formed JSON, without
// recursion and without a depth limit); a named member given twice in one
// object fails; a record may also come as an array of its field values in
// declaration order (missing trailing elements count as absent). Arrays and
// objects that are taken in (records, lists, maps, Json values, the whole
// object of a tagged variant) may nest 127 levels, the outermost counting as
// level 1; the 128th fails with "recursion limit exceeded". The first fault
// ends the read and nothing of the record survives.
//
// Fault texts from text end with " at line L column C": lines counted from 1
// at each "\n", the column counted in bytes from 1 at the start of the line.
// The position is the byte where the fault was found:
//   - a scalar of the wrong type or out of range, an unknown variant: the
//     value's last byte; an array or object of the wrong type: its opening
//     bracket;
//   - a missing field: the closing brace of the object;
//   - a duplicate field: the closing quote of the repeated name;
//   - a syntax fault: the offending byte; the end of the text: one past the
//     last byte;
//   - too deep: the opening bracket of the 128th level;
//   - trailing characters: the first non-blank byte after the value.
// Strings must be valid UTF-8 ("invalid UTF-8 in string"); escapes follow
// JSON, surrogate pairs included. Reading from a Json value gives the same
// texts without the position.
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json.hpp"

namespace vantorel::wire {

// An optional member kept out of line: a pointer's size in the record, for
// members that are rarely present in records read by the hundred thousand.
// Declared with `optional` like a std::optional, and read and written alike.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && std::is_constructible_v<T, U &&>)
  Boxed(U&& value) : value_(std::make_unique<T>(std::forward<U>(value))) {}
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && std::is_constructible_v<T, U &&>)
  Boxed& operator=(U&& value) {
    value_ = std::make_unique<T>(std::forward<U>(value));
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  T& emplace() {
    value_ = std::make_unique<T>();
    return *value_;
  }
  void reset() { value_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed>)
  friend bool operator==(const Boxed& a, const U& b) {
    return a.has_value() && *a == b;
  }

 private:
  std::unique_ptr<T> value_;
};

// ---------------------------------------------------------------------------
// Tokenizer

// Kind of the next value in the text, judged by its first byte.
enum class Token : std::uint8_t { end, null, boolean, number, string, array, object, invalid };

// A JSON number as written: integers without fraction or exponent keep their
// exact value; others (and integers beyond 64 bits) are floating point.
struct Number {
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  std::uint64_t u = 0;  // unsigned_int
  std::int64_t i = 0;   // signed_int (always negative)
  double f = 0;         // floating
  double as_double() const;
};

class TextReader;
class ValueReader;
struct RecordView;
struct TaggedView;

bool read_record_text(TextReader& r, const RecordView& record, void* out);
bool read_record_value(ValueReader& r, const Json& value, const RecordView& record, void* out);
bool read_tagged_text(TextReader& r, const TaggedView& tagged, void* out);
bool read_tagged_value(ValueReader& r, const Json& value, const TaggedView& tagged, void* out);
Json write_record_erased(const RecordView& record, const void* in);
Json write_tagged_erased(const TaggedView& tagged, const void* in);

// Pull tokenizer over one reply text. Every operation returns false once a
// fault is recorded; the first fault's text is kept.
class TextReader {
 public:
  explicit TextReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips blanks and tells what comes next.
  Token peek();

  // Typed values. Each reads one value, or records the fault that names what
  // was found and `expected`.
  bool read_null();
  bool read_bool(bool& out);
  bool read_double(double& out);
  bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
  bool read_string(std::string& out);
  bool read_json(Json& out);  // any value, nested at most to the limit
  bool skip_value();          // any value, any depth, without recursion

  // Containers. begin_* takes the opening bracket (or records a type fault
  // naming `expected` + `suffix`) and counts a level; next_* is called before
  // each element or member and sets `more` to false once the container has
  // closed. `key` stays valid until the next call on this reader.
  bool begin_array(std::string_view expected, std::string_view suffix = {});
  bool next_element(bool& first, bool& more);
  bool begin_object(std::string_view expected, std::string_view suffix = {});
  bool next_member(bool& first, std::string_view& key, bool& more);

  // Faults. invalid_type reads the value at the cursor to name it.
  bool invalid_type(std::string_view expected, std::string_view suffix = {});
  bool fail_here(std::string message);  // at the cursor
  bool fail_last(std::string message);  // at the last byte read
  // Only blanks may follow the value.
  bool finish();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

 private:
  friend bool read_record_text(TextReader&, const RecordView&, void*);
  friend bool read_tagged_text(TextReader&, const TaggedView&, void*);

  void skip_blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool fail_at(const char* at, std::string message);
  bool open();  // at '[' or '{': takes it and counts a level
  bool parse_literal(std::string_view word);
  bool parse_number(Number& out);
  bool parse_string(std::string_view& out);
  bool parse_escaped(const char* start, std::string_view& out);
  bool parse_json(Json& out);
  bool skip(bool limited);
  bool describe_found(std::string& found);

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* key_end_ = nullptr;  // closing quote of the last member name
  int depth_ = 0;
  std::string error_;
  std::string scratch_;  // decoded strings that held escapes
};

// Reads records from a generic JSON value under the same rules.
class ValueReader {
 public:
  bool read_bool(const Json& v, bool& out);
  bool read_double(const Json& v, double& out);
  bool read_unsigned(const Json& v, std::uint64_t max, std::string_view expected,
                     std::uint64_t& out);
  bool read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
  bool read_string(const Json& v, std::string& out);
  bool read_json(const Json& v, Json& out);
  // A value of type any must fit in the levels left.
  bool check_depth(const Json& v);

  bool enter();  // one level deeper, or the recursion fault
  void leave() { --depth_; }

  bool invalid_type(const Json& found, std::string_view expected, std::string_view suffix = {});
  bool fail(std::string message);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::string take_error() { return std::move(error_); }

 private:
  int depth_ = 0;
  std::string error_;
};

// "unknown variant `x`, expected `a` or `b`"
std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count);

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read. Specialised below for every supported
// member type; records and tagged variants go through the generic readers.

template <class T>
struct Codec;

template <class T>
concept Readable = requires(TextReader& r, ValueReader& vr, const Json& v, T& out) {
  { Codec<T>::read(r, out) } -> std::same_as<bool>;
  { Codec<T>::read(vr, v, out) } -> std::same_as<bool>;
};

struct TypeOps {
  bool (*from_text)(TextReader&, void*);
  bool (*from_value)(ValueReader&, const Json&, void*);
  Json (*to_value)(const void*);
};

template <class T>
bool read_text_erased(TextReader& r, void* out) {
  return Codec<T>::read(r, *static_cast<T*>(out));
}
template <class T>
bool read_value_erased(ValueReader& r, const Json& v, void* out) {
  return Codec<T>::read(r, v, *static_cast<T*>(out));
}
template <class T>
Json write_value_erased(const void* in) {
  return Codec<T>::write(*static_cast<const T*>(in));
}
template <class T>
inline constexpr TypeOps type_ops{&read_text_erased<T>, &read_value_erased<T>,
                                  &write_value_erased<T>};

// ---------------------------------------------------------------------------
// Record descriptions

enum class Presence : std::uint8_t { required, optional, defaulted };

struct FieldSpec {
  std::string_view name;
  std::string_view alias_name;  // a second member name for the same field
  Presence presence = Presence::required;
  bool omit_absent = false;  // writing: an empty optional is left out
  const TypeOps* ops = nullptr;
  void* (*member)(void*) = nullptr;

  constexpr FieldSpec alias(std::string_view other) const {
    FieldSpec f = *this;
    f.alias_name = other;
    return f;
  }
  constexpr FieldSpec omit_when_absent() const {
    FieldSpec f = *this;
    f.omit_absent = true;
    return f;
  }
};

inline constexpr std::size_t kMaxRecordFields = 256;

struct RecordView {
  std::string_view name;  // faults name it as "struct {name}"
  const FieldSpec* fields;
  std::uint32_t count;
};

template <std::size_t N>
struct RecordSpec {
  std::string_view name;
  std::array<FieldSpec, N> fields;
  constexpr RecordView view() const {
    return RecordView{name, fields.data(), static_cast<std::uint32_t>(N)};
  }
};

struct TaggedView {
  std::string_view name;  // faults name it as "internally tagged enum {name}"
  std::string_view tag;   // the member that names the variant
  const std::string_view* names;
  const RecordView* const* records;
  std::uint32_t count;
  void* (*emplace)(void* out, std::size_t index);  // makes variant `index`, gives its address
  std::size_t (*index)(const void* in);             // the variant held
  const void* (*get)(const void* in);               // the address of the variant held
};

template <std::size_t N>
struct TaggedSpec {
  std::string_view name;
  std::string_view tag;
  std::array<std::string_view, N> names;
  std::array<const RecordView*, N> records;
  void* (*emplace)(void*, std::size_t);
  std::size_t (*index)(const void*);
  const void* (*get)(const void*);
  constexpr TaggedView view() const {
    return TaggedView{name, tag,     names.data(), records.data(), static_cast<std::uint32_t>(N),
                      emplace, index, get};
  }
};

template <class T>
concept Record = requires { T::wire_record(); };
template <class T>
concept Tagged = requires { T::wire_variants(); };
template <class T>
concept Converted = requires(const Json& v) {
  { T::wire_from_json(v) } -> std::same_as<std::expected<T, std::string>>;
};

template <Record T>
inline constexpr auto record_spec = T::wire_record();
template <Record T>
inline constexpr RecordView record_view = record_spec<T>.view();
template <Tagged T>
inline constexpr auto tagged_spec = T::wire_variants();
template <Tagged T>
inline constexpr TaggedView tagged_view = tagged_spec<T>.view();

namespace detail {

template <class M>
struct member_traits;
template <class C, class V>
struct member_traits<V C::*> {
  using owner = C;
  using type = V;
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_optional<Boxed<T>> = true;

template <auto Member>
void* member_address(void* obj) {
  using Owner = typename member_traits<decltype(Member)>::owner;
  return &(static_cast<Owner*>(obj)->*Member);
}

template <auto Member>
constexpr FieldSpec make_field(std::string_view name, Presence presence) {
  using V = typename member_traits<decltype(Member)>::type;
  static_assert(Readable<V>, "this member type has no wire reader");
  return FieldSpec{name, {}, presence, false, &type_ops<V>, &member_address<Member>};
}

template <class V>
struct variant_records;
template <class... A>
struct variant_records<std::variant<A...>> {
  static_assert((Record<A> && ...), "every variant of a tagged record must be a record");
  static constexpr std::array<const RecordView*, sizeof...(A)> views{&record_view<A>...};
};

template <auto Member, std::size_t... I>
void* emplace_variant(void* obj, std::size_t index, std::index_sequence<I...>) {
  using Owner = typename member_traits<decltype(Member)>::owner;
  auto& v = static_cast<Owner*>(obj)->*Member;
  void* out = nullptr;
  (void)((index == I ? (out = &v.template emplace<I>(), true) : false) || ...);
  return out;
}

template <auto Member>
void* emplace_variant(void* obj, std::size_t index) {
  using V = typename member_traits<decltype(Member)>::type;
  return emplace_variant<Member>(obj, index, std::make_index_sequence<std::variant_size_v<V>>{});
}

template <auto Member>
std::size_t variant_index(const void* obj) {
  using Owner = typename member_traits<decltype(Member)>::owner;
  return (static_cast<const Owner*>(obj)->*Member).index();
}

template <auto Member>
const void* variant_address(const void* obj) {
  using Owner = typename member_traits<decltype(Member)>::owner;
  return std::visit([](const auto& alt) -> const void* { return &alt; },
                    static_cast<const Owner*>(obj)->*Member);
}

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// A field that must be present and not null.
template <auto Member>
constexpr FieldSpec required(std::string_view name) {
  using V = typename detail::member_traits<decltype(Member)>::type;
  static_assert(!detail::is_optional<V>, "a required field is not a std::optional");
  return detail::make_field<Member>(name, Presence::required);
}

// A std::optional field: absent or null leaves it empty.
template <auto Member>
constexpr FieldSpec optional(std::string_view name) {
  using V = typename detail::member_traits<decltype(Member)>::type;
  static_assert(detail::is_optional<V>, "an optional field is a std::optional");
  return detail::make_field<Member>(name, Presence::optional);
}

// A field that keeps its member initialiser when absent.
template <auto Member>
constexpr FieldSpec defaulted(std::string_view name) {
  using V = typename detail::member_traits<decltype(Member)>::type;
  static_assert(!detail::is_optional<V>, "use optional for a std::optional field");
  return detail::make_field<Member>(name, Presence::defaulted);
}

// A record's description: its name for faults, then its fields in order.
template <class... F>
constexpr RecordSpec<sizeof...(F)> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<F, FieldSpec> && ...), "record() takes field descriptions");
  static_assert(sizeof...(F) <= kMaxRecordFields, "too many fields in one record");
  return RecordSpec<sizeof...(F)>{name, {fields...}};
}

// A value that is one of several records, chosen by the text of member `tag`
// of the same object, which may stand anywhere in it. `Member` is the
// std::variant member of the holder; `names` are the tag texts of its
// alternatives in order:
//
//   struct ParseResult {
//     std::variant<FullResult, UrlResult> value;
//     static constexpr auto wire_variants() {
//       return wire::tagged<&ParseResult::value>("ParseResult", "type", "full", "url");
//     }
//   };
template <auto Member, class... Names>
constexpr auto tagged(std::string_view name, std::string_view tag, Names... names) {
  using V = typename detail::member_traits<decltype(Member)>::type;
  static_assert(sizeof...(Names) == std::variant_size_v<V>, "one tag text per variant");
  return TaggedSpec<sizeof...(Names)>{name,
                                      tag,
                                      {std::string_view(names)...},
                                      detail::variant_records<V>::views,
                                      &detail::emplace_variant<Member>,
                                      &detail::variant_index<Member>,
                                      &detail::variant_address<Member>};
}

// ---------------------------------------------------------------------------
// Codecs of the supported types

template <>
struct Codec<std::string> {
  static bool read(TextReader& r, std::string& out) { return r.read_string(out); }
  static bool read(ValueReader& r, const Json& v, std::string& out) { return r.read_string(v, out); }
  static Json write(const std::string& v) { return Json(v); }
};

template <>
struct Codec<bool> {
  static bool read(TextReader& r, bool& out) { return r.read_bool(out); }
  static bool read(ValueReader& r, const Json& v, bool& out) { return r.read_bool(v, out); }
  static Json write(bool v) { return Json(v); }
};

template <>
struct Codec<double> {
  static bool read(TextReader& r, double& out) { return r.read_double(out); }
  static bool read(ValueReader& r, const Json& v, double& out) { return r.read_double(v, out); }
  static Json write(double v) { return std::isfinite(v) ? Json(v) : Json(); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static constexpr std::string_view name = detail::integer_name<T>();
  static bool read(TextReader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!r.read_unsigned(std::numeric_limits<T>::max(), name, v)) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name, v))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static bool read(ValueReader& r, const Json& j, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!r.read_unsigned(j, std::numeric_limits<T>::max(), name, v)) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!r.read_signed(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name,
                         v))
        return false;
      out = static_cast<T>(v);
    }
    return true;
  }
  static Json write(T v) { return Json(v); }
};

template <>
struct Codec<Json> {
  static bool read(TextReader& r, Json& out) { return r.read_json(out); }
  static bool read(ValueReader& r, const Json& v, Json& out) { return r.read_json(v, out); }
  static Json write(const Json& v) { return v; }
};

// Lists, maps and optionals are read by shared code; each element type only
// adds the few functions that make room for one element.
struct OptionalOps {
  void (*reset)(void*);
  void* (*emplace)(void*);
  const TypeOps* element;
};
struct ListOps {
  void (*clear)(void*);
  void* (*append)(void*);
  const TypeOps* element;
};
struct MapOps {
  void (*clear)(void*);
  void* (*slot)(void*, std::string_view key);  // emptied when the name repeats
  const TypeOps* element;
};

bool read_optional_text(TextReader& r, void* out, const OptionalOps& ops);
bool read_optional_value(ValueReader& r, const Json& v, void* out, const OptionalOps& ops);
bool read_list_text(TextReader& r, void* out, const ListOps& ops);
bool read_list_value(ValueReader& r, const Json& v, void* out, const ListOps& ops);
bool read_map_text(TextReader& r, void* out, const MapOps& ops);
bool read_map_value(ValueReader& r, const Json& v, void* out, const MapOps& ops);

template <class T>
struct Codec<std::optional<T>> {
  static void reset(void* o) { static_cast<std::optional<T>*>(o)->reset(); }
  static void* emplace(void* o) { return &static_cast<std::optional<T>*>(o)->emplace(); }
  static constexpr OptionalOps ops{&reset, &emplace, &type_ops<T>};
  static bool read(TextReader& r, std::optional<T>& out) { return read_optional_text(r, &out, ops); }
  static bool read(ValueReader& r, const Json& v, std::optional<T>& out) {
    return read_optional_value(r, v, &out, ops);
  }
  static Json write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Json(); }
};

template <class T>
struct Codec<Boxed<T>> {
  static void reset(void* o) { static_cast<Boxed<T>*>(o)->reset(); }
  static void* emplace(void* o) { return &static_cast<Boxed<T>*>(o)->emplace(); }
  static constexpr OptionalOps ops{&reset, &emplace, &type_ops<T>};
  static bool read(TextReader& r, Boxed<T>& out) { return read_optional_text(r, &out, ops); }
  static bool read(ValueReader& r, const Json& v, Boxed<T>& out) {
    return read_optional_value(r, v, &out, ops);
  }
  static Json write(const Boxed<T>& v) { return v ? Codec<T>::write(*v) : Json(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void clear(void* o) { static_cast<std::vector<T>*>(o)->clear(); }
  static void* append(void* o) { return &static_cast<std::vector<T>*>(o)->emplace_back(); }
  static constexpr ListOps ops{&clear, &append, &type_ops<T>};
  static bool read(TextReader& r, std::vector<T>& out) { return read_list_text(r, &out, ops); }
  static bool read(ValueReader& r, const Json& v, std::vector<T>& out) {
    return read_list_value(r, v, &out, ops);
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const T& element : v) out.push_back(Codec<T>::write(element));
    return out;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void clear(void* o) { static_cast<std::map<std::string, T>*>(o)->clear(); }
  static void* slot(void* o, std::string_view key) {
    auto [it, fresh] = static_cast<std::map<std::string, T>*>(o)->try_emplace(std::string(key));
    if (!fresh) it->second = T{};
    return &it->second;
  }
  static constexpr MapOps ops{&clear, &slot, &type_ops<T>};
  static bool read(TextReader& r, std::map<std::string, T>& out) { return read_map_text(r, &out, ops); }
  static bool read(ValueReader& r, const Json& v, std::map<std::string, T>& out) {
    return read_map_value(r, v, &out, ops);
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [key, element] : v) out[key] = Codec<T>::write(element);
    return out;
  }
};

template <Record T>
struct Codec<T> {
  static bool read(TextReader& r, T& out) { return read_record_text(r, record_view<T>, &out); }
  static bool read(ValueReader& r, const Json& v, T& out) {
    return read_record_value(r, v, record_view<T>, &out);
  }
  static Json write(const T& v) { return write_record_erased(record_view<T>, &v); }
};

template <Tagged T>
struct Codec<T> {
  static bool read(TextReader& r, T& out) { return read_tagged_text(r, tagged_view<T>, &out); }
  static bool read(ValueReader& r, const Json& v, T& out) {
    return read_tagged_value(r, v, tagged_view<T>, &out);
  }
  static Json write(const T& v) { return write_tagged_erased(tagged_view<T>, &v); }
};

template <Converted T>
  requires(!Record<T> && !Tagged<T>)
struct Codec<T> {
  static bool read(TextReader& r, T& out) {
    Json v;
    if (!r.read_json(v)) return false;
    auto converted = T::wire_from_json(v);
    if (!converted) return r.fail_last(std::move(converted.error()));
    out = std::move(*converted);
    return true;
  }
  static bool read(ValueReader& r, const Json& v, T& out) {
    if (!r.check_depth(v)) return false;
    auto converted = T::wire_from_json(v);
    if (!converted) return r.fail(std::move(converted.error()));
    out = std::move(*converted);
    return true;
  }
  static Json write(const T& v) {
    static_assert(requires { { T::wire_to_json(v) } -> std::same_as<Json>; },
                  "a converted type needs static Json wire_to_json(const T&) to be written");
    return T::wire_to_json(v);
  }
};

// ---------------------------------------------------------------------------
// Entry points

// The whole text must be one value of type T; only blanks may follow it.
template <Readable T>
std::expected<T, std::string> read_record(std::string_view text) {
  TextReader r(text);
  T out{};
  if (Codec<T>::read(r, out) && r.finish()) return out;
  return std::unexpected(r.take_error());
}

// As above, into a value-initialised `out` that the caller may have given
// room: lists are cleared before they are read, never shrunk, so a reserved
// list fills without growing. After a fault `out` holds part of the record.
template <Readable T>
std::expected<void, std::string> read_record_into(std::string_view text, T& out) {
  TextReader r(text);
  if (Codec<T>::read(r, out) && r.finish()) return {};
  return std::unexpected(r.take_error());
}

// Reads T from a value already in hand (no positions in fault texts).
template <Readable T, std::same_as<Json> V>
std::expected<T, std::string> read_record(const V& value) {
  ValueReader r;
  T out{};
  if (Codec<T>::read(r, value, out)) return out;
  return std::unexpected(r.take_error());
}

// The record (or any readable value) written back as a JSON value by the
// rules at the top of this file.
template <Readable T>
Json write_record(const T& value) {
  return Codec<T>::write(value);
}

// A generic value from text: strict syntax, the nesting limit, positions in
// fault texts; a repeated object member keeps its last value.
std::expected<Json, std::string> read_json_value(std::string_view text);

}  // namespace vantorel::wire

namespace vantorel {
using wire::read_json_value;
using wire::read_record;
using wire::read_record_into;
using wire::write_record;
}  // namespace vantorel
