// The named events the back end pushes to the page, each typed with the kind of payload it
// carries, and the one helper that sends them: every event reaches the page through
// emit(app, events::kX, payload), which writes the payload as compact JSON and hands it to
// the application handle. A payload of the wrong kind does not compile. The constants are
// immutable and emit may be called from any thread (AppHandle::emit is).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/src/json_writer.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/status_records.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

// An event name together with the type of its payload. The payload type decides the JSON:
// a record writes its object, std::string a JSON string, an integer a number, JsonText a
// value the emitter built for the occasion, an empty optional null.
template <class Payload>
struct Event {
  std::string_view name;
};

// "new-message": one message received over gossip, or the text naming the source of a batch
// of stored messages (the page then reloads the group).
using MessageViewOrText = std::variant<MessageView, std::string>;
// "groups-changed": a text naming the change, or the object that delete_group builds.
using TextOrJson = std::variant<std::string, JsonText>;
// "network-status": the watchdog's object, or null from the firewall rule check.
using JsonOrNull = std::optional<JsonText>;
// "attestations-batch": attestation count by CID.
using AttestationCounts = std::map<std::string, std::uint32_t>;

namespace events {

inline constexpr Event<MessageViewOrText> kNewMessage{"new-message"};
inline constexpr Event<JsonText> kMessageDeleted{"message-deleted"};
inline constexpr Event<TextOrJson> kGroupsChanged{"groups-changed"};
inline constexpr Event<JsonText> kGroupDeleted{"group-deleted"};
inline constexpr Event<std::string> kDirectoryUpdated{"directory-updated"};
inline constexpr Event<std::string> kModerationUpdated{"moderation-updated"};
inline constexpr Event<JsonText> kTombstoneCreated{"tombstone-created"};
inline constexpr Event<std::size_t> kNetworkStats{"network-stats"};
inline constexpr Event<std::string> kNewListener{"new-listener"};
inline constexpr Event<std::uint32_t> kHubraDiscovered{"hubra-discovered"};
inline constexpr Event<std::string> kMediaReady{"media-ready"};
inline constexpr Event<JsonText> kMediaProgress{"media-progress"};
inline constexpr Event<JsonText> kMediaSearching{"media-searching"};
inline constexpr Event<JsonText> kMediaSource{"media-source"};
inline constexpr Event<UploadProgress> kUploadProgress{"upload-progress"};
inline constexpr Event<JsonText> kGroupMembersUpdated{"group-members-updated"};
inline constexpr Event<AttestationCounts> kAttestationsBatch{"attestations-batch"};
inline constexpr Event<JsonText> kHealthUpdated{"health-updated"};
inline constexpr Event<std::size_t> kPeersChanged{"peers-changed"};
inline constexpr Event<JsonText> kReputationUpdated{"reputation-updated"};
inline constexpr Event<JsonOrNull> kNetworkStatus{"network-status"};
inline constexpr Event<std::string> kNostrStatus{"nostr-status"};
inline constexpr Event<std::uint32_t> kNostrPeersDiscovered{"nostr-peers-discovered"};
inline constexpr Event<JsonText> kVessaConfirmed{"vessa-confirmed"};
inline constexpr Event<JsonText> kVessaFragmentStored{"vessa-fragment-stored"};
inline constexpr Event<std::string> kShareDownloadError{"share-download-error"};
inline constexpr Event<JsonText> kMigrateProgress{"migrate-progress"};
inline constexpr Event<StorageVolumeStatus> kStorageVolumeStatus{"storage-volume-status"};
inline constexpr Event<JsonText> kMediaStorageChanged{"media-storage-changed"};

// Payload texts of "new-message": where a batch of stored messages came from.
inline constexpr char kFromP2pSync[] = "p2p-sync";
inline constexpr char kFromHttpPull[] = "http-pull";
inline constexpr char kFromNostrHubraSync[] = "nostr-hubra-sync";
inline constexpr char kFromSync[] = "sync";
// Payload texts of "groups-changed".
inline constexpr char kGroupNameUpdated[] = "name-updated";
inline constexpr char kGroupNameResolved[] = "name-resolved";
inline constexpr char kGroupSyncName[] = "sync-name";
// Payload texts of "directory-updated".
inline constexpr char kDirectoryMetaUpdated[] = "meta-updated";
inline constexpr char kDirectoryNewGroup[] = "new-group";
inline constexpr char kDirectoryDirSync[] = "dir-sync";
inline constexpr char kDirectoryHubraFetch[] = "hubra-fetch";

}  // namespace events

// Sends `event` with `payload` to every page that listens. Without a page (an application
// handle that has no emit) the event is dropped, as it would be with no listener.
template <class Payload>
void emit(const AppHandle& app, const Event<Payload>& event, const std::type_identity_t<Payload>& payload) {
  if (!app.emit) return;
  JsonText json = to_json(payload);
  app.emit(event.name, std::move(json.text));
}

namespace events_detail {
// Whether `Arg` is one of the forms a payload of type `Payload` may take (an alternative of
// a variant, the value of an optional), so that it writes the same JSON as the payload.
template <class Arg, class Payload>
inline constexpr bool kPayloadForm = false;
template <class Arg, class... Ts>
inline constexpr bool kPayloadForm<Arg, std::variant<Ts...>> = (std::same_as<Arg, Ts> || ...);
template <class Arg, class T>
inline constexpr bool kPayloadForm<Arg, std::optional<T>> = std::same_as<Arg, T>;
}  // namespace events_detail

// The same for one form of a payload that has several ("new-message" with a MessageView):
// the record is written where it is, without first being copied into the payload type.
template <class Payload, class Arg>
requires events_detail::kPayloadForm<Arg, Payload>
void emit(const AppHandle& app, const Event<Payload>& event, const Arg& payload) {
  if (!app.emit) return;
  JsonText json = to_json(payload);
  app.emit(event.name, std::move(json.text));
}

}  // namespace qb::desktop
