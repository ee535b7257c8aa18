// The program framer and the stored form of received programs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lua_runtime/feed.hpp"
#include "lua_runtime/parser.hpp"
#include "lua_runtime/stored.hpp"
#include "task/testing/services.hpp"
#include "test_support/files.hpp"
#include "util/paths.hpp"

namespace file_parser_test {
namespace {

using lua::parser::ChunkState;
using lua::parser::LuaPreParser;
using lua::task::LuaTask;

struct Frame {
  const char* name;
  std::vector<std::string> reads;              // one parser() call after each
  std::vector<std::optional<LuaTask>> yields;  // what each call yields
};

LuaTask task(std::uint32_t id, std::uint32_t loop_to, std::string code) { return LuaTask{id, loop_to, std::move(code), {}}; }

TEST(Framer, CutsProgramsOutOfTheStream) {
  const Frame cases[] = {
      {"id and count", {"program_begin(5, 2)\nprint(1)\nprogram_end"}, {task(5, 2, "print(1)\n")}},
      {"id only", {"program_begin(5)\nprint(1)\nprogram_end"}, {task(5, 1, "print(1)\n")}},
      {"negative", {"program_begin(-4,-1)\nx=1program_end"}, {task(0, 1, "x=1")}},
      {"count zero", {"program_begin(7 0)x=1program_end"}, {task(7, 0, "x=1")}},
      {"id overflow", {"program_begin(99999999999)\nx=1program_end"}, {task(0, 1, "x=1")}},
      {"crlf", {"program_begin(1)\r\nprint(2)program_end"}, {task(1, 1, "print(2)")}},
      {"two frames", {"program_begin(1)a=1program_end program_begin(2)b=2program_end"}, {task(1, 1, "a=1")}},
      {"split", {"program_begin(3)\nprint(", "1)\nprogram_", "end"},
       {std::nullopt, std::nullopt, task(3, 1, "print(1)\n")}},
      {"incomplete plain", {"for i = 1, 3 do\n", "print(i) end"},
       {std::nullopt, task(0, 1, "for i = 1, 3 do\nprint(i) end")}},
      {"plain one by one", {"x = 1", "y = 2"}, {task(0, 1, "x = 1"), task(0, 1, "y = 2")}},
      {"invalid dropped", {"print)", "x = 1"}, {std::nullopt, task(0, 1, "x = 1")}},
      {"empty parentheses", {"program_begin()\nx=1program_end"}, {std::nullopt}},
      {"not utf-8", {"program_begin(1)\xff\xfeprogram_end"}, {task(1, 1, "\xef\xbf\xbd\xef\xbf\xbd")}},
      {"binary garbage", {std::string("\x1bLua\x54\x00\x19\x93", 8)}, {std::nullopt}},
  };
  for (const auto& c : cases) {
    LuaPreParser p;
    ASSERT_EQ(c.reads.size(), c.yields.size()) << c.name;
    for (std::size_t k = 0; k < c.reads.size(); ++k) {
      p.receive(c.reads[k]);
      EXPECT_EQ(p.parser(), c.yields[k]) << c.name << " read " << k;
    }
  }
}

TEST(Framer, ChunkStates) {
  EXPECT_EQ(LuaPreParser::chunk_state("print(1)"), ChunkState::Complete);
  EXPECT_EQ(LuaPreParser::chunk_state("print("), ChunkState::Incomplete);
  EXPECT_EQ(LuaPreParser::chunk_state("s = 'abc"), ChunkState::Incomplete);  // "unfinished string near '<eof>'"
  EXPECT_EQ(LuaPreParser::chunk_state("print)"), ChunkState::Invalid);
}

TEST(Framer, TheBufferIsCapped) {
  LuaPreParser p;
  p.receive("program_begin(1)\n");
  const std::string block(1 << 20, 'a');
  for (int k = 0; k < 17; ++k) p.receive(block);
  EXPECT_LE(p.size(), LuaPreParser::kMaxBuffer);
  EXPECT_LE(p.size(), 2u << 20);  // dropped once it passed the cap
  // The framer goes on with what comes next.
  LuaPreParser q;
  q.receive(std::string(LuaPreParser::kMaxBuffer + 1, 'x'));
  EXPECT_EQ(q.size(), 0u);
  q.receive("program_begin(2)y=1program_end");
  EXPECT_EQ(q.parser(), task(2, 1, "y=1"));
}

TEST(Framer, AFrameIsLookedForOnlyOnceItsEndHasArrived) {
  LuaPreParser p;
  p.receive("program_begin(1)\n");
  EXPECT_EQ(p.check_size(), 0u);
  p.receive(std::string(100000, ' '));
  EXPECT_EQ(p.check_size(), 0u);
  EXPECT_EQ(p.parser(), std::nullopt);
  p.receive("x = 'program_");  // the marker may arrive split across reads
  EXPECT_EQ(p.check_size(), 0u);
  p.receive("end' program_end");
  EXPECT_GT(p.check_size(), 0u);
  EXPECT_EQ(p.parser(), task(1, 1, std::string(100000, ' ') + "x = '"));
  // A header completed by a later read; an end marker before the header does not complete it.
  LuaPreParser q;
  q.receive("program_end program_begin(");
  EXPECT_EQ(q.parser(), std::nullopt);
  EXPECT_EQ(q.check_size(), 0u);
  q.receive("2)y=2program_end");
  EXPECT_EQ(q.parser(), task(2, 1, "y=2"));
  EXPECT_EQ(q.size(), 0u);
  // Plain text is checked after every read.
  q.receive("for i = 1, 3 do");
  EXPECT_EQ(q.check_size(), 15u);
}

// Feeds run by a test: programs are delivered on `io`.
struct Fed {
  Fed() : feed(lua::parser::Feed::create(io.get_executor(), [this](LuaTask t) { got.push_back(std::move(t)); })) {}
  // Runs deliveries until `n` programs have come or `limit` has passed (a minute: a program that has not come by
  // then never comes, also when a loaded machine compiles a large one slowly).
  void wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
  boost::asio::io_context io;
  std::vector<LuaTask> got;
  std::shared_ptr<lua::parser::Feed> feed;
};

TEST(Feed, FramesAtTheCutsTheReaderMarks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> reads;  // bytes, cut
    std::vector<LuaTask> yields;
  };
  const Case cases[] = {
      {"one program per cut", {{"x = 1", true}, {"y = 2", true}}, {task(0, 1, "x = 1"), task(0, 1, "y = 2")}},
      {"no check without a cut", {{"x = 1", false}, {"0", true}}, {task(0, 1, "x = 10")}},
      {"incomplete kept", {{"for i = 1, 3 do\n", true}, {"print(i) end", true}},
       {task(0, 1, "for i = 1, 3 do\nprint(i) end")}},
      {"invalid dropped", {{"print)", true}, {"x = 1", true}}, {task(0, 1, "x = 1")}},
      {"frame", {{"program_begin(4, 2)\nprint(", true}, {"1)\nprogram_end", true}}, {task(4, 2, "print(1)\n")}},
  };
  for (const auto& c : cases) {
    Fed f;
    for (const auto& [bytes, cut] : c.reads) f.feed->receive(bytes, cut);
    f.wait_for(c.yields.size());
    f.feed->close();
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f.got, c.yields) << c.name;
  }
}

// A client that keeps adding a few bytes to a large unfinished program: the whole text is compiled a few times,
// not once per read; the program is found once the client pauses after its end.
TEST(Feed, ALargeUnfinishedProgramIsNotCompiledAtEveryRead) {
  std::string body = "do\n";
  while (body.size() < (1u << 20)) body += "x = x + 1\n";
  Fed f;
  for (std::size_t at = 0; at < body.size(); at += 4096) f.feed->receive(std::string_view(body).substr(at, 4096), true);
  for (int k = 0; k < 200; ++k) {
    f.feed->receive(" \n", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  f.feed->receive("end", true);
  f.wait_for(1);
  ASSERT_EQ(f.got.size(), 1u);
  EXPECT_EQ(f.got[0].code.size(), body.size() + 403);
  EXPECT_LE(f.feed->large_checks(), 10u);
  // A program still waiting for its check when the connection ends is delivered.
  Fed g;
  for (std::size_t at = 0; at < body.size(); at += 4096) g.feed->receive(std::string_view(body).substr(at, 4096), true);
  g.feed->receive("end", true);
  g.feed->close();
  g.wait_for(1);
  EXPECT_EQ(g.got.size(), 1u);
}

// A connection with a large unfinished program pending holds its bytes once, also when they arrived while the
// framers' thread was busy (here with another connection's large check): the reader's hand-off buffer and the
// framer's tail give their memory back, and a program once taken leaves no large buffer behind. Measured as the
// capacity of the connection's buffers, which no other thread of the process changes.
TEST(Feed, PendingBytesAreHeldOnce) {
  std::string busy = "do\n";  // plain text: compiled whole at its first cut, which keeps the thread busy
  while (busy.size() < (6u << 20)) busy += "x = x + 1\n";
  std::string big = "program_begin(1)\n";  // a frame whose end never comes: never checked
  while (big.size() < (15u << 20)) big += "y = y + 2\n";
  const auto eventually = [](auto pred) {  // a minute: never, on the busiest machine
    for (int k = 0; k < 1200 && !pred(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  for (const bool lagging : {true, false}) {
    const char* const what = lagging ? "lagging" : "keeping up";
    auto owned_other = std::make_unique<Fed>();
    auto owned_f = std::make_unique<Fed>();
    Fed& other = *owned_other;
    Fed& f = *owned_f;
    if (lagging) {
      other.feed->receive(busy, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its check has begun
    }
    // As the reader hands them over: 4 KiB reads, a cut where the socket had nothing more.
    for (std::size_t at = 0; at < big.size(); at += 4096)
      f.feed->receive(std::string_view(big).substr(at, 4096), at % (256 * 1024) == 0);
    f.feed->receive("\n", true);
    if (lagging) {
      EXPECT_TRUE(eventually([&] { return other.feed->large_checks() != 0; }));
    }
    // Every byte has reached the framer: one copy, in a buffer that grows by doubling, so at most twice the
    // bytes; the emptied buffers beside it keep only their inline room (a second copy of the pending bytes
    // anywhere among them passes that by megabytes).
    ASSERT_TRUE(eventually([&] { return f.feed->held().bytes == big.size() + 1; })) << what;
    EXPECT_LT(f.feed->held().capacity, 2 * big.size() + 64 * 1024) << what;
    // The program ends: it is taken, and no large buffer stays with the connection.
    f.feed->receive("program_end", true);
    f.wait_for(1, std::chrono::minutes(1));
    ASSERT_EQ(f.got.size(), 1u);
    EXPECT_EQ(f.got[0].code.size(), big.size() - 17 + 1);
    EXPECT_EQ(f.feed->held().bytes, 0u) << what;
    EXPECT_LT(f.feed->held().capacity, std::size_t{1} << 20) << what;
    // Both feeds are gone before the next round.
    for (auto* owned : {&owned_f, &owned_other}) {
      (*owned)->feed->close();
      const std::weak_ptr<lua::parser::Feed> gone = (*owned)->feed;
      owned->reset();
      EXPECT_TRUE(eventually([&] { return gone.expired(); })) << what;
    }
  }
}

// The connection's context may end while the framers' thread still holds its feed (a program being checked
// when the server is torn down): what the feed holds of that context is dropped with it, and nothing is posted
// to it or dropped through it afterwards.
TEST(Feed, OutlivesTheContextItDeliversTo) {
  std::string busy = "do\n";  // compiled whole at its cut: the framers' thread is busy meanwhile
  while (busy.size() < (4u << 20)) busy += "x = x + 1\n";
  for (const bool with_busy_thread : {true, false}) {
    std::weak_ptr<lua::parser::Feed> gone;
    {
      auto io = std::make_unique<boost::asio::io_context>();
      {
        // The taker holds the context's executor, as a server's does.
        auto holder = std::make_shared<boost::asio::any_io_executor>(boost::asio::make_strand(*io));
        auto feed = lua::parser::Feed::create(*holder, [holder](LuaTask) {});
        if (with_busy_thread) feed->receive(busy + "end", true);
        feed->receive("y = 1", true);
        feed->close();
        gone = feed;
      }
      io.reset();  // before the framers' thread has delivered
    }
    for (int k = 0; k < 2400 && !gone.expired(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(gone.expired()) << with_busy_thread;
  }
}

TEST(StoredProgram, IsWrittenUnderItsDigest) {
  (void)task_test::services();  // the temporary data root
  struct Case {
    std::string code;
    const char* md5;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"}, {"print(1)\n", "dee5c46989f5ec092311188f4fe829c3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(lua::task::md5_hex(c.code), c.md5);
    LuaTask t{7, 3, c.code, {"p"}};
    const auto taken = lua::task::to_proto(t, true, false, "127.0.0.1");
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken->code, c.code);
    const auto& r = taken->record;
    EXPECT_EQ(r.id(), 0u);
    EXPECT_EQ(r.event_id(), 7u);
    EXPECT_EQ(r.name(), std::string(".raw.") + c.md5);
    EXPECT_EQ(r.dir(), "");
    EXPECT_EQ(r.loop_to(), 3u);
    EXPECT_EQ(r.state(), orvik::task::WAIT);
    EXPECT_EQ(r.kind(), orvik::task::LUA);
    EXPECT_TRUE(r.is_simu());
    EXPECT_FALSE(r.is_parallel());
    ASSERT_EQ(r.params_size(), 1);
    auto back = lua::task::read_program(r.dir(), r.name());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.code);
  }
}

TEST(StoredProgram, ReadProgramNamesThePathOrFallsBackToTheScene) {
  (void)task_test::services();
  const auto scene = util::paths::sys("/data/data/rc/scene");
  std::filesystem::create_directories(scene);
  test_support::write_text(scene / "home.lua", "x = 1");
  EXPECT_EQ(lua::task::read_program("", "home").value(), "x = 1");
  auto missing = lua::task::read_program("demo", "home");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/.dir_demo/.lua/home.lua"), std::string::npos) << missing.error();
  EXPECT_FALSE(lua::task::read_program("..", "x"));
  EXPECT_FALSE(lua::task::read_program("", "../x"));
}

}  // namespace
}  // namespace file_parser_test
