// Our events against nostr-tools (tests/nostr/tools.mjs): what we sign passes its
// verifyEvent, and what its finalizeEvent signs we read with the same id, for texts that
// every escape rule touches.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/src/encoding.h"
#include "core/src/nostr/event.h"
#include "p2p/tests/js_peer.h"

namespace qb::core::nostr_tools_test {
namespace {

using namespace nostr;
using json = nlohmann::json;
using p2p::testing::JsPeer;
using p2p::testing::JsPeerOptions;

// Runs one coroutine to its end on the calling thread and returns its result, or rethrows what it
// threw. An io_context that ran out of work stays stopped, so without restart() the second call
// would do nothing in run() and then wait in get() forever.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// Texts for tags and content: quotes, backslashes, every kind of control character, a NUL,
// and one-, two-, three- and four-byte UTF-8 (with the separators JSON leaves unescaped).
const std::vector<std::string>& awkward_texts() {
  // The text with the NUL is given its length, 8, since a plain literal would end at the NUL.
  static const std::vector<std::string> texts = {
      "say \"hi\"", "C:\\path\\to\\file", std::string("nul\0here", 8), "\x01\x02\x1f\x7f",
      "\b\f\n\r\t", "café 日本語 😀",      "line\u2028sep\u2029",       "",
  };
  return texts;
}

// Each test gets its own helper process and talks to it through run(). `io` is declared before
// `tools` so that it is destroyed after it: the peer uses its executor.
class NostrTools : public ::testing::Test {
 protected:
  // A missing node_modules is a failure and not a skip, so the comparison cannot drop out
  // unnoticed. The helper's "ready" has to be read here, or the first ask() would take it for its
  // answer.
  void SetUp() override {
    if (!std::filesystem::exists(p2p::testing::interop_dir("nostr") / "node_modules" / "nostr-tools"))
      GTEST_FAIL() << "run scripts/setup: tests/nostr has no node_modules";
    tools.emplace(io.get_executor(), JsPeerOptions::of("nostr").with_script("tools.mjs").stopping_on_close());
    ASSERT_TRUE(tools->started());
    ASSERT_EQ(run(io, tools->next()).value("event", ""), "ready");
  }
  json ask(const json& command) { return run(io, tools->ask(command.dump())); }

  asio::io_context io;
  std::optional<JsPeer> tools;
  NostrKeys keys = NostrKeys::from_secret(Bytes(32, 0x42)).value();
};

TEST_F(NostrTools, OurSignedEventsPassVerifyEvent) {
  std::vector<NostrEvent> ours;
  // The eight texts make nine events: one with all of them in its tags and empty content, then one
  // for each text as both tag value and content.
  Tags tags = {{"d", "qlbm3"}};
  for (const auto& t : awkward_texts()) tags.push_back({"x", t, t + t});
  ours.push_back(sign_event(keys, {10100, tags, ""}, 1'700'000'000));
  for (const auto& t : awkward_texts()) ours.push_back(sign_event(keys, {1, {{"t", t}}, t}, 1'700'000'123));
  for (const auto& ev : ours) {
    SCOPED_TRACE(ev.content);
    const json answer = ask({{"op", "verify"}, {"signed", json::parse(event_json(ev))}});
    EXPECT_EQ(answer.value("event", ""), "verified") << answer.dump();
    // The default is false, so an answer without "ok" counts as a failure.
    EXPECT_TRUE(answer.value("ok", false)) << event_json(ev);
  }
  // The check is real: a changed content fails there too.
  json bent = json::parse(event_json(ours.front()));
  bent["content"] = "changed";
  // Here the default is true for the same reason: a missing "ok" must not pass for a refusal.
  EXPECT_FALSE(ask({{"op", "verify"}, {"signed", bent}}).value("ok", true));
}

// The other direction: nostr-tools computes id and signature, and parse_event() accepts them only
// if it arrives at the same id from the decoded fields.
TEST_F(NostrTools, EventsItFinalizesReadWithTheSameId) {
  std::vector<json> templates;
  json tags = json::array();
  for (const auto& t : awkward_texts()) tags.push_back(json::array({"x", t}));
  templates.push_back({{"kind", 10100}, {"created_at", 1'700'000'000}, {"tags", tags}, {"content", ""}});
  // These tags hold a single value each, so the text stands where a tag's name normally does.
  for (const auto& t : awkward_texts())
    templates.push_back(
        {{"kind", 1}, {"created_at", 42}, {"tags", json::array({json::array({t})})}, {"content", t}});
  for (const auto& tmpl : templates) {
    SCOPED_TRACE(tmpl.dump());
    const json answer =
        ask({{"op", "finalize"}, {"secret", hex_encode(keys.secret_key())}, {"template", tmpl}});
    ASSERT_EQ(answer.value("event", ""), "finalized") << answer.dump();
    const json& theirs = answer["signed"];
    const auto read = parse_event(theirs.dump());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->id, theirs["id"].get<std::string>());
    EXPECT_EQ(read->pubkey, keys.public_key_hex());
    // Compared with the template and not with the answer, so a text altered on either side would
    // show.
    EXPECT_EQ(read->content, tmpl["content"].get<std::string>());
    EXPECT_EQ(read->tags, tmpl["tags"].get<Tags>());
  }
}

}  // namespace
}  // namespace qb::core::nostr_tools_test
