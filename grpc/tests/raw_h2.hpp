#pragma once
// A bare HTTP/2 client for transport tests: builds the few frames they send, by hand, so that a test controls
// exactly what reaches the server and when (resets, windows, reading late).
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik_grpc::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kWindowUpdate = 8;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline void put_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                      std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_u32(out, stream);
  out.append(payload);
}

/// HPACK literal without indexing, new name, no Huffman (every string here is shorter than 127 bytes).
inline void put_header(std::string& block, std::string_view name, std::string_view value) {
  block.push_back('\0');
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
}

/// The header block of a gRPC call to `path`, and with `with_message` one empty message that ends the request.
inline std::string request(std::uint32_t stream, std::string_view path, bool with_message) {
  std::string block;
  put_header(block, ":method", "POST");
  put_header(block, ":scheme", "http");
  put_header(block, ":path", path);
  put_header(block, ":authority", "localhost");
  put_header(block, "content-type", "application/grpc");
  put_header(block, "te", "trailers");
  std::string out;
  put_frame(out, kHeaders, kEndHeaders, stream, block);
  if (with_message) put_frame(out, kData, kEndStream, stream, std::string_view("\0\0\0\0\0", 5));
  return out;
}

}  // namespace orvik_grpc::testing::h2
