#include "lua_runtime/parser.hpp"

#include <re2/re2.h>

#include <lua.hpp>

#include <charconv>
#include <cstdint>
#include <utility>

#ifdef ORVIK_FUZZ
namespace {
template <class... A>
void warn(A&&...) {}
std::string lossy(std::string_view s) { return std::string(s); }
bool valid(std::string_view) { return true; }
}  // namespace
#else
#include "util/log.hpp"
#include "util/utf8.hpp"
namespace {
template <class... A>
void warn(fmt::format_string<A...> f, A&&... args) {
  util::log::warn("lua::parser", f, std::forward<A>(args)...);
}
std::string lossy(std::string_view s) { return util::utf8::lossy(s); }
bool valid(std::string_view s) { return util::utf8::valid(s); }
}  // namespace
#endif

namespace lua::parser {

namespace {

const RE2& frame() {
  static const RE2 re(R"(program_begin\s*\(\s*(-?\d+)\s*[,]?\s*(-?\d+)?\s*\)\s*?\r?\n?([\s\S]*?)program_end)");
  return re;
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  std::int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

constexpr std::string_view kBegin = "program_begin";
constexpr std::string_view kEnd = "program_end";

// Whether `word` occurs in `buf` at or after `from` (an occurrence may start up to word.size() - 1 bytes before
// `from`: the bytes appended after `from` may complete it). Markers are ASCII, so the raw bytes show every one
// that the decoded text holds.
bool arrived(std::string_view buf, std::size_t from, std::string_view word) {
  const std::size_t start = from >= word.size() - 1 ? from - (word.size() - 1) : 0;
  return buf.find(word, start) != std::string_view::npos;
}

}  // namespace

LuaPreParser::LuaPreParser() { buf_.reserve(kInitialCapacity); }

void LuaPreParser::clear() noexcept {
  buf_.clear();
  // A large program leaves no large buffer behind it: a connection keeps memory only for what it has pending.
  if (buf_.capacity() > kKeptCapacity) {
    std::string().swap(buf_);
    try {
      buf_.reserve(kInitialCapacity);
    } catch (...) {  // an empty buffer grows on the next receive
    }
  }
  begin_seen_ = false;
  end_arrived_ = false;
}

void LuaPreParser::receive(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kMaxBuffer) {
    warn("lua program buffer over {} bytes: dropped", kMaxBuffer);
    clear();
    if (bytes.size() > kMaxBuffer) return;
  }
  const std::size_t from = buf_.size();
  buf_.append(bytes);
  if (!begin_seen_) begin_seen_ = arrived(buf_, from, kBegin);
  // A frame can only have completed with an end marker that is new: a match that ends at an older one lies
  // wholly in text the pattern already went through (or in text before the first `program_begin`).
  if (!end_arrived_) end_arrived_ = arrived(buf_, from, kEnd);
}

std::size_t LuaPreParser::check_size() const noexcept {
  if (begin_seen_ && !end_arrived_) return 0;
  return buf_.size();
}

ChunkState LuaPreParser::chunk_state(std::string_view text) {
  lua_State* L = luaL_newstate();
  if (L == nullptr) return ChunkState::Invalid;
  ChunkState out = ChunkState::Complete;
  if (luaL_loadbufferx(L, text.data(), text.size(), "=chunk", "t") != LUA_OK) {
    std::size_t len = 0;
    const char* m = lua_tolstring(L, -1, &len);
    const std::string_view msg = m != nullptr ? std::string_view(m, len) : std::string_view();
    if (ends_with(msg, "<eof>") || ends_with(msg, "'<eof>'")) {
      warn("lua incomplete_input");
      out = ChunkState::Incomplete;
    } else {
      out = ChunkState::Invalid;
    }
  }
  lua_close(L);
  return out;
}

std::optional<lua::task::LuaTask> LuaPreParser::parser() {
  if (buf_.empty()) return std::nullopt;
  if (begin_seen_) {
    // No frame can be complete before its end marker has arrived.
    if (!end_arrived_) return std::nullopt;
    end_arrived_ = false;
    // Text that is valid UTF-8 (nearly all of it) is looked at in place, not copied.
    std::string replaced;
    if (!valid(buf_)) replaced = lossy(buf_);
    const std::string_view text = replaced.empty() ? std::string_view(buf_) : std::string_view(replaced);
    std::string_view id, count, code;
    const RE2& re = frame();
    re2::StringPiece groups[4];
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, groups, 4))
      return std::nullopt;
    id = std::string_view(groups[1].data(), groups[1].size());
    if (groups[2].data() != nullptr) count = std::string_view(groups[2].data(), groups[2].size());
    code = std::string_view(groups[3].data(), groups[3].size());
    auto pid = parse_i32(id);
    if (!pid) warn("program id err: {}", id);
    auto pcount = parse_i32(count);
    if (!pcount) warn("program num err: {}", count);
    lua::task::LuaTask t;
    t.id = pid && *pid > 0 ? static_cast<std::uint32_t>(*pid) : 0;
    t.loop_to = pcount ? (*pcount >= 0 ? static_cast<std::uint32_t>(*pcount) : 1) : 1;
    t.code = std::string(code);
    clear();
    return t;
  }
  std::string replaced;
  if (!valid(buf_)) replaced = lossy(buf_);
  switch (chunk_state(replaced.empty() ? std::string_view(buf_) : std::string_view(replaced))) {
    case ChunkState::Complete: {
      lua::task::LuaTask t;
      t.loop_to = 1;
      // The buffer itself becomes the program's text (or its replaced form): no copy of a large program.
      t.code = replaced.empty() ? std::exchange(buf_, std::string()) : std::move(replaced);
      clear();
      return t;
    }
    case ChunkState::Incomplete: return std::nullopt;
    case ChunkState::Invalid: clear(); return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace lua::parser
