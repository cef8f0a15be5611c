/*
 * Drives tools/call requests through a server::Executor inside the test process and checks the
 * replies and progress notifications. One handler, echo, serves two rows of the tool table and is
 * steered by its arguments to throw, fail, cancel or succeed. The Calls fixture collects what goes
 * out through rpc::Out, and its call() repeats initialize before each request so that a test can
 * pick the protocol version. Fixture, executor and handler share one cancel registry.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "mcp/src/server.h"
#include "mcp/src/tools/builders.h"

namespace {

namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp;

// A global because echo receives only a context and the arguments. SetUp replaces it, so no
// cancelled id carries over from one test to the next.
std::shared_ptr<server::Cancels> running_cancels;

// Progress is reported before the arguments are looked at, so a call that throws or fails has
// still sent "halfway". For boom and fail only presence counts; cancel carries the numeric id to
// cancel.
tools::Result echo(const tools::Ctx& ctx, const Value& arguments) {
  ctx.progress("halfway");
  if (json::find(arguments, "boom")) throw std::runtime_error("it broke");
  if (json::find(arguments, "cancel")) running_cancels->cancel(Value(json::find(arguments, "cancel")->get<int>()));
  if (json::find(arguments, "fail")) {
    return std::unexpected(error::ToolError::arg("fail", "was asked to fail").with(Value{{"n", 1}}));
  }
  return tools::Output{"done", std::filesystem::path("/no/such.wav"), Value{{"ok", true}}};
}

// Leaves boom, cancel and fail untyped but types n, so a string in n is refused by the schema
// check although echo never reads n.
Value any_schema() {
  Value props = Value::object();
  for (const char* name : {"boom", "cancel", "fail", "n"}) props[name] = Value::object();
  props["n"]["type"] = "integer";
  return tools::object(std::move(props), {});
}

struct Calls : ::testing::Test {
  std::vector<std::string> sent;
  std::shared_ptr<rpc::Out> out = rpc::Out::make([this](std::string_view text) {
    // Cuts the one byte that follows the JSON text, so the tests compare bare messages.
    sent.emplace_back(text.substr(0, text.size() - 1));
    return true;
  });
  std::optional<server::Executor> executor;
  void SetUp() override {
    running_cancels = std::make_shared<server::Cancels>();
    // echo and quiet differ in the last flag, which decides whether a "started" notice precedes
    // the handler's own report. later has no handler.
    std::vector<tools::Tool> rows = {
        tools::Tool{"echo", "Echo", "Echoes.", any_schema, echo, true, false, true, true},
        tools::Tool{"quiet", "Quiet", "No progress.", any_schema, echo, true, false, true, false},
        tools::Tool{"later", "Later", "Not served yet.", any_schema, nullptr, true, false, true, false},
    };
    executor.emplace(config::Config{}, scratch::Scratch{"/tmp/none"}, rows, out, running_cancels);
  }
  std::optional<Value> call(int id, std::string_view params, std::string_view protocol = "2025-11-25") {
    Value init = json::parse(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                             std::string(protocol) + "\"}}")
                     .value();
    ::setenv("VORN_DESKTOP_DATA_DIR", "/nonexistent-support/for-tests", 1);
    ::testing::internal::CaptureStderr();
    executor->handle(init);
    (void)::testing::internal::GetCapturedStderr();
    ::unsetenv("VORN_DESKTOP_DATA_DIR");
    // Drops whatever initialize sent, so that sent holds the tool call's messages alone.
    sent.clear();
    Value message = json::parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                R"(,"method":"tools/call","params":)" + std::string(params) + "}")
                        .value();
    // The id is registered before handle runs, since the handler may cancel it while it is
    // running.
    running_cancels->queued(server::key_of(Value(id)));
    auto reply = executor->handle(message);
    if (!reply) return std::nullopt;
    return (*reply)["result"];
  }
};

TEST_F(Calls, ProgressFollowsTheTokenAndTheProtocol) {
  auto result = call(1, R"({"name":"echo","_meta":{"progressToken":42}})");
  ASSERT_TRUE(result);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":42,"progress":1,"message":"started"}})");
  EXPECT_EQ(sent[1],
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":42,"progress":2,"message":"halfway"}})");
  // The audio file is missing: two content items only.
  EXPECT_EQ(json::dump(*result),
            R"({"content":[{"type":"text","text":"done"},{"type":"text","text":"{\"ok\":true}"}],"isError":false,"structuredContent":{"ok":true}})");

  call(2, R"({"name":"echo","_meta":{"progressToken":"t"}})", "2024-11-05");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":1}})");
  for (std::string_view meta : {R"({"name":"echo"})", R"({"name":"echo","_meta":{"progressToken":true}})",
                                R"({"name":"quiet","_meta":{"progressToken":1}})"}) {
    call(3, meta);
    if (meta.find("quiet") == std::string_view::npos) {
      EXPECT_TRUE(sent.empty()) << meta;
    } else {
      EXPECT_EQ(sent.size(), 1u);  // the handler's own report, no "started"
    }
  }
}

TEST_F(Calls, ResultShapesByProtocol) {
  auto older = call(1, R"({"name":"quiet"})", "2025-03-26");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->contains("structuredContent"));
  auto failed = call(2, R"({"name":"quiet","arguments":{"fail":1}})", "2025-06-18");
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::dump(*failed),
            R"({"content":[{"type":"text","text":"arguments $.fail: was asked to fail"},{"type":"text","text":"{\"error\":{\"message\":\"was asked to fail\",\"path\":\"$.fail\",\"in\":\"arguments\",\"details\":{\"n\":1}}}"}],"isError":true,"structuredContent":{"error":{"message":"was asked to fail","path":"$.fail","in":"arguments","details":{"n":1}}}})");
  auto wrong = call(3, R"({"name":"quiet","arguments":{"n":"x"}})");
  EXPECT_EQ((*wrong)["content"][0]["text"], "arguments $.n: expected integer, got string");
  auto broke = call(4, R"({"name":"quiet","arguments":{"boom":1}})");
  EXPECT_EQ((*broke)["structuredContent"]["error"]["message"], "internal error: it broke");
  // Bypasses call(), which hands back only the result member: a tool without a handler is answered
  // with a JSON-RPC error instead.
  auto later = executor->handle(json::parse(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"later"}})").value());
  EXPECT_EQ((*later)["error"]["code"], -32602);
}

TEST_F(Calls, ACancelledRunningCallGivesNoAnswer) {
  // echo cancels its own id 7 and still returns normally, so the missing answer shows that the
  // finished result is dropped.
  EXPECT_FALSE(call(7, R"({"name":"quiet","arguments":{"cancel":7}})"));
  // The string id "7" would be another request, and the next call runs.
  EXPECT_TRUE(call(8, R"({"name":"quiet"})"));
  EXPECT_EQ(running_cancels->pending_count(), 0u);
}

}  // namespace
