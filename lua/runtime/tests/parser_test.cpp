// The program framer and the stored form of received programs.
#include <gtest/gtest.h>

#include <filesystem>

#include "lua/runtime/parser.hpp"
#include "lua/runtime/stored.hpp"
#include "support.hpp"
#include "test_support/files.hpp"
#include "util/paths.hpp"

namespace file_parser_test {
namespace {

using lua::parser::ChunkState;
using lua::parser::LuaPreParser;
using lua::task::LuaTask;

// One table row: reads[k] goes into the framer and yields[k] is what the single parser() call
// right after it must return, so both lists have the same length. A nullopt marks a call that
// yields no task.
struct Frame {
  const char* name;
  std::vector<std::string> reads;              // one parser() call after each
  std::vector<std::optional<LuaTask>> yields;  // what each call yields
};

LuaTask task(std::uint32_t id, std::uint32_t loop_to, std::string code) { return LuaTask{id, loop_to, std::move(code), {}}; }

TEST(Framer, CutsProgramsOutOfTheStream) {
  // Expected header rules: a missing count reads as 1, an explicit 0 stays 0, and a negative
  // number falls back to the default (id 0, count 1), as does 99999999999, which exceeds the
  // 32-bit maximum 4294967295. The line break after the header is not part of the program, while
  // one before program_end is kept. The binary case passes its length, 8, because a zero byte
  // inside would otherwise end the string early.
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
  // Each case gets a fresh framer that keeps its buffer between reads. In "split" even the end
  // marker is cut, as "program_" and "end", so the first two calls yield nothing and the third
  // yields the whole program.
  for (const auto& c : cases) {
    LuaPreParser p;
    // Must stop the test on a mismatch, since the loop below indexes yields by the position in
    // reads.
    ASSERT_EQ(c.reads.size(), c.yields.size()) << c.name;
    for (std::size_t k = 0; k < c.reads.size(); ++k) {
      p.receive(c.reads[k]);
      EXPECT_EQ(p.parser(), c.yields[k]) << c.name << " read " << k;
    }
  }
}

// Incomplete means that more input could still finish the chunk, so the framer keeps waiting;
// Invalid means that no continuation can repair it, so the text is dropped.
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
  // Feeds 17 MiB without an end marker. At most 2 MiB may remain, which shows that the buffer is
  // emptied on overflow rather than trimmed to the cap.
  for (int k = 0; k < 17; ++k) p.receive(block);
  EXPECT_LE(p.size(), LuaPreParser::kMaxBuffer);
  EXPECT_LE(p.size(), 2u << 20);  // dropped once it passed the cap
  // The framer goes on with what comes next.
  LuaPreParser q;
  // One byte over the cap in a single read discards everything, not just the excess.
  q.receive(std::string(LuaPreParser::kMaxBuffer + 1, 'x'));
  EXPECT_EQ(q.size(), 0u);
  q.receive("program_begin(2)y=1program_end");
  EXPECT_EQ(q.parser(), task(2, 1, "y=1"));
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
    // Also stores the program text: nothing else here writes the file that read_program finds
    // below by the record's dir and name. The task's id 7 becomes event_id, while the record's own
    // id stays 0.
    const auto r = lua::task::to_proto(t, true, false);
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
  // With a directory named there is no fallback: home.lua exists in the scene, yet the read fails
  // and the error shows the path tried.
  auto missing = lua::task::read_program("demo", "home");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/.dir_demo/.lua/home.lua"), std::string::npos) << missing.error();
  EXPECT_FALSE(lua::task::read_program("..", "x"));
  EXPECT_FALSE(lua::task::read_program("", "../x"));
}

}  // namespace
}  // namespace file_parser_test
