// A reply stream much larger than the socket's buffers, to a client that opens its windows wide and then reads
// nothing for a while: the connection's writer has to wait for room and carry on, and every item arrives whole,
// in order, followed by the OK trailers.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik_grpc/server.hpp"
#include "raw_h2.hpp"
#include "free_port.hpp"

namespace {

namespace asio = boost::asio;
namespace g = orvik_grpc;
namespace raw = orvik_grpc::testing::h2;
using tcp = asio::ip::tcp;

constexpr int kItems = 256;
constexpr std::size_t kItemBytes = 64 * 1024;  // 16 MiB in all

std::shared_ptr<g::Service> flood_service() {
  auto svc = std::make_shared<g::Service>(
      "test.Flood", std::vector<g::MethodRecord>{{"Items", g::Kind::ServerStreaming,
                                                  &google::protobuf::Empty::default_instance(),
                                                  &google::protobuf::BytesValue::default_instance(), "items", {}}});
  svc->bind("Items", [](g::Call& call) -> asio::awaitable<g::Outcome> {
    for (int i = 0; i < kItems; ++i) {
      google::protobuf::BytesValue item;
      item.set_value(std::string(kItemBytes, static_cast<char>(i)));
      if (!co_await call.send(item)) co_return g::Outcome::fail({13, "send failed"});
    }
    co_return g::Outcome::fail({});
  });
  return svc;
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

Frame read_frame(tcp::socket& s) {
  unsigned char head[9];
  asio::read(s, asio::buffer(head));
  Frame f;
  const std::size_t n = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
  f.type = head[3];
  f.flags = head[4];
  f.stream = ((std::uint32_t{head[5]} & 0x7f) << 24) | (std::uint32_t{head[6]} << 16) |
             (std::uint32_t{head[7]} << 8) | head[8];
  f.payload.resize(n);
  if (n > 0) asio::read(s, asio::buffer(f.payload));
  return f;
}

TEST(SlowReader, LongReplyStreamArrivesWholeAfterTheSocketFilledUp) {
  asio::io_context io{1};
  const std::uint16_t port = orvik_grpc::testing::serve_on_free_port(
      [&](std::uint16_t p) { return g::serve(io, p, flood_service()).has_value(); });
  ASSERT_NE(port, 0);
  std::jthread runner([&] { io.run(); });

  asio::io_context client_io;
  tcp::socket s(client_io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));  // fixed: no growing to hold the whole reply
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Windows wide open (stream: the largest initial window; connection: raised to the same), so that only the
  // sockets hold the server back.
  std::string settings;
  settings.append("\0\x04", 2);  // SETTINGS_INITIAL_WINDOW_SIZE
  raw::put_u32(settings, 0x7fffffff);
  std::string increment;
  raw::put_u32(increment, 0x7fffffff - 65535);
  std::string out(raw::kPreface);
  raw::put_frame(out, raw::kSettings, 0, 0, settings);
  raw::put_frame(out, raw::kWindowUpdate, 0, 0, increment);
  out += raw::request(1, "/test.Flood/Items", true);
  asio::write(s, asio::buffer(out));

  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server fills both socket buffers meanwhile

  std::string body;
  bool trailers = false;
  while (!trailers) {
    const Frame f = read_frame(s);
    if (f.stream != 1) continue;  // SETTINGS and their acknowledgement
    if (f.type == raw::kData) body += f.payload;
    if (f.type == raw::kHeaders && (f.flags & raw::kEndStream) != 0) trailers = true;
    ASSERT_NE(f.type, raw::kRstStream);
  }
  io.stop();

  // Item i: prefix (flag 0, length), then field 1 (tag 0x0a, varint 65536 = 80 80 04) and 64 KiB of byte i.
  const std::size_t item_size = 5 + 1 + 3 + kItemBytes;
  ASSERT_EQ(body.size(), kItems * item_size);
  for (int i = 0; i < kItems; ++i) {
    const std::string_view item(body.data() + i * item_size, item_size);
    ASSERT_EQ(item.substr(0, 9), std::string_view("\0\0\x01\0\x04\x0a\x80\x80\x04", 9)) << "item " << i;
    ASSERT_EQ(item.substr(9).find_first_not_of(static_cast<char>(i)), std::string_view::npos) << "item " << i;
  }
}

}  // namespace
