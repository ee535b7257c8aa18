#pragma once
// Generic JSON: a pull reader with line/column positions and exact error texts, a compact and
// indented writer with the system's number forms, and a small value tree for ad-hoc documents.
// API messages go through proto/json_mapping.hpp, which is built on these.
//
// Thread: a Reader or Writer is used by one thread at a time; nothing here is shared.
// The reader never reads out of bounds, never recurses (nesting is counted, at most 127 levels),
// and stops at the first error; the error is kept in the reader.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <expected>

namespace orvik_proto::json {

/// A reader error: its text and where reading stopped (line and column, both from 1).
struct Error {
  std::string text;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  /// "<text> at line <line> column <column>"
  std::string display() const;
  bool operator==(const Error&) const = default;
};

/// The type of a JSON value, as told by its first character.
enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

/// A JSON number as read: an integer literal that fits 64 bits keeps its exact value
/// (Unsigned when non-negative, Signed when negative, "-0" included); every other number is a Float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  /// The value as a double (integers converted; "-0" keeps its sign).
  double as_double() const noexcept {
    if (kind == Kind::Float) return f;
    if (kind == Kind::Signed) return i == 0 ? -0.0 : static_cast<double>(i);
    return static_cast<double>(u);
  }
};

/// Nesting limit: an array or object at this level (the outermost value is level 1) is refused.
inline constexpr int kMaxNesting = 128;

/// Pull reader over one JSON text. Every operation returns false once an error is recorded;
/// the first error sticks and later calls do nothing.
///   Reader r(text);
///   if (!r.begin_object()) ...;
///   std::string_view key; bool more;
///   while (r.next_member(more, key) && more) { ...read or r.skip_value()... }
///   if (!r.ok() || !r.finish()) report(r.error());
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;

  bool ok() const noexcept { return !failed_; }
  /// The recorded error with its position (meaningful once ok() is false).
  Error error() const;
  /// Byte offset at which the error was recorded.
  std::size_t error_offset() const noexcept { return err_off_; }

  /// Skips blanks and tells the type of the next value.
  /// Errors: "EOF while parsing a value", "expected value".
  [[nodiscard]] bool peek(Type& type) {
    if (failed_) return false;
    skip_blanks();
    if (p_ != end_) {
      const std::uint8_t t = kTypeOf[static_cast<unsigned char>(*p_)];
      if (t != kNoValue) {
        type = static_cast<Type>(t);
        return true;
      }
    }
    fail_peek();
    return false;
  }
  /// True when the next value is the literal null (consumed); false otherwise (nothing consumed,
  /// or an error: a misspelt literal).
  [[nodiscard]] bool try_null() {
    Type t;
    if (!peek(t) || t != Type::Null) return false;
    return parse_ident("ull", 3);
  }
  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& value);
  [[nodiscard]] bool read_number(Number& value) {
    Type t;
    if (!peek(t)) return false;
    if (t != Type::Number) return fail_invalid_type("a number");
    return parse_number(value);
  }
  /// Reads the next value if it is a number (`found` true); anything else is left unread
  /// (`found` false). False only on an error.
  [[nodiscard]] bool try_number(Number& value, bool& found) {
    Type t;
    if (!peek(t)) return false;
    found = t == Type::Number;
    return !found || parse_number(value);
  }
  /// The string's unescaped bytes; the view stays valid until the next read.
  [[nodiscard]] bool read_string(std::string_view& value) {
    Type t;
    if (!peek(t)) return false;
    if (t != Type::String) return fail_invalid_type("a string");
    return parse_string(value);
  }

  /// Consumes "{" (counting one nesting level).
  [[nodiscard]] bool begin_object();
  /// Moves to the next member: `more` false at "}" (consumed), else `key` and the ":" are read and
  /// the member's value is due. The key view stays valid until the next read.
  [[nodiscard]] bool next_member(bool& more, std::string_view& key);
  /// next_member() in two steps, for readers that judge a key before its value: `more` false at
  /// "}" (consumed), else `key` is read and colon() is due.
  [[nodiscard]] bool next_key(bool& more, std::string_view& key);
  /// The ":" after a key. Errors: "EOF while parsing an object", "expected `:`".
  [[nodiscard]] bool colon() {
    if (!failed_ && p_ != end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return colon_after_blanks();
  }
  /// Records an error about the key next_key() has just read, at the key's position. Returns false.
  bool fail_at_key(std::string text);
  /// Consumes "[" (counting one nesting level).
  [[nodiscard]] bool begin_array();
  /// Moves to the next element: `more` false at "]" (consumed), else an element is due.
  [[nodiscard]] bool next_element(bool& more);

  /// Reads and discards one value, checking that it is well-formed.
  [[nodiscard]] bool skip_value() { return skip(false); }
  /// Discards one value that is not read at all (the value of an unknown member), as an ignoring reader
  /// does: its numbers are checked for their form only, so that a number cut off by the end of the text is
  /// "invalid number" (not "EOF while parsing a value") and no range is checked.
  [[nodiscard]] bool ignore_value() { return skip(true); }
  /// Reads one value and returns its text as given (blanks around it excluded).
  [[nodiscard]] bool raw_value(std::string_view& raw);
  /// Checks that only blanks remain. Error: "trailing characters".
  [[nodiscard]] bool finish();

  /// Records an error at the current position (the end of what was read). Returns false.
  bool fail(std::string text);
  /// Records an error at a given byte offset. Returns false.
  bool fail_at(std::size_t offset, std::string text);
  /// Current byte offset (after the last character read).
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  /// Byte offset of the next non-blank character (blanks are skipped).
  std::size_t value_offset() noexcept;
  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  /// Describes the next value for a type error ("integer `5`", "string \"x\"", "sequence", "map"...):
  /// scalars are read (consumed), arrays and objects are not.
  [[nodiscard]] bool describe_next(std::string& description);
  /// Records "invalid type: <description of the next value>, expected <expected>". Returns false.
  bool fail_invalid_type(std::string_view expected);

 private:
  // Type of the value a character starts, or kNoValue.
  static constexpr std::uint8_t kNoValue = 0xFF;
  static const std::array<std::uint8_t, 256> kTypeOf;

  [[gnu::cold]] void fail_peek();
  bool fail_syntax(const char* at, const char* text);
  bool parse_string(std::string_view& out);
  [[gnu::noinline]] bool parse_string_rest(const char* start, const char* q, std::string_view& out);
  bool parse_number(Number& out);
  bool ignore_number();
  bool skip(bool ignore);
  bool parse_ident(const char* rest, std::size_t n);
  bool colon_after_blanks();
  bool enter();
  void skip_blanks() noexcept {
    // Compact text has no blanks: one test in the common case.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r'))
      ++p_;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kMaxNesting;
  // One bit per open container (bit = nesting level): set while no element has been read.
  std::uint64_t first_[2] = {0, 0};
  std::uint64_t is_object_[2] = {0, 0};
  std::string scratch_;
  bool failed_ = false;
  std::size_t err_off_ = 0;
  std::string err_text_;
};

/// Output style: compact (no blanks or line breaks) or indented by two blanks per level.
enum class Style : std::uint8_t { Compact, Indented };

/// Appends JSON to a string. The caller keeps the structure well-formed (keys inside objects,
/// balanced begin/end); the writer places commas, colons, line breaks and indentation.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  /// A member key; the member's value follows.
  void key(std::string_view k);
  /// A key that is already a quoted, escaped JSON string ("\"name\"").
  void quoted_key(std::string_view quoted);

  void null() { before_value(); out_.append("null", 4); }
  void boolean(bool v) { before_value(); v ? out_.append("true", 4) : out_.append("false", 5); }
  /// Shortest round-trip form; integral values keep ".0"; non-finite values are written as null.
  void number(double v);
  /// As number(double) on the shortest digits of the single-precision value.
  void number_f32(float v);
  void number(std::int64_t v);
  void number(std::uint64_t v);
  void string(std::string_view s) { before_value(); append_string(out_, s); }
  /// A value that is already JSON text.
  void raw(std::string_view json);

  std::string& out() noexcept { return out_; }
  Style style() const noexcept { return style_; }
  /// Writes what goes before a value (comma, line break, indentation) and returns the output, to
  /// which the caller then appends one complete value, laid out in style() for depth().
  std::string& begin_value();
  /// Open arrays and objects.
  int depth() const noexcept { return depth_; }

  static void append_double(std::string& out, double v);
  static void append_float(std::string& out, float v);
  static void append_string(std::string& out, std::string_view s);

 private:
  void open(char c);
  void close(char c);
  void before_value();
  // Most bytes that put_separator may write.
  std::size_t separator_room() const noexcept;
  // Writes what goes before a value (comma, line break and indentation) at `p`; returns the new end.
  char* put_separator(char* p) noexcept;

  std::string& out_;
  Style style_;
  // One bit per open container (bit = nesting level): set once it holds an element or member.
  static constexpr int kMaxDepth = 256;
  std::uint64_t has_items_[kMaxDepth / 64] = {};
  int depth_ = 0;
  bool after_key_ = false;
};

/// A JSON value tree, for documents without a message type (envelopes, ad-hoc files).
/// Object members keep their order; a repeated key keeps both members.
class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v; v.type_ = Type::Bool; v.bool_ = b; return v; }
  static Value number(Number n) { Value v; v.type_ = Type::Number; v.number_ = n; return v; }
  static Value string(std::string s) { Value v; v.type_ = Type::String; v.string_ = std::move(s); return v; }
  static Value array(Array a = {}) { Value v; v.type_ = Type::Array; v.array_ = std::move(a); return v; }
  static Value object(Object o = {}) { Value v; v.type_ = Type::Object; v.object_ = std::move(o); return v; }

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool as_bool() const noexcept { return bool_; }
  const Number& as_number() const noexcept { return number_; }
  const std::string& as_string() const noexcept { return string_; }
  const Array& as_array() const noexcept { return array_; }
  Array& as_array() noexcept { return array_; }
  const Object& as_object() const noexcept { return object_; }
  Object& as_object() noexcept { return object_; }
  /// The first member with this key, or nullptr (also when this is not an object).
  const Value* find(std::string_view key) const noexcept;

  /// Reads one value at the reader's position.
  [[nodiscard]] static bool read(Reader& r, Value& out);
  void write(Writer& w) const;

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  Number number_{};
  std::string string_;
  Array array_;
  Object object_;
};

/// Parses a whole text into a value tree.
std::expected<Value, Error> parse(std::string_view text);
/// Writes a value tree.
std::string to_string(const Value& v, Style style = Style::Compact);

}  // namespace orvik_proto::json
