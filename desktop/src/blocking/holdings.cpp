/*
 * Works out what this node holds, whom it can ask again and where it listens, keeping no state
 * between calls. Each function reads its arguments and builds a new result. listen_endpoints
 * passes addresses one by one to listen_endpoint_of and leaves out those that yield nothing.
 */
#include "desktop/src/blocking/holdings.h"

#include "base/src/encoding.h"
#include "core/src/media/store_layout.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::desktop::blocking {

std::vector<bool> cids_held_locally(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                                    const std::filesystem::path& media_root,
                                    std::span<const std::string> cids) {
  std::vector<bool> out;
  out.reserve(cids.size());
  for (const auto& cid : cids) {
    // A peer's text reaches neither the store nor a path unless it is a content id.
    bool held = false;
    if (is_cid(cid)) {
      // The fragment table is asked first, which spares the path lookup and the disk probes when
      // it has the id.
      held = store.has_fragment(cid);
      if (!held) {
        auto hint = store.get_media_path(cid);
        // A failed path lookup is treated like a missing hint, so the media folders are still
        // searched.
        held =
            core::media::find_media_file(data_dir, media_root, cid, hint ? *hint : std::nullopt).has_value();
      }
    }
    out.push_back(held);
  }
  return out;
}

std::optional<std::vector<p2p::PeerId>> media_retry_candidates(
    AsyncLocked<core::vessa::VessaRegistry>& registry, const p2p::PeerId& failed,
    const std::unordered_set<p2p::PeerId>& connected) {
  // The network task must not wait behind a writer of the registry.
  auto reg = registry.try_lock();
  // None means the registry was locked; an empty list means it was read and no peer qualified.
  if (!reg) return std::nullopt;
  std::vector<p2p::PeerId> out;
  for (const auto& peer : (*reg)->peers()) {
    if (peer.peer_id != failed && connected.contains(peer.peer_id)) out.push_back(peer.peer_id);
  }
  return out;
}

std::optional<ListenEndpoint> listen_endpoint_of(const p2p::Multiaddr& address) {
  const p2p::Component* ip = nullptr;
  const p2p::Component* transport = nullptr;
  for (const auto& c : address.components()) {
    if (c.protocol == p2p::Protocol::ip4 || c.protocol == p2p::Protocol::ip6) ip = &c;
    if (c.protocol == p2p::Protocol::tcp || c.protocol == p2p::Protocol::udp) transport = &c;
  }
  if (!ip || !transport) return std::nullopt;
  const auto port = transport->port();
  if (!port) return std::nullopt;
  return ListenEndpoint{ip->value_text(), transport->protocol == p2p::Protocol::tcp ? "tcp" : "udp", *port};
}

std::set<ListenEndpoint> listen_endpoints(std::span<const p2p::Multiaddr> listen_addresses) {
  std::set<ListenEndpoint> out;
  for (const auto& a : listen_addresses) {
    if (auto e = listen_endpoint_of(a)) out.insert(std::move(*e));
  }
  return out;
}

}  // namespace qb::desktop::blocking
