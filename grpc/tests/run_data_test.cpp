// The run-in data files: number forms, the header with the first row only, names, exclusive creation, and
// rows queued before the queue closes all reaching the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "run_data.hpp"
#include "test_support/temp_root.hpp"

namespace file_run_data_test {
namespace {

using orvik_grpc::run_data::RunData;
namespace rd = orvik_grpc::run_data;

// Reads the whole file in binary mode, byte for byte. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Sets TMPDIR while alive.
class TmpDir {
 public:
  explicit TmpDir(const std::string& v) {
    // The old value is copied, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* p = std::getenv("TMPDIR")) old_ = p;
    ::setenv("TMPDIR", v.c_str(), 1);
  }
  // Puts the old value back, or removes the variable when there was none, so that later tests in
  // the process see the environment unchanged.
  ~TmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set, which differs from being set to an empty string.
  std::optional<std::string> old_;
};

// The process id in lowercase hex without a "0x", as it appears in the file names after the
// caller's prefix.
std::string pid_hex() {
  std::ostringstream s;
  s << std::hex << ::getpid();
  return s.str();
}

TEST(RunData, NumberForms) {
  // The pairs sit on both sides of the switch to exponent form: 0.00001 and 1e15 are written out,
  // 1e-6 and 1e16 are not. Whole numbers written out keep a ".0", and 0.1 + 0.2 needs all 17
  // digits to read back as the same double.
  const std::pair<double, const char*> cases[] = {
      {0.01, "0.01"},       {2.5, "2.5"},       {1.0, "1.0"},         {0.0, "0.0"},
      {-0.0, "-0.0"},       {-3.25, "-3.25"},   {0.00001, "0.00001"}, {1e-6, "1e-6"},
      {1.5e16, "1.5e16"},   {1e16, "1e16"},     {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},               {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-2.5e-7, "-2.5e-7"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    rd::append_number(out, v);
    EXPECT_EQ(out, want) << v;
  }
}

TEST(RunData, RowForm) {
  // Nine values in column order. The second is an integer and is written as "3", without the ".0"
  // that the doubles 1.0 and 2.0 get.
  RunData r{0.01, 3, 0.5, -0.25, 1.0, 2.0, 1e-6, 48.0, 36.5};
  EXPECT_EQ(rd::format_row(r), "0.01,3,0.5,-0.25,1.0,2.0,1e-6,48.0,36.5\n");
}

TEST(RunData, FileGetsHeaderWithFirstRowAndEveryQueuedRow) {
  test_support::TempRoot root;
  TmpDir tmp(root.path().string());
  auto f = rd::write_tmpfile("runin");
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(std::filesystem::path(f->path).parent_path(), root.path());
  EXPECT_TRUE(std::filesystem::path(f->path).filename().string().starts_with("runin"));
  std::string want = std::string(rd::header()) + "\n";
  for (int i = 0; i < 500; ++i) {
    // Row i has time 0.01 * (i + 1) and a second column that cycles through 0 to 5, so a lost or
    // swapped row changes the text.
    RunData r{0.01 * (i + 1), static_cast<std::uint8_t>(i % 6), 1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(f->rows.send(r));
    want += rd::format_row(r);
  }
  auto written = f->written;
  const std::string path = f->path;
  f->rows.close();  // rows still queued are written before the writer ends
  // The file is complete only once the writer has ended, so it is read after this wait. The limit
  // turns a writer that hangs into a failure.
  ASSERT_EQ(written.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(slurp(path), want);
  // `want` was built from header() itself, so the literal text is checked here as well.
  EXPECT_TRUE(want.starts_with("实时周期,关节,理论速度,反馈速度,理论位置,反馈位置,反馈力矩,电压,温度\n"));
}

TEST(RunData, FileWithoutRowsStaysEmptyAndNamesDiffer) {
  test_support::TempRoot root;
  TmpDir tmp(root.path().string());
  auto a = rd::write_tmpfile("runin");
  auto b = rd::write_tmpfile("runin");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(std::filesystem::path(a->path).filename().string().starts_with("runin" + pid_hex()));
  auto done = a->written;
  const std::string path = a->path;
  a->rows.close();
  ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  // Zero bytes shows that the header is not written at creation but waits for the first row.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // Sending after the writer ended drops the row.
  RunData r;
  EXPECT_FALSE(a->rows.send(r));
}

TEST(RunData, NamePlantedBeforehandIsPassedOverNotFollowed) {
  test_support::TempRoot root;
  TmpDir tmp(root.path().string());
  auto probe = rd::write_tmpfile("plant");
  ASSERT_TRUE(probe);
  const std::string prefix = "plant" + pid_hex();
  const std::string name = std::filesystem::path(probe->path).filename().string();
  // What follows the prefix and the process id is a hex counter, which tells the names that come
  // next. If the probe ends in 9, the links take a, b and c, and the new file must end in d.
  const std::uint64_t counter = std::stoull(name.substr(prefix.size()), nullptr, 16);
  // The next three names already exist, as links to a file that must stay untouched.
  const auto victim = root.path() / "victim";
  std::ofstream(victim) << "keep";
  for (std::uint64_t k = 1; k <= 3; ++k) {
    std::ostringstream n;
    n << prefix << std::hex << counter + k;
    std::filesystem::create_symlink(victim, root.path() / n.str());
  }
  auto f = rd::write_tmpfile("plant");
  ASSERT_TRUE(f);
  std::ostringstream want;
  want << prefix << std::hex << counter + 4;
  EXPECT_EQ(std::filesystem::path(f->path).filename().string(), want.str());
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report its regular target.
  ASSERT_EQ(::lstat(f->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A row is sent so that a writer going through a link would change the victim's text.
  f->rows.send(RunData{});
  auto done = f->written;
  f->rows.close();
  ASSERT_EQ(done.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(slurp(victim.string()), "keep");
  EXPECT_FALSE(slurp(f->path).empty());
}

TEST(RunData, UncreatableFileIsAnIoStatus) {
  TmpDir tmp("/nonexistent-dir-of-run-data");
  auto f = rd::write_tmpfile("runin");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, 5);
  // The message quotes the full path tried, so it shows both the directory and the start of the
  // name.
  EXPECT_TRUE(f.error().message.starts_with("error creating file \"/nonexistent-dir-of-run-data/runin"))
      << f.error().message;
}

}  // namespace
}  // namespace file_run_data_test
