// The listeners' per-call records: one Debug line per call with its path, status code and duration, whatever
// way the call ends (a reply, a failing operation, an unknown path, a client reset).
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvik_grpc/server.hpp"
#include "raw_h2.hpp"
#include "free_port.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"
#include "util/atomic_log.hpp"
#include "util/log.hpp"

namespace {

namespace asio = boost::asio;
namespace g = orvik_grpc;
using tcp = asio::ip::tcp;
using google::protobuf::Empty;
namespace raw = orvik_grpc::testing::h2;

/// The ends of the lines of `text` that start with `start`.
std::vector<std::string> tails(const std::string& text, std::string_view start) {
  // Offsets into text cut out one line per pass; a last line without a newline still counts,
  // because the missing newline's npos is clamped to the text's size, and stepping past it then
  // ends the loop.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with(start)) out.emplace_back(line.substr(start.size()));
    at = end + 1;
  }
  return out;
}

/// "<digits>.<3 digits> ms"
bool is_duration(std::string_view s) {
  // For "12.345 ms" the dot is at 2, the text from 6 on must be " ms", and "12" and "345" must be
  // digits. "1.25 ms" fails, since "ms" without its space stands at that place.
  const std::size_t dot = s.find('.');
  if (dot == 0 || dot == std::string_view::npos || s.substr(dot + 4) != " ms") return false;
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1, 3));
}

// ---- a service of three methods ------------------------------------------------------------------------

std::shared_ptr<g::Service> echo_service() {
  // The default instance is static, so the method records can keep plain pointers to it for as
  // long as the service lives.
  const Empty* e = &Empty::default_instance();
  auto svc = std::make_shared<g::Service>(
      "test.Echo", std::vector<g::MethodRecord>{{"Ping", g::Kind::Unary, e, e, "ping", {}},
                                                {"Refuse", g::Kind::Unary, e, e, "refuse", {}},
                                                {"Hang", g::Kind::Unary, e, e, "hang", {}}});
  svc->bind("Ping", [](g::Call&) -> asio::awaitable<g::Outcome> { co_return g::Outcome::of(std::make_unique<Empty>()); });
  svc->bind("Refuse", [](g::Call&) -> asio::awaitable<g::Outcome> {
    co_return g::Outcome::fail({10, "Cmd(Ignored)"});
  });
  svc->bind("Hang", [](g::Call&) -> asio::awaitable<g::Outcome> {
    // Until the call is cancelled (the client's reset).
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
    boost::system::error_code ec;
    // A cancelled wait puts its error in ec instead of throwing, so the handler still goes on to
    // return 13. The last check of the test looks for that status in the log.
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return g::Outcome::fail({13, "not reset"});
  });
  return svc;
}

TEST(CallLog, EveryCallLeavesOneDebugRecord) {
  // CTest runs each case of this suite in a process of its own; a logger installed earlier at Info cannot be raised.
  atomic_log::init(static_cast<std::uint8_t>(util::log::Level::Debug));
  if (!util::log::enabled(util::log::Level::Debug, "grpc")) {
    GTEST_SKIP() << "the logger of this process was installed below Debug; run this test on its own";
  }
  test_support::TempRoot root;
  // Declared after root, so it is destroyed first, while the directory of its file is still there.
  test_support::LogCapture log(root.path() / "log");

  asio::io_context io{1};
  const std::uint16_t port = orvik_grpc::testing::serve_on_free_port(
      [&](std::uint16_t p) { return g::serve(io, p, echo_service()).has_value(); });
  ASSERT_NE(port, 0);
  // The server runs on this thread alone; the client side uses blocking calls, so client_io is
  // never run.
  std::jthread runner([&] { io.run(); });

  asio::io_context client_io;
  tcp::socket s(client_io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::string out(raw::kPreface);
  raw::put_frame(out, raw::kSettings, 0, 0, "");
  // Client streams take odd, rising ids in HTTP/2. All four requests go out in one write on one
  // connection, so the calls are open together.
  out += raw::request(1, "/test.Echo/Ping", true);
  out += raw::request(3, "/test.Echo/Refuse", true);
  // Method names are case sensitive: "ping" matches no method, though Ping's own record carries
  // that word, and the call ends with 12, unimplemented.
  out += raw::request(5, "/test.Echo/ping", true);
  out += raw::request(7, "/test.Echo/Hang", true);
  asio::write(s, asio::buffer(out));

  // Each prefix runs up to the duration, so what tails returns is the duration alone. The call
  // that stays open comes last, to let the first three be awaited without it.
  const char* const records[] = {
      "DEBUG grpc - /test.Echo/Ping status 0 in ",
      "DEBUG grpc - /test.Echo/Refuse status 10 in ",
      "DEBUG grpc - /test.Echo/ping status 12 in ",
      "DEBUG grpc - /test.Echo/Hang status 1 (reset) in ",
  };
  // Waiting for the finished calls first shows that the server has handled requests before the
  // absence of a Hang record is checked.
  for (const char* r : std::span(records).first(3)) ASSERT_TRUE(log.wait_for(r)) << r << "\n" << log.text();
  EXPECT_FALSE(log.wait_for("/test.Echo/Hang", std::chrono::milliseconds(200))) << "no record before the end";

  std::string cancel;
  // The payload of RST_STREAM is a four-byte error code; the frame names stream 7, the Hang call.
  raw::put_u32(cancel, 8);  // CANCEL
  std::string rst;
  raw::put_frame(rst, raw::kRstStream, 0, 7, cancel);
  asio::write(s, asio::buffer(rst));
  ASSERT_TRUE(log.wait_for(records[3])) << log.text();

  // Stopping makes run return, and the join ends the server's work, so the text read next gains no
  // more records from it.
  io.stop();
  runner.join();
  const std::string text = log.text();
  for (const char* r : records) {
    const auto found = tails(text, r);
    // Exactly one match: a call recorded twice fails here as well as a missing one.
    ASSERT_EQ(found.size(), 1u) << r << "\n" << text;
    EXPECT_TRUE(is_duration(found[0])) << found[0];
  }
  // Needs its own search, as the prefix "status 1 (reset)" would not match a second record with
  // status 13.
  EXPECT_EQ(text.find("/test.Echo/Hang status 13"), std::string::npos) << "the reset call has one record";
}

}  // namespace
