// Value tree over the pull reader; recursion is bounded by the reader's nesting limit.
#include "proto/json.hpp"

namespace orvik_proto::json {

// A linear search in stored order. With duplicate keys, which read keeps, the first one wins; a
// value that is not an object gives nullptr, as a missing key does.
const Value* Value::find(std::string_view key) const noexcept {
  if (type_ != Type::Object) return nullptr;
  for (const auto& [k, v] : object_)
    if (k == key) return &v;
  return nullptr;
}

bool Value::read(Reader& r, Value& out) {
  Type t;
  if (!r.peek(t)) return false;
  // Resets whatever the caller passed in, so old elements or members cannot mix with the new ones.
  out = Value();
  switch (t) {
    case Type::Null:
      return r.read_null();
    case Type::Bool:
      out.type_ = Type::Bool;
      return r.read_bool(out.bool_);
    case Type::Number:
      out.type_ = Type::Number;
      return r.read_number(out.number_);
    case Type::String: {
      std::string_view s;
      if (!r.read_string(s)) return false;
      out.type_ = Type::String;
      // Copies the text, so the tree owns it and does not depend on the reader's view.
      out.string_.assign(s);
      return true;
    }
    case Type::Array: {
      out.type_ = Type::Array;
      if (!r.begin_array()) return false;
      bool more;
      while (r.next_element(more) && more) {
        // The element is added first and filled in place. The recursion grows only the child's own
        // containers, so the reference stays valid.
        out.array_.emplace_back();
        if (!read(r, out.array_.back())) return false;
      }
      // The loop ends both at the closing bracket and on an error; ok() tells them apart.
      return r.ok();
    }
    case Type::Object: {
      out.type_ = Type::Object;
      if (!r.begin_object()) return false;
      bool more;
      std::string_view key;
      while (r.next_member(more, key) && more) {
        out.object_.emplace_back(std::string(key), Value());
        if (!read(r, out.object_.back().second)) return false;
      }
      return r.ok();
    }
  }
  return false;
}

void Value::write(Writer& w) const {
  switch (type_) {
    case Type::Null: w.null(); break;
    case Type::Bool: w.boolean(bool_); break;
    case Type::Number:
      // Each kind goes to its own overload, so integers are not passed through a double and keep
      // their digits.
      switch (number_.kind) {
        case Number::Kind::Unsigned: w.number(number_.u); break;
        case Number::Kind::Signed: w.number(number_.i); break;
        case Number::Kind::Float: w.number(number_.f); break;
      }
      break;
    case Type::String: w.string(string_); break;
    case Type::Array:
      w.begin_array();
      for (const auto& v : array_) v.write(w);
      w.end_array();
      break;
    case Type::Object:
      w.begin_object();
      for (const auto& [k, v] : object_) {
        w.key(k);
        v.write(w);
      }
      w.end_object();
      break;
  }
}

std::expected<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  // finish() must succeed too; otherwise the tree built so far is dropped and the reader's error
  // is returned.
  if (!Value::read(r, v) || !r.finish()) return std::unexpected(r.error());
  return v;
}

std::string to_string(const Value& v, Style style) {
  std::string out;
  Writer w(out, style);
  v.write(w);
  return out;
}

}  // namespace orvik_proto::json
