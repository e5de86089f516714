/*
 * Adapts a NetworkHandle to the DownloadNetwork interface, so the scheduler depends on that
 * interface rather than on the handle. Calls are forwarded to the handle owned by the adapter,
 * with arguments moved where they were taken by value; only the broadcast request goes through the
 * handle's command channel instead.
 */
#include "desktop/src/download_scheduler/scheduler_types.h"

namespace qb::desktop::download_scheduler {

namespace seam_detail {

class HandleNetwork final : public DownloadNetwork {
 public:
  explicit HandleNetwork(NetworkHandle h) : h_(std::move(h)) {}

  Task<std::expected<MediaMeta, std::string>> request_media_meta(PeerId peer, std::string cid) override {
    return h_.request_media_meta(std::move(peer), std::move(cid));
  }
  Task<std::expected<Bytes, std::string>> request_media_chunk(PeerId peer, std::string cid,
                                                              std::uint64_t offset,
                                                              std::uint32_t length) override {
    return h_.request_media_chunk(std::move(peer), std::move(cid), offset, length);
  }
  Task<PeerSet> find_media_providers(std::string cid) override {
    return h_.find_media_providers(std::move(cid));
  }
  Task<std::vector<PeerId>> connected_peers() override { return h_.connected_peers(); }
  Task<std::vector<PeerId>> connected_peers_with_roles() override { return h_.connected_peers_with_roles(); }
  Task<void> start_providing(std::string cid) override { return h_.start_providing(std::move(cid)); }
  // Queues a command and returns without waiting. Nothing looks at what try_send reports, so a
  // caller cannot learn here whether the command was accepted.
  void request_media_from_all_now(std::string cid) override {
    h_.commands().try_send(NetworkCommand{net_cmd::RequestMediaFromAll{std::move(cid)}});
  }
  std::vector<PeerId> known_media_sources(const std::string& cid) override {
    return h_.known_media_sources(cid);
  }

 private:
  NetworkHandle h_;
};

}  // namespace seam_detail

// The returned pointer shares ownership of the adapter, and with it the handle moved inside.
std::shared_ptr<DownloadNetwork> network_handle_download_network(NetworkHandle handle) {
  return std::make_shared<seam_detail::HandleNetwork>(std::move(handle));
}

}  // namespace qb::desktop::download_scheduler
