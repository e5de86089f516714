/*
 * Builds the desktop state from a fixed set of start-up parts and checks the values its cells
 * begin with, how stored text settings become flags, and that copied cell handles still reach the
 * same cells. The fixture holds one set of network channels and a test store; a fresh state is
 * built from them on request. Settings therefore have to be in the store before the state is
 * built.
 */
#include "desktop/src/state/app_state.h"

#include <gtest/gtest.h>

#include <set>

#include "core/tests/store_fixture.h"

namespace qb::desktop::app_state_test {
namespace {

struct AppStateTest : core::fixture::StoreTest {
  asio::io_context io;
  NetworkChannels ch = make_network_channels(io.get_executor());

  std::shared_ptr<AppState> build() {
    return build_app_state(AppStateParts{
        .data_dir = tmp.path(),
        .local_peer_id = p2p::Keypair::generate().peer_id(),
        .identity_key_bytes = {1, 2},
        .identity_is_new = true,
        .seed_phrase = "abandon",
        .profile = {},
        .media_server_port = 4242,
        .store = store,
        .network = NetworkHandle(io.get_executor(), ch.commands, ch.downloads, ch.seeks),
        .vessa_config = {},
        .vessa_registry = {},
        .hubra_enabled = false,
    });
  }
};

TEST_F(AppStateTest, TheFilterStartsOnUnlessTheSettingSaysOtherwise) {
  struct Case {
    std::optional<const char*> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"true", true}, {"false", false}, {"TRUE", false}, {"", false}};
  for (const auto& c : cases) {
    // Clearing the row first keeps one case's value out of the next, and leaves the key absent for
    // the case without a value. Only absence or the exact text "true" turns the filter on, so
    // "TRUE" and an empty text both turn it off.
    exec("DELETE FROM config WHERE key = 'moderation:filter_enabled'");
    if (c.value) {
      ASSERT_TRUE(store->set_config("moderation:filter_enabled", *c.value));
    }
    EXPECT_EQ(build()->filter_enabled->load(), c.on) << c.value.value_or("<absent>");
  }
}

TEST_F(AppStateTest, HubraEnabledIsExactlyTrue) {
  EXPECT_FALSE(read_hubra_enabled(*store));
  ASSERT_TRUE(store->set_config("hubra:enabled", "true"));
  EXPECT_TRUE(read_hubra_enabled(*store));
  ASSERT_TRUE(store->set_config("hubra:enabled", "True"));
  EXPECT_FALSE(read_hubra_enabled(*store));
}

TEST_F(AppStateTest, CellsStartAtTheirInitialValues) {
  auto s = build();
  const NetworkStatus st = s->network_status->get();
  EXPECT_EQ(st.nat_status, "Desconocido");
  EXPECT_EQ(st.ip_stack, "Detectando...");
  EXPECT_EQ(st.upnp_status, "pending");
  EXPECT_EQ(st.upnp_detail, "Esperando puertos...");
  EXPECT_EQ(st.nostr_status, "Conectando...");
  EXPECT_TRUE(st.strategies.empty());

  auto nostr = s->nostr_status->try_lock();
  ASSERT_TRUE(nostr);
  ASSERT_EQ((*nostr)->relays.size(), 30u);
  std::set<std::string> urls;
  for (const auto& r : (*nostr)->relays) {
    EXPECT_TRUE(r.url.starts_with("wss://")) << r.url;
    EXPECT_EQ(r.status, "pending");
    EXPECT_FALSE(r.peer_id);
    urls.insert(r.url);
  }
  // The set drops repeats, so 30 entries from 30 relays means no URL occurs twice.
  EXPECT_EQ(urls.size(), 30u);

  EXPECT_EQ(s->hubra_scope->get(), "all");
  EXPECT_EQ(s->foreground_until_ms->load(), 0u);
  EXPECT_FALSE(s->peers_changed->load());
  EXPECT_FALSE(s->current_group->get());
  EXPECT_EQ(s->media_server_port, 4242);
  EXPECT_TRUE(s->identity_is_new);
  // 536,870,912 bytes is 512 MiB.
  EXPECT_EQ(s->hls_cache->with([](auto& c) { return c.max_bytes(); }), 536'870'912u);
}

TEST_F(AppStateTest, TasksHoldingACellSeeTheCommandsChanges) {
  auto s = build();
  auto task_ref = s->current_group;  // what start-up hands a task
  s->current_group->set("g1");
  s->current_group->set("g2");
  EXPECT_EQ(task_ref->get(), std::optional<std::string>("g2"));
  // Each lock below is a temporary released at the end of its statement, so the second try_lock
  // finds the map free.
  auto uploads = s->uploads;
  auto entry = std::make_shared<UploadEntry>();
  (*uploads->try_lock())->emplace("u1", entry);
  (*(*s->uploads->try_lock())).at("u1")->cancelled = true;
  EXPECT_TRUE(entry->cancelled.load());
}

}  // namespace
}  // namespace qb::desktop::app_state_test
