// The parameter convention, the method table and the error mapping.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>

#include "jsonrpc_server/areas.hpp"
#include "jsonrpc_server/common.hpp"
#include "orvik/root.pb.h"
#include "proto/json.hpp"
#include "rc/error.hpp"
#include "test_area.hpp"

namespace jsonrpc_server {
namespace file_params_test {
namespace {

using Sub = ::orvik::SubscribeRequest;


struct NoRequestCase {
  const char* name;
  std::optional<std::string_view> params;
};

// Having no request is a success that holds an empty optional, not an error. The outer has_value
// says that the params were accepted, the inner one whether a request was in them.
TEST(DecodeParams, ShapesWithoutRequestGiveNone) {
  const NoRequestCase cases[] = {
      {"absent", std::nullopt},
      {"empty text", ""},
      {"empty list", "[]"},
      {"list whose first element is null", "[null]"},
      {"list whose first element is null, others ignored", "[null, {\"interval_min\":5}]"},
      {"empty object", "{}"},
      {"args null", "{\"args\":null}"},
      {"only other members", "{\"other\":{\"interval_min\":5},\"x\":[1,2]}"},
  };
  for (const auto& c : cases) {
    auto r = common::decode_params<Sub>(c.params);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r->has_value()) << c.name;
  }
}

struct RequestCase {
  const char* name;
  std::string_view params;
  std::uint64_t interval_min;
};

// The request is either the "args" member of an object or the first element of a list; whatever
// stands beside it is ignored, whatever its type. The text "10" is accepted for a number, as
// protobuf's JSON mapping allows.
TEST(DecodeParams, RequestFromObjectOrFirstElement) {
  const RequestCase cases[] = {
      {"object args", R"({"args":{"interval_min":5}})", 5},
      {"object args beside other members, unread", R"({"x":[1,{"y":2}],"args":{"interval_min":6},"z":"w"})", 6},
      {"list of one", R"([{"interval_min":7}])", 7},
      {"list of three, the others of any type", R"([{"interval_min":8}, 1, "x"])", 8},
      {"list with blanks inside", "[ {\"interval_min\":9} ]", 9},
      {"number as text", R"([{"interval_min":"10"}])", 10},
  };
  for (const auto& c : cases) {
    auto r = common::decode_params<Sub>(c.params);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().data_json.value_or("");
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->interval_min(), c.interval_min) << c.name;
  }
}

struct RefusedCase {
  const char* name;
  std::string_view params;
  std::string data;  // the data member's text (before JSON quoting); a trailing '*' matches any rest
};

// Each refusal has the same code and message, and only the data member tells the reason. Positions
// count from 1: in the case with "args" twice, column 17 is the closing quote of the second name.
// An empty list is accepted only without a blank inside, as the test of absent requests shows.
TEST(DecodeParams, RefusalsAnswerInvalidParamsWithTheReadersText) {
  const RefusedCase cases[] = {
      {"empty list with a blank", "[ ]", "expected value at line 1 column 2"},
      {"args twice", R"({"args":{},"args":{}})", "duplicate field `args` at line 1 column 17"},
      {"args twice, first null", R"({"args":null,"args":null})", "duplicate field `args`*"},
      {"bare number", "5", "Invalid params. Expected one of '[', ']' or ',' but found \"5\""},
      {"bare string", R"("a\"b")", R"(Invalid params. Expected one of '[', ']' or ',' but found "\"a\\\"b\"")"},
      {"bare true", "true", "Invalid params. Expected one of '[', ']' or ',' but found \"true\""},
      {"args of the wrong type", R"({"args":"x"})", "invalid type: string \"x\"*"},
      {"first element of the wrong type", R"(["x"])", "invalid type: string \"x\"*"},
      {"negative unsigned", R"([{"interval_min":-1}])", "*"},
      {"field twice inside args", R"({"args":{"interval_min":1,"interval_min":2}})",
       "duplicate field `interval_min`*"},
  };
  for (const auto& c : cases) {
    auto r = common::decode_params<Sub>(c.params);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, rpc::kInvalidParams) << c.name;
    EXPECT_EQ(r.error().message, "Invalid params") << c.name;
    ASSERT_TRUE(r.error().data_json) << c.name;
    // The data member is itself JSON text, so it is parsed first to compare the plain string
    // without quotes and escapes.
    auto data = orvik_proto::json::parse(*r.error().data_json);
    ASSERT_TRUE(data && data->type() == orvik_proto::json::Type::String) << c.name;
    const std::string& text = data->as_string();
    // The star is cut off and the rest compared as a prefix. A lone "*" leaves an empty prefix
    // that matches any text, so that case relies on the position check below.
    if (c.data.ends_with('*'))
      EXPECT_TRUE(text.starts_with(c.data.substr(0, c.data.size() - 1))) << c.name << ": " << text;
    else
      EXPECT_EQ(text, c.data) << c.name;
    // Params that are neither list nor object are refused with a text that starts this way and has
    // no position; the other refusals must say where reading stopped.
    if (!text.starts_with("Invalid params.")) {
      EXPECT_NE(text.find(" at line "), std::string::npos) << c.name << ": " << text;
    }
  }
}

// An empty object under "args" counts as a request that is present, unlike a null there or an
// object without "args".
TEST(DecodeParams, EmptyMessageTakesAnyObject) {
  auto r = common::decode_params<google::protobuf::Empty>(R"({"args":{}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
}

TEST(Methods, RepeatedNameKeepsTheFirstAndMergeRefusesClashes) {
  auto probe = std::make_shared<testing::Probe>();
  rpc::Methods a = testing::test_methods(probe);
  const std::size_t n = a.size();
  // A refused registration returns false and leaves the first entry in place.
  EXPECT_FALSE(a.register_method("echo", {}));
  // The clash is on the unsubscribe name alone, yet "sub_new" must not be added either: a
  // subscription enters the table as a pair or not at all.
  EXPECT_FALSE(a.register_subscription("sub_new", "echo", {}));
  EXPECT_EQ(a.size(), n);
  EXPECT_EQ(a.find("sub_new"), nullptr);
  ASSERT_NE(a.find("unsub_ticks"), nullptr);
  EXPECT_EQ(a.find("unsub_ticks")->kind, rpc::Entry::Kind::Unsubscribe);
  // The unsubscribe entry carries the name of the subscription it belongs to.
  EXPECT_EQ(a.find("unsub_ticks")->subscription, "sub_ticks");

  rpc::Methods b;
  // "other" is free and registered ahead of the clashing "sleep", so a merge that added entries
  // before checking them all would leave it behind. The size and find checks after the merge rule
  // that out.
  b.register_method("other", {});
  b.register_method("sleep", {});
  auto r = a.merge(std::move(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Method: sleep was already registered");
  EXPECT_EQ(a.size(), n);
  EXPECT_EQ(a.find("other"), nullptr);

  rpc::Methods c;
  c.register_method("other", {});
  ASSERT_TRUE(a.merge(std::move(c)));
  EXPECT_EQ(a.size(), n + 1);
  // Merged names go to the end, so the table keeps the order of registration.
  EXPECT_EQ(a.names().back(), "other");
}

// This area and the next share only the name "b", which makes it the one possible clash when both
// are built into a table.
rpc::Methods area_one(common::Cfg) {
  rpc::Methods m;
  m.register_method("a", {});
  m.register_method("b", {});
  return m;
}
rpc::Methods area_two(common::Cfg) {
  rpc::Methods m;
  m.register_method("c", {});
  m.register_method("b", {});
  return m;
}

TEST(Methods, BuildTableMergesAreasInOrderAndNamesTheClash) {
  const Area ok[] = {{"one", &area_one}};
  auto t = build_table(ok, common::Cfg{true});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->names(), (std::vector<std::string>{"a", "b"}));
  const Area clash[] = {{"one", &area_one}, {"two", &area_two}};
  auto bad = build_table(clash, common::Cfg{false});
  ASSERT_FALSE(bad);
  // The error names the method that clashed, not the area, and "c" from the same area is not
  // mentioned.
  EXPECT_EQ(bad.error(), "Method: b was already registered");
}

TEST(Common, MapErrGivesServerErrorWithDisplayTextAndNoData) {
  // The error's display text puts "error: " before the custom message, and the mapping passes it
  // on whole under the server error code.
  auto e = common::map_err(velmar::Error::custom("non dir"));
  EXPECT_EQ(e, (rpc::ErrorObject{-32001, "error: non dir", std::nullopt}));
  EXPECT_EQ(common::unsubscribe_name("sub_kin_data"), "unsub_kin_data");
}

}  // namespace
}  // namespace file_params_test
}  // namespace jsonrpc_server
