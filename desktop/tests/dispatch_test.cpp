/*
 * Checks how a call from the host finds its command, has its arguments bound and gets its answer.
 * HostDouble hands a named call with a JSON or bytes payload to the Dispatcher, which looks the
 * name up in a command table, binds the arguments in parameter order and runs the body on the
 * executor. The host double then gives back the answer by the slot of the call. The last tests use
 * rows of their own, to follow typed arguments into a body and to see in which order calls are
 * answered.
 */
#include "desktop/src/commands/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/src/channel.h"
#include "base/src/runtime.h"
#include "desktop/tests/host_double.h"

namespace qb::desktop::dispatch_test {
namespace {

using testing::HostDouble;

// The order of the members matters: dispatcher takes its executor from rt, so rt must be built
// before it and is destroyed after it.
struct DispatchTest : ::testing::Test {
  Runtime rt{2, 1};
  HostDouble host;
  Dispatcher dispatcher{rt.executor(), nullptr};

  testing::Answer run(std::string name, std::variant<std::string, Bytes> args = std::string("{}")) {
    auto a = host.answer(host.call(dispatcher, std::move(name), std::move(args)));
    EXPECT_TRUE(a) << "no answer";
    // A missing answer is reported and replaced by a default one, so that the callers can read
    // text without a check of their own.
    return a.value_or(testing::Answer{});
  }
};

TEST(CommandTable, HoldsEveryCommandOnceWithNamesOfNineToTwentySevenBytes) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 115u);
  std::map<std::string, int> per_area;
  std::set<std::string_view> names;
  for (const auto& row : table) {
    // insert tells whether the name was new, so a second row with the same name fails here.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 9u) << row.name;
    EXPECT_LE(row.name.size(), 27u) << row.name;
    for (char c : row.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << row.name;
    ++per_area[std::string(row.area)];
  }
  const std::map<std::string, int> want = {{"groups", 16}, {"messages", 6}, {"reputation", 6}, {"media", 21},
                                           {"albums", 15}, {"network", 12}, {"identity", 7},   {"storage", 8},
                                           {"system", 6},  {"vessa", 12},   {"hubra", 6}};
  EXPECT_EQ(per_area, want);
  // The two ends of the length range: get_media has 9 bytes and get_media_storage_breakdown has
  // 27.
  EXPECT_NE(find_command("get_media"), nullptr);
  EXPECT_NE(find_command("get_media_storage_breakdown"), nullptr);
}

TEST_F(DispatchTest, NamesMatchByteForByte) {
  auto served = run("get_peers");
  // No body yet: bound, then answered as unknown, but through the table.
  EXPECT_FALSE(served.ok);
  EXPECT_EQ(served.text, "Command get_peers not found");
  EXPECT_NE(find_command("get_peers"), nullptr);
  for (const std::string& name :
       std::vector<std::string>{"Get_peers", "get_peers ", "get_peer", "get_peer", "abcdefgh",
                                std::string(28, 'a'), std::string("get_pe\0rs", 9), std::string("")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
    Call c;
    c.name = name;
    // The return value tells the caller at once that nobody serves the name; run() then shows that
    // the host gets an error text as well.
    EXPECT_FALSE(dispatcher.invoke_handler(c));
    auto a = run(name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
}

TEST_F(DispatchTest, ArgumentsAreBoundInParameterOrderWithTheHostsTexts) {
  struct Case {
    const char* command;
    std::string args;
    const char* error;
  } cases[] = {
      {"get_messages", "{}",
       "invalid args `groupId` for command `get_messages`: command get_messages missing required key "
       "groupId"},
      {"get_messages_before", R"({"groupId":"g","beforeTimestamp":1.5})",
       "invalid args `beforeTimestamp` for command `get_messages_before`: invalid type: floating point "
       "`1.5`, "
       "expected i64"},
      {"seek_media_download", R"({"cid":"c","byteOffset":-1})",
       "invalid args `byteOffset` for command `seek_media_download`: invalid value: integer `-1`, expected "
       "u64"},
      {"set_vessa_capacity_gb", R"({"capacityGb":4294967296})",
       "invalid args `capacityGb` for command `set_vessa_capacity_gb`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"get_messages", R"({"groupId":null})",
       "invalid args `groupId` for command `get_messages`: invalid type: null, expected a string"},
      {"share_files", R"({"paths":["a",3]})",
       "invalid args `paths` for command `share_files`: invalid type: integer `3`, expected a string"},
      {"set_filter_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_filter_enabled`: invalid type: string \"true\", expected a "
       "boolean"},
      // The first unreadable key in parameter order is the one reported.
      {"send_message", R"({"text":5})",
       "invalid args `groupId` for command `send_message`: command send_message missing required key "
       "groupId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args);
    auto a = run(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
  }
}

TEST_F(DispatchTest, OptionalNullSurplusKeysAndBytesPayloads) {
  // Null and absent optionals, and keys nobody reads, all bind; the row then answers.
  for (const std::string& args : std::vector<std::string>{
           R"({"groupId":"g","limit":null,"surplus":[1,{"x":2}]})", R"({"groupId":"g"})"}) {
    // The "not found" text proves that binding succeeded, since a binding error would begin with
    // "invalid args".
    EXPECT_EQ(run("get_messages", args).text, "Command get_messages not found");
  }
  auto bytes = run("share_file_data", Bytes{1, 2, 3});
  EXPECT_EQ(bytes.text,
            "invalid args `fileData` for command `share_file_data`: command share_file_data expected a value "
            "for key "
            "fileData but the IPC call used a bytes payload");
  // A command without arguments does not look at its payload.
  EXPECT_EQ(run("get_app_version", Bytes{1}).text, "Command get_app_version not found");
  EXPECT_EQ(run("list_groups", std::string("{\"anything\":true}")).text, "Command list_groups not found");
}

TEST_F(DispatchTest, RestartRunsOnTheCallingThreadAndNeverAnswers) {
  // host.call is used instead of run(), which would report the missing answer as a failure.
  auto slot = host.call(dispatcher, "restart_app");
  EXPECT_EQ(host.restarts, 1);  // already, before invoke_handler returned
  // A wait of zero seconds only looks whether an answer is there, so the test is not held up by
  // one that does not come.
  EXPECT_FALSE(host.answer(slot, std::chrono::seconds(0)));
}

TEST(TypedBody, ConvertsBoundArgumentsToParameters) {
  // The template types must follow the order and kinds of the row's arguments below, because bound
  // values are matched to parameters by position and not by name.
  auto body = typed_body<std::string, std::optional<std::uint64_t>, std::vector<std::string>, std::int64_t>(
      [](const CommandContext&, std::string g, std::optional<std::uint64_t> limit,
         std::vector<std::string> ids, std::int64_t ts) -> Task<CommandAnswer> {
        co_return to_json(g + ":" + (limit ? std::to_string(*limit) : "none") + ":" +
                          std::to_string(ids.size()) + ":" + std::to_string(ts));
      });
  CommandRow row{"typed_body_row",
                 "test",
                 {{"g", ArgKind::text},
                  {"limit", ArgKind::u64, true},
                  {"ids", ArgKind::text_list},
                  {"ts", ArgKind::i64}},
                 body};
  // limit is absent from the JSON, which is allowed because its row entry is marked optional. It
  // reaches the body as an empty optional and is printed as "none".
  auto args = bind_arguments(row, std::string(R"({"g":"x","ids":["a","b"],"ts":-7})"));
  ASSERT_TRUE(args) << args.error();
  auto out = block_on(body(CommandContext{}, std::move(*args)));
  ASSERT_TRUE(out);
  // The extra quotes are there because to_json turns the string into JSON text.
  EXPECT_EQ(out->text, "\"x:none:2:-7\"");
}

TEST(Dispatcher, CallsFinishInTheOrderTheirBodiesFinishAndAnswerOnce) {
  Runtime rt(2, 1);
  HostDouble host;
  // Bodies that finish when the test says so.
  Channel<int> release_first(rt.executor(), 1);
  std::vector<CommandRow> table = {
      {"first_call",
       "test",
       {},
       [&](const CommandContext&, std::vector<BoundArg>) -> Task<CommandAnswer> {
         co_await release_first.receive();
         co_return to_json(1);
       }},
      {"second_call",
       "test",
       {},
       [](const CommandContext&, std::vector<BoundArg>) -> Task<CommandAnswer> {
         co_return std::unexpected(std::string("Network task dropped"));
       }},
      {"throwing_call",
       "test",
       {},
       [](const CommandContext&, std::vector<BoundArg>) -> Task<CommandAnswer> {
         throw std::runtime_error("boom");
         // Not reached, but the co_return makes the lambda a coroutine. Without it the exception
         // would leave the plain call instead of the task.
         co_return to_json(0);
       }},
  };
  // Given a table of its own, the dispatcher serves these three rows in place of the application's
  // commands.
  Dispatcher d(rt.executor(), nullptr, table);
  auto a = host.call(d, "first_call");
  auto b = host.call(d, "second_call");
  // Waiting for the second call while the first is still held shows that a pending body does not
  // block the others.
  auto second = host.answer(b);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->ok);
  EXPECT_EQ(second->text, "Network task dropped");
  // The first call was made earlier but is not in the list yet: the order is that of the answers.
  EXPECT_EQ(host.order(), std::vector<std::size_t>{b});
  ASSERT_TRUE(release_first.try_send(0));
  auto first = host.answer(a);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok);
  EXPECT_EQ(first->text, "1");
  EXPECT_EQ(host.order(), (std::vector<std::size_t>{b, a}));

  auto c = host.call(d, "throwing_call");
  auto thrown = host.answer(c);
  ASSERT_TRUE(thrown);
  // An exception in a body reaches the host as an error answer, so the caller is not left waiting.
  EXPECT_FALSE(thrown->ok);
  // The sum would exceed 3 if a call were answered twice, for instance once by the body and again
  // on clean-up.
  EXPECT_EQ(host.answer_count(a) + host.answer_count(b) + host.answer_count(c), 3u);
}

}  // namespace
}  // namespace qb::desktop::dispatch_test
