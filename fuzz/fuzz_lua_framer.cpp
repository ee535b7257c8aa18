// The Lua program framer on arbitrary byte streams: the input's first byte picks how the rest is cut into reads
// (1 to 256 bytes each); after every read the framer is asked for a program, as the program servers do.
// Checks: no crash, the buffer never passes its cap, a framed program's text never holds its end marker.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string_view>

#include "lua_runtime/parser.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  lua::parser::LuaPreParser p;
  while (!rest.empty()) {
    const std::size_t n = rest.size() < step ? rest.size() : step;
    p.receive(rest.substr(0, n));
    rest.remove_prefix(n);
    check(p.size() <= lua::parser::LuaPreParser::kMaxBuffer);
    if (auto t = p.parser()) {
      check(t->params.empty());
      if (t->id != 0) check(t->code.find("program_end") == std::string::npos);
    }
  }
  return 0;
}
