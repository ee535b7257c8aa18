/*
 * Renders a protobuf message as text shaped like Name { field: value }, walking the schema's field
 * tables. append_message writes the name and the list of fields, append_field decides how
 * presence, lists and maps look, and append_value prints one value, going back to append_message
 * for nested messages. All output is appended to the caller's string, and the options travel down
 * unchanged, so a hex request also reaches nested integers.
 */
#include "proto/debug.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "json_text.hpp"
#include "schema.hpp"

namespace orvik_proto::debug {

namespace gpb = google::protobuf;
using schema::FieldInfo;
using schema::Kind;
using schema::MessageInfo;

namespace {

// Shortest digits laid out plain for 1e-4 <= |v| < 1e16 (fraction kept), else d.ddde<exp>.
template <class F>
void append_shortest(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Zero has its own branch because it has no leading digit to scale by; signbit is needed since
  // -0.0 < 0 is false.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The sign goes out here, so the digits below must come back without one.
  if (std::signbit(v)) out.push_back('-');
  char buf[24];
  int point;
  const int len = json::text::shortest_digits(v, buf, point);
  const std::string digits(buf, static_cast<std::size_t>(len));
  // point counts the digits before the decimal point, so exp is the power of ten of the first
  // digit: 1.25 has point 1 and exp 0.
  const int exp = point - 1;
  const int n = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    const int kk = exp + 1;
    // All digits lie before the point: "12" with kk 4 becomes 1200.0.
    if (kk >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(kk - n), '0');
      out += ".0";
    } else if (kk > 0) {
      // The point falls inside the digits: "1234" with kk 2 becomes 12.34.
      out.append(digits, 0, static_cast<std::size_t>(kk));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(kk));
    } else {
      // The value is below one: "5" with kk -2 becomes 0.005.
      out += "0.";
      out.append(static_cast<std::size_t>(-kk), '0');
      out += digits;
    }
    return;
  }
  // Scientific form: "125" with exp 20 becomes 1.25e20, while a single digit gets no fraction, as
  // in 1e20.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  fmt::format_to(std::back_inserter(out), "e{}", exp);
}

template <class I>
void append_int(std::string& out, I v, const Options& o) {
  // Hex goes through the unsigned type of the same width, so a 32-bit -1 prints as ffffffff and
  // not as -1. No 0x prefix is written.
  if (o.hex)
    fmt::format_to(std::back_inserter(out), "{:x}", static_cast<std::make_unsigned_t<I>>(v));
  else
    fmt::format_to(std::back_inserter(out), "{}", v);
}

void append_message(std::string& out, const gpb::Message& m, const MessageInfo& mi, const Options& o);

// A number the enumeration doesn't list is printed as an integer, in hex if asked, so unknown
// values stay visible.
void append_enum(std::string& out, const schema::EnumInfo& e, int v, const Options& o) {
  const int idx = e.find_number(v);
  if (idx >= 0)
    out += e.debug_names[static_cast<std::size_t>(idx)];
  else
    append_int(out, v, o);
}

// A negative index selects the singular getter; zero or more selects that element of a repeated
// field.
void append_value(std::string& out, const gpb::Message& m, const FieldInfo& f, int index, const Options& o) {
  const gpb::Reflection* r = schema::reflection(m, f);
  const bool rep = index >= 0;
  switch (f.kind) {
    case Kind::Double: append_shortest(out, rep ? r->GetRepeatedDouble(m, f.fd, index) : r->GetDouble(m, f.fd)); break;
    case Kind::Float: append_shortest(out, rep ? r->GetRepeatedFloat(m, f.fd, index) : r->GetFloat(m, f.fd)); break;
    case Kind::Int32: append_int(out, rep ? r->GetRepeatedInt32(m, f.fd, index) : r->GetInt32(m, f.fd), o); break;
    case Kind::Int64: append_int(out, rep ? r->GetRepeatedInt64(m, f.fd, index) : r->GetInt64(m, f.fd), o); break;
    case Kind::Uint32: append_int(out, rep ? r->GetRepeatedUInt32(m, f.fd, index) : r->GetUInt32(m, f.fd), o); break;
    case Kind::Uint64: append_int(out, rep ? r->GetRepeatedUInt64(m, f.fd, index) : r->GetUInt64(m, f.fd), o); break;
    case Kind::Bool: out += (rep ? r->GetRepeatedBool(m, f.fd, index) : r->GetBool(m, f.fd)) ? "true" : "false"; break;
    case Kind::String: {
      // Reflection may return a reference to scratch, so scratch has to outlive the use of the
      // text.
      std::string scratch;
      append_quoted(out, rep ? r->GetRepeatedStringReference(m, f.fd, index, &scratch) : r->GetStringReference(m, f.fd, &scratch));
      break;
    }
    case Kind::Bytes: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f.fd, index, &scratch) : r->GetStringReference(m, f.fd, &scratch);
      out.push_back('[');
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += ", ";
        // The cast through unsigned char keeps bytes from 0x80 up positive, and the wider type
        // makes them print as numbers.
        append_int(out, static_cast<unsigned>(static_cast<unsigned char>(s[i])), o);
      }
      out.push_back(']');
      break;
    }
    case Kind::Enum: append_enum(out, *f.enumeration, rep ? r->GetRepeatedEnumValue(m, f.fd, index) : r->GetEnumValue(m, f.fd), o); break;
    case Kind::Message:
    case Kind::Timestamp:
      append_message(out, rep ? r->GetRepeatedMessage(m, f.fd, index) : r->GetMessage(m, f.fd), *f.message, o);
      break;
    // append_field writes maps whole, entry by entry.
    case Kind::Map: break;
  }
}

void append_field(std::string& out, const gpb::Message& m, const FieldInfo& f, const Options& o) {
  const gpb::Reflection* r = schema::reflection(m, f);
  if (f.kind == Kind::Map) {
    out.push_back('{');
    const int n = r->FieldSize(m, f.fd);
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      const gpb::Message& entry = r->GetRepeatedMessage(m, f.fd, i);
      // A map entry is itself a message with one key and one value field, hence the singular index
      // -1. Values appear bare, without Some(...).
      append_value(out, entry, *f.map_key, -1, o);
      out += ": ";
      append_value(out, entry, *f.map_value, -1, o);
    }
    out.push_back('}');
    return;
  }
  if (f.repeated) {
    out.push_back('[');
    const int n = r->FieldSize(m, f.fd);
    for (int i = 0; i < n; ++i) {
      if (i) out += ", ";
      append_value(out, m, f, i, o);
    }
    out.push_back(']');
    return;
  }
  if (f.kind == Kind::Message || f.kind == Kind::Timestamp || f.optional_scalar) {
    // Only fields taking this branch show absence as None; other singular fields fall through and
    // print their current value, default included.
    if (!r->HasField(m, f.fd)) {
      out += "None";
      return;
    }
    out += "Some(";
    append_value(out, m, f, -1, o);
    out.push_back(')');
    return;
  }
  append_value(out, m, f, -1, o);
}

void append_message(std::string& out, const gpb::Message& m, const MessageInfo& mi, const Options& o) {
  out += mi.name;
  // A type without fields prints as its bare name, with no braces.
  if (mi.fields.empty()) return;
  out += " { ";
  bool first = true;
  for (const FieldInfo& f : mi.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    append_field(out, m, f, o);
  }
  out += " }";
}

}  // namespace

void append(std::string& out, const gpb::Message& m, Options options) {
  append_message(out, m, schema::message_info(m.GetDescriptor()), options);
}

std::string to_string(const gpb::Message& m, Options options) {
  std::string out;
  append(out, m, options);
  return out;
}

std::string enum_name(const gpb::EnumDescriptor& e, int number, Options options) {
  std::string out;
  append_enum(out, schema::enum_info(&e), number, options);
  return out;
}

void append_double(std::string& out, double v) { append_shortest(out, v); }

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}


}  // namespace orvik_proto::debug
