/*
 * Feeds JSON-RPC lines to the server's read loop and compares the lines it writes, mostly as exact
 * text. exchange sets up a private home, serves the input to its end and returns the replies;
 * request and invalid build lines for either side, and reply_of picks an answer by its id where
 * its place doesn't matter. The cancel tests mostly leave the loop out and call Cancels by hand,
 * because what it answers depends on the order in which a request is queued, cancelled, begun and
 * finished.
 */
#include "mcp/src/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mcp/src/schema.h"

namespace {

namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp;

// A data folder for one exchange or test, reached through the environment. Only one may be alive
// at a time: the path is the same for the whole process, and a second one would empty the first
// one's folder.
struct Home {
  std::filesystem::path root;
  Home() {
    // The process id keeps test programs that run side by side out of each other's folders.
    root = std::filesystem::path(VORN_TEST_BINARY_DIR) / ("home-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder left by a run that crashed may still be here; it must
    // not supply this run's state.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ::setenv("VORN_DESKTOP_DATA_DIR", (root / "support").c_str(), 1);
  }
  // Clears the variable first, so it never names a folder that has been removed.
  ~Home() {
    ::unsetenv("VORN_DESKTOP_DATA_DIR");
    std::filesystem::remove_all(root);
  }
};

// Runs the loop over `input` and gives the lines written, in order.
std::vector<std::string> exchange(const std::string& input, std::uint64_t limit = 1024) {
  // Declared first and so destroyed last: the folder stays until the locals below are gone.
  Home home;
  // Shared, and captured by value in the sink, so the list and its mutex live as long as the sink
  // does, whoever still holds it.
  auto written = std::make_shared<std::vector<std::string>>();
  auto lock = std::make_shared<std::mutex>();
  auto out = rpc::Out::make([written, lock](std::string_view text) {
    // Keeps each append whole even if replies are written from different threads.
    std::lock_guard guard(*lock);
    // Each write is one message ending in a newline. Dropping that last character lets the tests
    // compare bare JSON; an empty write would break the subtraction.
    written->emplace_back(text.substr(0, text.size() - 1));
    return true;
  });
  auto cancels = std::make_shared<server::Cancels>();
  config::Config config;
  config.library = home.root / "lib";
  scratch::Scratch scratch{home.root / "scratch"};
  server::Executor executor(config, scratch, tools::all(), out, cancels);
  auto data = std::make_shared<std::string>(input);
  auto pos = std::make_shared<std::size_t>(0);
  rpc::BufferedReader reader(
      [data, pos](char* into, std::size_t space, int&) -> long {
        // Once the input is used up this gives 0, which the reader takes as the end of the input,
        // and that is what lets serve return.
        std::size_t n = std::min(space, data->size() - *pos);
        std::copy_n(data->data() + *pos, n, into);
        *pos += n;
        return static_cast<long>(n);
      },
      64);
  // The result is copied straight after this, so the tests rely on serve having answered the
  // requests it read by the time it returns.
  server::serve(std::move(executor), reader, limit, out, cancels);
  return *written;
}

// Params are pasted in as raw JSON text and left out when empty: request(4, "ping") gives
// {"jsonrpc":"2.0","id":4,"method":"ping"}. Nothing is escaped or checked, which lets a test pass
// a piece of JSON that it completes itself.
std::string request(int id, std::string_view method, std::string_view params = "") {
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + std::string(method) + "\"";
  if (!params.empty()) text += ",\"params\":" + std::string(params);
  return text + "}";
}

// The refusal of a malformed request. The id is raw JSON text, so "1.5" comes out as a number and
// "null" as null, without quotes.
std::string invalid(std::string_view id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) +
         ",\"error\":{\"code\":-32600,\"message\":\"not a JSON-RPC 2.0 request (needs \\\"jsonrpc\\\": "
         "\\\"2.0\\\", a method and a string or number id)\"}}";
}

// An empty list of replies means the server must stay silent, which is checked as strictly as any
// text.
TEST(McpFraming, RepliesToEachKindOfLine) {
  const std::string null_error = "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":";
  struct Case {
    std::string line;
    std::vector<std::string> replies;
  };
  // Silence is due for blank lines, for messages without an id, for a null id and for a line that
  // is itself a response. Columns count from 1: in {"a":1,"a":2} the second key opens at column 8.
  // 1e400 is too large for a double, so its refusal carries a null id, while 1.5 and 2^53 + 1 come
  // back as sent. A batch is answered with one array that skips its notifications, or with nothing
  // if it held only those.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"[]", {null_error + "-32600,\"message\":\"empty batch\"}}"}},
      {"\xFF\xFE", {null_error + "-32700,\"message\":\"message is not UTF-8\"}}"}},
      {"{", {null_error + "-32700,\"message\":\"not valid JSON: the text ends early (expected a key or '}') at line 1, "
                         "column 2\"}}"}},
      {"{\"a\":1,\"a\":2}", {null_error + "-32700,\"message\":\"not valid JSON: duplicate key \\\"a\\\" at line 1, column 8\"}}"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}",
       {"{\"jsonrpc\":\"2.0\",\"id\":true,\"error\":{\"code\":-32600,\"message\":\"not a JSON-RPC 2.0 request (needs "
        "\\\"jsonrpc\\\": \\\"2.0\\\", a method and a string or number id)\"}}"}},
      {"{\"jsonrpc\":\"2.0 \",\"id\":1,\"method\":\"x\"}",
       {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32600,\"message\":\"not a JSON-RPC 2.0 request (needs "
        "\\\"jsonrpc\\\": \\\"2.0\\\", a method and a string or number id)\"}}"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", {}},
      // An id is a text or a whole number within ±2^53, answered as it came;
      // any other number is refused, on the ping path and the executor's.
      {"{\"jsonrpc\":\"2.0\",\"id\":1e400,\"method\":\"ping\"}", {invalid("null")}},
      {"{\"jsonrpc\":\"2.0\",\"id\":1e400,\"method\":\"tools/list\"}", {invalid("null")}},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}", {invalid("1.5")}},
      {"{\"jsonrpc\":\"2.0\",\"id\":9007199254740993,\"method\":\"ping\"}", {invalid("9007199254740993")}},
      {"{\"jsonrpc\":\"2.0\",\"id\":-9007199254740993,\"method\":\"x\"}", {invalid("-9007199254740993")}},
      {"{\"jsonrpc\":\"2.0\",\"id\":9007199254740992,\"method\":\"ping\"}",
       {"{\"jsonrpc\":\"2.0\",\"id\":9007199254740992,\"result\":{}}"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":-9007199254740992,\"method\":\"ping\"}",
       {"{\"jsonrpc\":\"2.0\",\"id\":-9007199254740992,\"result\":{}}"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":2.0,\"method\":\"ping\"}", {"{\"jsonrpc\":\"2.0\",\"id\":2.0,\"result\":{}}"}},
      {request(3, "resources/list"),
       {"{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not found: resources/list (this "
        "server offers tools and prompts)\"}}"}},
      {request(4, "ping"), {"{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", {}},
      {"[{\"jsonrpc\":\"2.0\",\"method\":\"a\"},{\"jsonrpc\":\"2.0\",\"method\":\"b\"}]", {}},
      {"[" + request(1, "ping") + ",{\"jsonrpc\":\"2.0\",\"method\":\"n\"}," + request(2, "ping") + "]",
       {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}},{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}]"}},
  };
  // Each case gets a server of its own, so no case depends on the ones before it.
  for (const Case& c : cases) EXPECT_EQ(exchange(c.line + "\n"), c.replies) << c.line;
}

TEST(McpFraming, LineAtTheLimitIsReadAndOneMoreIsRefused) {
  // request adds its closing brace after the params, and here that brace falls inside the still
  // open pad string as its first character.
  std::string at_limit = request(1, "ping", "{\"pad\":\"");
  // The three characters held back are the quote and two braces that close the string, the params
  // and the message. The start is 58 bytes long, so 963 x's bring the line to 58 + 963 + 3 = 1024.
  at_limit += std::string(1024 - at_limit.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(at_limit.size(), 1024u);
  std::string over = at_limit;
  // Inserted just before the closing quote, so the line is still valid JSON and its length is the
  // only thing wrong with it.
  over.insert(over.size() - 3, "y");
  // The newline does not count towards the limit. The ping at the end shows that reading picks up
  // at the next line after a refused one.
  auto replies = exchange(at_limit + "\n" + over + "\n" + request(2, "ping") + "\n");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
  // The answer has a null id although the line held one, so a client can't match this error to its
  // request.
  EXPECT_EQ(replies[1],
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"message of 1025 bytes is over "
            "the 1024-byte limit; send large files by path\"}}");
  EXPECT_EQ(replies[2], "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
}

// Finds an answer wherever it stands among the lines. Lines that don't parse and batch arrays are
// passed over, and a null value comes back when no line has the id.
Value reply_of(const std::vector<std::string>& lines, int id) {
  for (const std::string& l : lines) {
    auto v = json::parse(l);
    if (v && v->is_object() && v->contains("id") && (*v)["id"] == id) return *v;
  }
  return Value();
}

// A supported version is answered as asked. An unknown date, or a number where text is expected,
// gets 2025-11-25. The asked values are raw JSON, which is why three of them carry quotes of their
// own.
TEST(McpDispatch, InitializeNegotiatesAndDescribesTheServer) {
  for (auto [asked, answered] : {std::pair{"\"2025-03-26\"", "2025-03-26"}, std::pair{"\"2025-06-18\"", "2025-06-18"},
                                 std::pair{"\"2026-01-01\"", "2025-11-25"}, std::pair{"20250618", "2025-11-25"}}) {
    auto lines = exchange(request(1, "initialize", std::string("{\"protocolVersion\":") + asked + "}") + "\n");
    Value result = reply_of(lines, 1)["result"];
    EXPECT_EQ(result["protocolVersion"], answered);
    EXPECT_EQ(json::dump(result["capabilities"]), "{\"tools\":{\"listChanged\":false},\"prompts\":{\"listChanged\":true}}");
    EXPECT_EQ(json::dump(result["serverInfo"]), "{\"name\":\"vorn-mcp\",\"title\":\"VORN instruments\",\"version\":\"0.1.0\"}");
    std::string instructions = result["instructions"];
    // rfind from position 0 can match only at the start, so this is a prefix test: the
    // introduction comes first, then the list of skills.
    EXPECT_EQ(instructions.rfind(std::string(server::introduction) + "\n## The skills now\n\n- ", 0), 0u);
    EXPECT_NE(instructions.find("(`drums-from-a-song`)"), std::string::npos);
  }
}

// The agent reads renders and library files by these paths: they are the
// folders the server uses, never relative to its own working folder.
TEST(McpDispatch, InstructionsNameTheResolvedFolders) {
  Home home;
  std::filesystem::create_directories(home.root / "lib");
  std::filesystem::create_directory_symlink(home.root / "lib", home.root / "link");
  config::Config config;
  // Neither the link nor the trailing dot may reach the text: the expected path is the folder the
  // link leads to.
  config.library = home.root / "link" / ".";
  // canonical fails on a path that doesn't exist, so the folder has to be made before this.
  const std::filesystem::path canonical = std::filesystem::canonical(home.root / "lib");
  // No tools and an empty sink are enough, since the test only asks for the instructions.
  server::Executor executor(config, scratch::Scratch{home.root / "scratch"}, {}, rpc::Out::make({}),
                            std::make_shared<server::Cancels>());
  // Only the library path is expected in resolved form; the scratch folder appears as it was
  // given. On failure the last paragraph is printed in place of the whole text.
  EXPECT_TRUE(executor.instructions().ends_with("\n\nThis server's library: " + canonical.string() +
                                                " (instruments/ and characters/). Renders go to " +
                                                (home.root / "scratch").string() + "."))
      << executor.instructions().substr(executor.instructions().rfind("\n\n"));
}

TEST(McpDispatch, ToolsListAndPromptsFollowTheProtocol) {
  // The order of these lines matters. The first prompts/list comes before any initialize, the
  // second after one that settled on an older version, so one session shows both forms.
  auto lines = exchange(request(1, "tools/list") + "\n" + request(2, "prompts/list") + "\n" +
                        request(3, "initialize", "{\"protocolVersion\":\"2025-03-26\"}") + "\n" +
                        request(4, "prompts/list") + "\n");
  Value tools = reply_of(lines, 1)["result"]["tools"];
  // Adding or removing a tool changes this count, and a change in the order of the table can shift
  // the fixed positions checked below.
  ASSERT_EQ(tools.size(), 33u);
  EXPECT_EQ(tools[0]["name"], "list_skills");
  // A tool that may save a phrase into the library is not read-only.
  EXPECT_EQ(tools[15]["name"], "render_phrase");
  EXPECT_EQ(json::dump(tools[15]["annotations"]),
            "{\"title\":\"Render a phrase\",\"readOnlyHint\":false,\"destructiveHint\":false,"
            "\"idempotentHint\":true,\"openWorldHint\":false}");
  EXPECT_EQ(json::dump(tools[0]["annotations"]),
            "{\"title\":\"List skills\",\"readOnlyHint\":true,\"destructiveHint\":false,\"idempotentHint\":true,"
            "\"openWorldHint\":false}");
  Value newest = reply_of(lines, 2)["result"]["prompts"];
  Value older = reply_of(lines, 4)["result"]["prompts"];
  ASSERT_EQ(newest.size(), 5u);
  ASSERT_EQ(older.size(), 5u);
  // Titles are given while no older version has been agreed, and left out once 2025-03-26 has
  // been.
  EXPECT_TRUE(newest[0].contains("title"));
  EXPECT_FALSE(older[0].contains("title"));
}

// The first three calls are malformed or name no known tool and get a JSON-RPC error. The next two
// reach a known tool and fail there, so they get a normal result marked isError, whose text a
// client can show to the model.
TEST(McpCalls, ProtocolErrorsAndToolResults) {
  auto lines = exchange(
      request(1, "tools/call", "{}") + "\n" + request(2, "tools/call", "{\"name\":\"no_such_tool\"}") + "\n" +
      request(3, "tools/call", "{\"name\":\"list_skills\",\"arguments\":[]}") + "\n" +
      request(4, "tools/call", "{\"name\":\"list_skills\",\"arguments\":{\"x\":1}}") + "\n" +
      request(5, "tools/call", "{\"name\":\"get_skill\",\"arguments\":{\"name\":\"nope\"}}") + "\n" +
      request(6, "tools/call", "{\"name\":\"list_skills\"}") + "\n");
  EXPECT_EQ(json::dump(reply_of(lines, 1)["error"]), "{\"code\":-32602,\"message\":\"tools/call needs a tool name\"}");
  EXPECT_EQ(json::dump(reply_of(lines, 2)["error"]),
            "{\"code\":-32602,\"message\":\"unknown tool: no_such_tool (tools/list gives the available tools)\"}");
  EXPECT_EQ(json::dump(reply_of(lines, 3)["error"]),
            "{\"code\":-32602,\"message\":\"tools/call arguments must be an object\"}");
  Value unknown = reply_of(lines, 4)["result"];
  EXPECT_EQ(unknown["isError"], true);
  // The list of allowed names is empty because list_skills takes no arguments.
  EXPECT_EQ(unknown["content"][0]["text"], "arguments $.x: unknown argument (allowed: )");
  Value missing = reply_of(lines, 5)["result"];
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(missing["structuredContent"]["error"]["path"], "$.name");
  // Leaving arguments out altogether is accepted, unlike passing an array.
  Value listed = reply_of(lines, 6)["result"];
  EXPECT_EQ(listed["isError"], false);
  EXPECT_EQ(std::string(listed["content"][0]["text"]).rfind("5 skills. Read one with get_skill before the job it fits.\n", 0), 0u);
  EXPECT_EQ(listed["structuredContent"]["skills"].size(), 5u);
}

TEST(McpCancels, OnlyQueuedOrRunningRequestsCanBeCancelled) {
  server::Cancels cancels;
  // Not seen yet: dropped, so a later request with that id runs.
  cancels.cancel(Value(5));
  EXPECT_EQ(cancels.pending_count(), 0u);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // begin answers whether the request was cancelled while it waited: false means run it. Ids are
  // given as JSON text, so the number 5 is "5" and a string id would keep its quotes.
  EXPECT_FALSE(cancels.begin("5", flag));
  // Running: the flag is set; the string id "5" is another request.
  cancels.cancel(Value("5"));
  EXPECT_FALSE(flag->load());
  cancels.cancel(Value(5));
  EXPECT_TRUE(flag->load());
  // Ends the running request before another one begins.
  cancels.finish();
  // Queued: cancelled when its turn comes, and the mark ends with it.
  cancels.queued("7");
  cancels.cancel(Value(7));
  // The call is not to be run, and begin has already used up the mark, so no finish follows it.
  EXPECT_TRUE(cancels.begin("7", std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(cancels.pending_count(), 0u);
  cancels.queued("7");
  // The same id may be used again; the earlier cancel has no hold over it.
  EXPECT_FALSE(cancels.begin("7", std::make_shared<std::atomic<bool>>(false)));
  cancels.finish();
  // A mark on a request that ends without a tool goes with it.
  cancels.queued("8");
  cancels.cancel(Value(8));
  cancels.settle("8");
  EXPECT_EQ(cancels.pending_count(), 0u);
}

// Cancels 1100 waiting requests, more than the table will keep, and expects the count to stop
// exactly at the limit.
TEST(McpCancels, TheLimitHoldsAndDrains) {
  server::Cancels cancels;
  for (int i = 0; i < 1100; ++i) {
    cancels.queued(std::to_string(i));
    cancels.cancel(Value(i));
  }
  EXPECT_EQ(cancels.pending_count(), server::Cancels::max_pending);
  // Settles all of them, including those whose cancel found no room, which must do no harm to the
  // count.
  for (int i = 0; i < 1100; ++i) cancels.settle(std::to_string(i));
  EXPECT_EQ(cancels.pending_count(), 0u);
  // A string id is queued with its quotes, the way it looks in JSON, and the cancel for the string
  // x must find it. The count of 1 also shows that a drained table takes marks again.
  cancels.queued("\"x\"");
  cancels.cancel(Value("x"));
  EXPECT_EQ(cancels.pending_count(), 1u);
}

// The cancel stands behind the call in the same batch and must still reach it before it runs. The
// cancelled call gets no entry in the reply array, and a later request with the same id is
// answered as usual.
TEST(McpCancels, ACancelInTheSameBatchDropsTheCall) {
  auto lines = exchange("[" + request(9, "tools/call", "{\"name\":\"list_skills\"}") +
                        ",{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":9}}," +
                        request(10, "ping") + "]\n" + request(9, "tools/call", "{\"name\":\"list_skills\"}") + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[{\"jsonrpc\":\"2.0\",\"id\":10,\"result\":{}}]");
  EXPECT_EQ(reply_of(lines, 9)["result"]["isError"], false);
}

}  // namespace
