// UI record benchmark: a list of 10,000 message views written with JsonWriter, beside the same
// list built as an nlohmann::ordered_json tree and dumped (the usual way of producing such a
// text), on the same records in the same run. Both must give the same bytes; the ratio
// writer / reference is printed for a list of plain text messages and for one in which every
// message carries media with an inline 8 KiB thumbnail.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/json_writer.h"
#include "desktop/src/state/ui_records.h"

namespace {

using qb::desktop::MessageView;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;
constexpr std::size_t kThumbBytes = 8 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ui_records_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<MessageView> make_messages(bool with_media) {
  std::mt19937 rng(7);
  std::vector<MessageView> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    MessageView m;
    m.id = fmt::format("{:08x}-{:04}-msg", i * 2654435761u, i);
    m.group_id = "group-007";
    m.sender_name = i % 3 ? "Ana Mar\xc3\xad"
                            "a"
                          : "Luis";
    m.sender_peer_id = fmt::format("12D3KooW{:040}", rng() % 1000);
    m.text = fmt::format("mensaje {} del grupo: \"hola\", qu\xc3\xa9 tal?{}", i,
                         i % 7 ? "" : "\nsegunda l\xc3\xadnea");
    m.timestamp = 1'700'000'000 + i * 13;
    m.time_str = fmt::format("{:02}:{:02}", (i / 60) % 24, i % 60);
    m.is_own = i % 4 == 0;
    m.media_available = true;
    if (i % 9 == 0) m.reply_to_id = fmt::format("{:08x}-reply", i);
    if (with_media) {
      m.media_cid = fmt::format("{:064x}", i);
      m.media_type = i % 10 ? "image/jpeg" : "video/mp4";
      m.media_filename = fmt::format("IMG_{:04}.jpg", i);
      m.media_size = 2'000'000 + i;
      m.media_width = 1920;
      m.media_height = 1080;
      m.media_on_disk = i % 3 == 0;
      m.media_start_ready = m.media_on_disk;
      m.thumb_cid = fmt::format("{:064x}", i + 1);
      m.thumb_data_b64.resize(kThumbBytes);
      for (auto& b : m.thumb_data_b64) b = static_cast<std::uint8_t>(rng());
      if (m.media_type == "video/mp4") {
        m.hls_manifest = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n";
        m.hls_init_cid = fmt::format("{:064x}", i + 2);
        for (int s = 0; s < 8; ++s) m.hls_segment_cids.push_back(fmt::format("{:064x}", i * 100 + s));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string with_writer(const std::vector<MessageView>& list) { return qb::to_json(list).text; }

// The reference: a tree of the same keys in the same order, then one dump.
std::string with_nlohmann(const std::vector<MessageView>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : list) {
    nlohmann::ordered_json o;
    o["id"] = m.id;
    o["group_id"] = m.group_id;
    o["sender_name"] = m.sender_name;
    o["sender_peer_id"] = m.sender_peer_id;
    o["text"] = m.text;
    o["timestamp"] = m.timestamp;
    o["time_str"] = m.time_str;
    o["is_own"] = m.is_own;
    o["media_cid"] = m.media_cid;
    o["media_type"] = m.media_type;
    o["media_filename"] = m.media_filename;
    o["media_size"] = m.media_size;
    o["media_width"] = m.media_width;
    o["media_height"] = m.media_height;
    o["media_available"] = m.media_available;
    o["media_on_disk"] = m.media_on_disk;
    o["media_start_ready"] = m.media_start_ready;
    o["thumb_cid"] = m.thumb_cid;
    if (!m.thumb_data_b64.empty()) o["thumb_data_b64"] = qb::base64_encode(m.thumb_data_b64);
    if (!m.hls_manifest.empty()) o["hls_manifest"] = m.hls_manifest;
    if (!m.hls_init_cid.empty()) o["hls_init_cid"] = m.hls_init_cid;
    if (!m.hls_segment_cids.empty()) o["hls_segment_cids"] = m.hls_segment_cids;
    if (!m.reply_to_id.empty()) o["reply_to_id"] = m.reply_to_id;
    if (!m.reshare_of_msg_id.empty()) o["reshare_of_msg_id"] = m.reshare_of_msg_id;
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

// Runs `op` repeatedly for about `budget` and returns the mean time per call in µs.
template <class F>
double time_per_call(F&& op, std::chrono::milliseconds budget = std::chrono::milliseconds(1500)) {
  op();  // warm the cache and the allocator
  int n = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < budget) {
    op();
    ++n;
    now = Clock::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / n;
}

void run(const char* name, const std::vector<MessageView>& list) {
  const std::string ours = with_writer(list);
  if (ours != with_nlohmann(list)) die(fmt::format("{}: the two texts differ", name));
  std::size_t sink = 0;
  const double writer_us = time_per_call([&] { sink += with_writer(list).size(); });
  const double ref_us = time_per_call([&] { sink += with_nlohmann(list).size(); });
  const double mib = static_cast<double>(ours.size()) / (1024.0 * 1024.0);
  std::printf("%-40s %8.1f KiB   writer %9.1f µs (%7.1f MiB/s)   nlohmann %9.1f µs   ratio %5.2f\n", name,
              static_cast<double>(ours.size()) / 1024.0, writer_us, mib / (writer_us / 1e6), ref_us,
              writer_us / ref_us);
  if (sink == 0) die("nothing written");
}

}  // namespace

int main() {
  std::printf("ratio = writer / nlohmann::ordered_json (lower is faster)\n");
  run("10000 text messages", make_messages(false));
  run("10000 messages with 8 KiB thumbnails", make_messages(true));
  return 0;
}
