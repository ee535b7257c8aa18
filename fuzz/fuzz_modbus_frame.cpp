// The Modbus TCP framing on arbitrary byte streams, fed the way a connection reads them: the input's first byte
// picks how the rest is cut into reads (1 to 256 bytes each) into a buffer of one frame; after every read whole
// frames are decoded and consumed. Checks: no crash, a decoded frame never claims more bytes than arrived nor more
// than one frame, an incomplete frame always leaves room in the buffer, and the reply of a served read fits a
// frame.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orvik_modbus_server/frame.hpp"

namespace {
namespace frame = orvik_modbus_server::frame;

void check(bool ok) {
  if (!ok) std::abort();
}

void reply_to(const frame::Decoded& d) {
  std::vector<std::uint8_t> out;
  if (auto* r = std::get_if<frame::req::ReadCoils>(&d.request); r && r->count <= frame::kMaxReadBits)
    check(frame::encode_reply(d.header, frame::rsp::ReadCoils{std::vector<bool>(r->count)}, out));
  if (auto* r = std::get_if<frame::req::ReadHoldingRegisters>(&d.request); r && r->count <= frame::kMaxReadRegisters)
    check(frame::encode_reply(d.header, frame::rsp::ReadHoldingRegisters{std::vector<std::uint16_t>(r->count)}, out));
  check(out.size() <= frame::kMaxFrameBytes);
  (void)frame::debug(d.request);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::array<std::uint8_t, frame::kMaxFrameBytes> buf{};
  std::size_t have = 0;
  while (!rest.empty()) {
    const std::size_t n = std::min({rest.size(), step, buf.size() - have});
    check(n > 0);
    std::copy_n(rest.begin(), n, buf.begin() + static_cast<std::ptrdiff_t>(have));
    have += n;
    rest = rest.subspan(n);
    for (;;) {
      auto d = frame::decode_request(std::span<const std::uint8_t>(buf.data(), have));
      if (!d) return 0;  // the connection is closed
      if (!d->has_value()) {
        check(have < buf.size());
        break;
      }
      check((*d)->size <= have && (*d)->size >= 8);
      reply_to(**d);
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>((*d)->size), buf.begin() + static_cast<std::ptrdiff_t>(have),
                buf.begin());
      have -= (*d)->size;
    }
  }
  return 0;
}
