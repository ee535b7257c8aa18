// Multipart bodies: the boundary of a content type and the parts of a body.
#include <string>
#include <utility>
#include <vector>

#include "daemon/web_server.hpp"
#include "web/web.hpp"

namespace web {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// Splits "a; b=c; d=\"e;f\"" at the semicolons outside quotes.
std::vector<std::string_view> split_params(std::string_view s) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' && (i == 0 || s[i - 1] != '\\')) quoted = !quoted;
    if (s[i] == ';' && !quoted) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  out.push_back(trim(s.substr(start)));
  return out;
}

/// A parameter value: a quoted string without its quotes or the bare token. Only \" is undone inside quotes:
/// browsers send file names unescaped, and a backslash there is a Windows path separator.
std::string param_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && v[i + 1] == '"' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

/// The value of parameter `key` of a header value's parameter list.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  const auto params = split_params(value);
  for (std::size_t i = 1; i < params.size(); ++i) {
    const auto eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim(params[i].substr(0, eq)), key)) return param_value(trim(params[i].substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto params = split_params(content_type);
  if (params.empty() || !iequals(params[0], "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), delimiter_("--" + std::move(boundary)) {}

std::expected<std::optional<Part>, std::string> MultipartReader::next() {
  if (error_) return std::unexpected(*error_);
  if (done_) return std::nullopt;
  const auto fail = [this](std::string text) -> std::expected<std::optional<Part>, std::string> {
    error_ = std::move(text);
    return std::unexpected(*error_);
  };
  if (!started_) {
    // The first delimiter may follow a preamble; it starts the body or a line.
    std::size_t at = body_.starts_with(delimiter_) ? 0 : body_.find("\r\n" + delimiter_);
    if (at == std::string_view::npos) return fail("no multipart delimiter");
    pos_ = at == 0 ? delimiter_.size() : at + 2 + delimiter_.size();
    started_ = true;
  }
  // pos_ is just behind a delimiter: "--" ends the body, CRLF (after optional blanks) starts a part.
  std::string_view rest = body_.substr(pos_);
  if (!rest.starts_with("--")) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
      rest.remove_prefix(1);
      ++pos_;
    }
  }
  if (rest.starts_with("--")) {
    done_ = true;
    return std::nullopt;
  }
  if (!rest.starts_with("\r\n")) return fail(rest.size() < 2 ? "multipart body cut off" : "malformed delimiter");
  const std::size_t headers_begin = pos_ + 2;
  const std::size_t headers_end = body_.find("\r\n\r\n", headers_begin);
  if (headers_end == std::string_view::npos) return fail("multipart part headers cut off");
  Part part;
  bool has_disposition = false;
  std::string_view headers = body_.substr(headers_begin, headers_end - headers_begin);
  while (!headers.empty()) {
    const auto eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed part header");
    if (!iequals(trim(line.substr(0, colon)), "content-disposition")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    has_disposition = true;
    part.name = header_param(value, "name").value_or("");
    part.filename = header_param(value, "filename");
  }
  if (!has_disposition) return fail("part without content disposition");
  const std::size_t content_begin = headers_end + 4;
  // The content ends at the first CRLF + delimiter that is followed by "--" or by CRLF (after optional
  // blanks); the same text followed by anything else is content.
  const std::string close = "\r\n" + delimiter_;
  std::size_t end = content_begin;
  for (;; ++end) {
    end = body_.find(close, end);
    if (end == std::string_view::npos) return fail("multipart part cut off");
    std::string_view after = body_.substr(end + close.size());
    if (after.starts_with("--")) break;
    while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
    if (after.starts_with("\r\n")) break;
    if (after.size() < 2) return fail("multipart part cut off");
  }
  part.content = body_.substr(content_begin, end - content_begin);
  pos_ = end + 2 + delimiter_.size();
  return part;
}

}  // namespace web
