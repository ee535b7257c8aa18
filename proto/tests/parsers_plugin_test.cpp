// Plugin descriptors read from their directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "orvik/plugin.pb.h"
#include "proto/parsers.hpp"
#include "test_support/temp_root.hpp"
#include "util/paths.hpp"

namespace file_parsers_plugin_test {
namespace {

namespace ps = proto::parsers;
namespace fs = std::filesystem;

// Gives each test its own plugin tree. Members are constructed in declaration order, so root_
// exists before plugin_root_ is worked out and is destroyed after it; keep that order.
class Plugins : public ::testing::Test {
 protected:
  test_support::TempRoot root_;
  fs::path plugin_root_ = util::paths::sys(ps::kPluginRoot);

  // Returns the plugin directory, ready to hand to plugin_from_path. A second call with the same
  // name replaces the descriptor, because the stream truncates the file.
  fs::path make(const std::string& dir, const std::string& json) {
    const fs::path d = plugin_root_ / dir;
    fs::create_directories(d);
    put(d / "plugin.json", json);
    return d;
  }
  // The parent directories must exist first, since an ofstream does not create them. The temporary
  // stream closes at the end of its statement, so the content can be read once this returns.
  static void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
};

TEST_F(Plugins, FlagsComeFromTheDirectory) {
  // The JSON contradicts the directory on purpose: web and cmd are true here but come out false,
  // and daemon is false here but comes out true. auto_restart is taken from the JSON, and the
  // undeclared extra key does no harm.
  const auto d = make("demo", R"({"name":"demo","description":"d","homepage":"h","auto_restart":true,
                                  "web":true,"daemon":false,"cmd":true,"enable":true,"extra":[1,2]})");
  put(d / "bin/daemon.exe", "");
  fs::create_directories(d / ".plugin/enable");  // any kind of entry counts
  const auto p = ps::plugin_from_path(d);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->name(), "demo");
  EXPECT_EQ(p->description(), "d");
  EXPECT_EQ(p->homepage(), "h");
  EXPECT_TRUE(p->autorestart());
  EXPECT_FALSE(p->web());  // web/index.html is missing
  EXPECT_TRUE(p->daemon());
  EXPECT_FALSE(p->cmd());
  EXPECT_TRUE(p->enable());

  const auto by_name = ps::plugin_from_name("demo");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->SerializeAsString(), p->SerializeAsString());
  // A path ending in a slash has an empty last component in std::filesystem, yet it must still
  // match the descriptor name demo.
  const auto trailing = ps::plugin_from_path(d.string() + "/");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->name(), "demo");
}

TEST_F(Plugins, NothingForMismatchedMissingOrMalformedDescriptors) {
  // The name must equal the directory name including case, so Demo does not fit demo.
  EXPECT_FALSE(ps::plugin_from_path(make("demo", R"({"name":"Demo"})")).has_value());
  EXPECT_FALSE(ps::plugin_from_path(make("broken", R"({"name":"broken",)")).has_value());
  EXPECT_FALSE(ps::plugin_from_path(make("typed", R"({"name":7})")).has_value());
  // A repeated key is refused even though both values agree and match the directory.
  EXPECT_FALSE(ps::plugin_from_path(make("twice", R"({"name":"twice","name":"twice"})")).has_value());
  fs::create_directories(plugin_root_ / "empty");
  EXPECT_FALSE(ps::plugin_from_path(plugin_root_ / "empty").has_value());
  EXPECT_FALSE(ps::plugin_from_name("missing").has_value());
}

TEST_F(Plugins, NamesThatLeaveThePluginRootAreRefused) {
  // A descriptor beside the plugin root, named after what "..", "" or "." would resolve to.
  put(plugin_root_ / "plugin.json", R"({"name":".plugin"})");
  put(plugin_root_.parent_path() / "plugin.json", R"({"name":"file"})");
  // The directory a must exist so that a/.. can be resolved to the plugin root, where a descriptor
  // is waiting.
  make("a", R"({"name":"a"})");
  // With descriptors placed where some of these names lead, a missing file cannot explain those
  // refusals. An absolute name such as /etc would replace the root altogether when joined to it as
  // a path.
  for (const char* name : {"", ".", "..", "a/..", "../.plugin", "a/b", "/etc"}) {
    EXPECT_FALSE(ps::plugin_from_name(name).has_value()) << name;
  }
  EXPECT_FALSE(ps::plugin_from_path(plugin_root_ / "a" / "..").has_value());
  EXPECT_FALSE(ps::plugin_from_path("/").has_value());
  EXPECT_FALSE(ps::plugin_from_path(plugin_root_ / ".").has_value());
}

}  // namespace
}  // namespace file_parsers_plugin_test
