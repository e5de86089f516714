/*
 * Checks the contract between the program's typed events and the page that receives them: each
 * event's name, the exact JSON text its payload becomes, and which payload types compile. The
 * run-time tests that inspect output send events through a handle whose callback stores name and
 * payload in a vector, then compare that vector with literal strings. A further test emits through
 * a handle with no callback. The static assertions at the end run during compilation, so a payload
 * rule that loosens or tightens there breaks the build rather than a test.
 */
#include "desktop/src/state/events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

namespace qb::desktop::events_test {
namespace {

// An application handle whose emit records what reaches the page.
struct CapturingApp {
  std::vector<std::pair<std::string, std::string>> sent;
  // The lambda holds this object's address, so a copied or moved instance would still append to
  // the original's list. Keep each instance where it was constructed.
  AppHandle app{
      [this](std::string_view name, std::string payload) { sent.emplace_back(name, std::move(payload)); },
      nullptr};
};

TEST(Events, NamesAreTheOnesThePageSubscribesTo) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {events::kNewMessage.name, "new-message"},
      {events::kMessageDeleted.name, "message-deleted"},
      {events::kGroupsChanged.name, "groups-changed"},
      {events::kGroupDeleted.name, "group-deleted"},
      {events::kDirectoryUpdated.name, "directory-updated"},
      {events::kModerationUpdated.name, "moderation-updated"},
      {events::kTombstoneCreated.name, "tombstone-created"},
      {events::kNetworkStats.name, "network-stats"},
      {events::kNewListener.name, "new-listener"},
      {events::kHubraDiscovered.name, "hubra-discovered"},
      {events::kMediaReady.name, "media-ready"},
      {events::kMediaProgress.name, "media-progress"},
      {events::kMediaSearching.name, "media-searching"},
      {events::kMediaSource.name, "media-source"},
      {events::kUploadProgress.name, "upload-progress"},
      {events::kGroupMembersUpdated.name, "group-members-updated"},
      {events::kAttestationsBatch.name, "attestations-batch"},
      {events::kHealthUpdated.name, "health-updated"},
      {events::kPeersChanged.name, "peers-changed"},
      {events::kReputationUpdated.name, "reputation-updated"},
      {events::kNetworkStatus.name, "network-status"},
      {events::kNostrStatus.name, "nostr-status"},
      {events::kNostrPeersDiscovered.name, "nostr-peers-discovered"},
      {events::kVessaConfirmed.name, "vessa-confirmed"},
      {events::kVessaFragmentStored.name, "vessa-fragment-stored"},
      {events::kShareDownloadError.name, "share-download-error"},
      {events::kMigrateProgress.name, "migrate-progress"},
      {events::kStorageVolumeStatus.name, "storage-volume-status"},
      {events::kMediaStorageChanged.name, "media-storage-changed"},
  };
  // Catches a row pasted twice: its name would still match its own expected text, but the set
  // would hold 28 entries instead of 29. An event left out of the table goes unnoticed, so a new
  // one needs a row here and a higher count below.
  std::set<std::string_view> distinct;
  for (const auto& [name, expected] : names) {
    EXPECT_EQ(name, expected);
    distinct.insert(name);
  }
  EXPECT_EQ(distinct.size(), 29u);
}

TEST(Events, NewMessageCarriesAViewOrTheNameOfABatchSource) {
  CapturingApp page;
  MessageView m;
  m.id = "m1";
  m.group_id = "g";
  m.text = "hola";
  m.timestamp = 1;
  m.time_str = "00:00";
  emit(page.app, events::kNewMessage, m);
  emit(page.app, events::kNewMessage, events::kFromHttpPull);
  emit(page.app, events::kNewMessage, std::string(events::kFromP2pSync));
  emit(page.app, events::kNewMessage, MessageViewOrText{std::string(events::kFromSync)});
  // Stops the test here on a wrong count, because the lines below index the vector up to element
  // 3.
  ASSERT_EQ(page.sent.size(), 4u);
  EXPECT_EQ(page.sent[0].first, "new-message");
  // A view goes out as its own JSON object, while a batch source goes out as a quoted JSON string.
  EXPECT_EQ(page.sent[0].second, to_json(m).text);
  const auto view = nlohmann::json::parse(page.sent[0].second);
  EXPECT_EQ(view.size(), 18u);  // no media, thread or thumbnail keys
  EXPECT_FALSE(view.contains("reply_to_id"));
  EXPECT_EQ(page.sent[1], (std::pair<std::string, std::string>{"new-message", R"("http-pull")"}));
  EXPECT_EQ(page.sent[2].second, R"("p2p-sync")");
  EXPECT_EQ(page.sent[3].second, R"("sync")");
}

TEST(Events, PayloadKindsBecomeTheirJson) {
  CapturingApp page;
  emit(page.app, events::kHubraDiscovered, 0);
  emit(page.app, events::kNetworkStatus, std::nullopt);
  // JsonText passes through verbatim; a plain string, such as the status text below, gains quotes.
  emit(page.app, events::kNetworkStatus, JsonText{R"({"nat_status":"Peer abierto"})"});
  emit(page.app, events::kGroupsChanged, events::kGroupNameResolved);
  emit(page.app, events::kGroupsChanged, JsonText{R"({"deleted":"g"})"});
  emit(page.app, events::kPeersChanged, 3);
  emit(page.app, events::kNostrStatus, "Error: clave invalida");
  // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit integer would
  // typically print it as -1.
  emit(page.app, events::kAttestationsBatch, AttestationCounts{{"c1", 2}, {"c2", 4294967295u}});
  // An empty map must become an empty object, not null.
  emit(page.app, events::kAttestationsBatch, AttestationCounts{});
  emit(page.app, events::kUploadProgress, {"u", "f", "video/mp4", 1, 4, 2, 2, 25});
  emit(page.app, events::kStorageVolumeStatus, {"vessa", "relocated", "/new", "v1", "/old"});
  emit(page.app, events::kMediaReady, std::string(64, 'c'));
  const std::vector<std::pair<std::string, std::string>> expected{
      {"hubra-discovered", "0"},
      {"network-status", "null"},
      {"network-status", R"({"nat_status":"Peer abierto"})"},
      {"groups-changed", R"("name-resolved")"},
      {"groups-changed", R"({"deleted":"g"})"},
      {"peers-changed", "3"},
      {"nostr-status", R"("Error: clave invalida")"},
      {"attestations-batch", R"({"c1":2,"c2":4294967295})"},
      {"attestations-batch", "{}"},
      {"upload-progress",
       R"({"upload_id":"u","filename":"f","mime_type":"video/mp4","bytes_sent":1,"bytes_total":4,)"
       R"("speed_bps":2,"eta_secs":2,"pct":25})"},
      {"storage-volume-status",
       R"({"role":"vessa","status":"relocated","path":"/new","expected_volume_id":"v1","previous_path":"/old"})"},
      {"media-ready", "\"" + std::string(64, 'c') + "\""},
  };
  // Compares the whole list as text, so emit order, event count and the key order inside each
  // object all matter.
  EXPECT_EQ(page.sent, expected);
}

// Passes if both calls return without crashing or throwing; there is no output to inspect.
TEST(Events, AHandleWithoutAPageDropsTheEvent) {
  AppHandle no_page;
  emit(no_page, events::kMediaReady, "c");
  emit(no_page, events::kNewMessage, MessageView{});
  SUCCEED();
}

// A payload of the wrong kind is refused at compile time.
template <class Payload, class Arg>
concept Emittable = requires(const AppHandle& app, const Event<Payload>& e, const Arg& a) {
  // The concept turns false only if emit's declaration rejects the argument. A check moved into
  // emit's body would not be seen here.
  emit(app, e, a);
};
static_assert(Emittable<std::uint32_t, unsigned>);
static_assert(!Emittable<std::uint32_t, std::string>);
// Ready-made JSON is refused where the event carries a plain string.
static_assert(!Emittable<std::string, JsonText>);
static_assert(!Emittable<UploadProgress, StorageVolumeStatus>);
static_assert(Emittable<MessageViewOrText, MessageView>);
static_assert(!Emittable<MessageViewOrText, UploadProgress>);

}  // namespace
}  // namespace qb::desktop::events_test
