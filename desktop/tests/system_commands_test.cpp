/*
 * Exercises the version and restart commands both through a dispatcher, as a host would call them,
 * and by calling the functions behind them. The fixture fills a copy of the command table and
 * builds a dispatcher on it, and a host double records answers and counts restarts. The last test
 * checks the registration itself, apart from any dispatcher.
 */
#include "desktop/src/commands/system/system_commands.h"

#include <gtest/gtest.h>

#include "base/src/runtime.h"
#include "desktop/src/main/build_id.h"
#include "desktop/tests/host_double.h"

namespace qb::desktop::system_commands_test {
namespace {

using testing::HostDouble;

struct SystemCommandsTest : ::testing::Test {
  // Members are initialised in order of declaration, so the table and the runtime must stay above
  // the dispatcher, which is built from both.
  std::vector<CommandRow> table = [] {
    auto t = command_table();
    register_system_commands(t);
    return t;
  }();
  Runtime rt{2, 1};
  HostDouble host;
  Dispatcher dispatcher{rt.executor(), nullptr, table};

  // A missing answer is recorded as a failure but does not stop the test; the caller gets a
  // default Answer, so its own checks can run without reading an empty optional.
  testing::Answer run(std::string name, std::variant<std::string, Bytes> args = std::string("{}")) {
    auto a = host.answer(host.call(dispatcher, std::move(name), std::move(args)));
    EXPECT_TRUE(a) << "no answer";
    return a.value_or(testing::Answer{});
  }
};

TEST_F(SystemCommandsTest, TheVersionIsTheBuildIdEveryTime) {
  const std::string id(build_id());
  ASSERT_EQ(id.size(), 10u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  const auto first = run("get_app_version");
  EXPECT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text, "\"" + id + "\"");
  // The same id ends the node's agent.
  EXPECT_EQ(agent_string(), "quillbeam-desktop/" + id);
  // Arguments it does not read change nothing.
  const auto second = run("get_app_version", std::string(R"({"surplus":1})"));
  EXPECT_EQ(second.text, first.text);
  // Raw bytes are the other form arguments can take; the command must not try to parse them as
  // JSON.
  EXPECT_EQ(run("get_app_version", Bytes{1, 2}).text, first.text);
}

TEST_F(SystemCommandsTest, RestartHasTheHostRestartBeforeTheDispatchReturnsAndNeverAnswers) {
  const auto slot = host.call(dispatcher, "restart_app");
  // Checked straight after the call with no waiting, so a restart merely queued on the runtime
  // could fail here. The zero timeout below likewise looks only at what has already arrived.
  EXPECT_EQ(host.restarts, 1);
  EXPECT_FALSE(host.answer(slot, std::chrono::seconds(0)));
  // A second call restarts again: nothing about the first one lingers.
  (void)host.call(dispatcher, "restart_app");
  EXPECT_EQ(host.restarts, 2);
}

TEST_F(SystemCommandsTest, WithoutAnApplicationHandleTheRestartIsRefused) {
  std::optional<std::string> refused;
  // The call is built by hand, since one made by the host double would carry its application
  // handle.
  Call c;
  c.name = "restart_app";
  c.arguments = std::string("{}");
  c.reply.resolve = [](std::string) { ADD_FAILURE() << "answered"; };
  c.reply.reject = [&](std::string e) { refused = std::move(e); };
  // True means the command was recognised, even though it is refused; the refusal travels through
  // reject alone.
  EXPECT_TRUE(dispatcher.invoke_handler(c));
  EXPECT_EQ(refused, "state not managed for field `app` on command `restart_app`");
  EXPECT_EQ(host.restarts, 0);

  // A handle without a restart function and a null handle give the same error as a call with no
  // handle.
  auto no_restart = std::make_shared<AppHandle>();
  EXPECT_EQ(restart_application(no_restart).error(), *refused);
  EXPECT_EQ(restart_application(nullptr).error(), *refused);
  EXPECT_TRUE(restart_application(host.app));
  EXPECT_EQ(host.restarts, 1);
}

TEST(RegisterSystemCommands, FillsOnlyTheSystemRowsItServes) {
  const auto& before = command_table();
  // This copy is the one filled, so before still shows which rows had a body beforehand.
  auto table = before;
  register_system_commands(table);
  ASSERT_EQ(table.size(), before.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const bool ours = table[i].area == "system";
    // Checked in both directions: a system row must end up with a body, and any other row must
    // have one exactly if it had one before.
    EXPECT_EQ(static_cast<bool>(table[i].body), ours || static_cast<bool>(before[i].body)) << table[i].name;
  }
  // A table without those rows is left as it was.
  std::vector<CommandRow> other = {{"echo_text", "test", {}, {}}};
  register_system_commands(other);
  EXPECT_FALSE(other[0].body);
}

}  // namespace
}  // namespace qb::desktop::system_commands_test
