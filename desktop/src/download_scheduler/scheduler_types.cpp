/*
 * Stateless helpers for the scheduler: they sort peer errors, do the chunk arithmetic over a
 * bitmap and a total size, and build log and event text.
 */
#include "desktop/src/download_scheduler/scheduler_types.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/json_writer.h"

namespace qb::desktop::download_scheduler {

void SchedulerContext::emit(std::string_view name, std::string payload_json) const {
  if (!app || !app->emit) return;
  try {
    app->emit(name, std::move(payload_json));
  } catch (...) {
  }
}

bool lacks_file(std::string_view error) {
  // Matching is by case-sensitive substring, so "read error: not available" counts but "Not Found"
  // does not.
  for (std::string_view text : {"UnsupportedProtocol", "unsupported", "not found", "not available"})
    if (error.find(text) != std::string_view::npos) return true;
  return false;
}

bool SwarmTransfer::complete() const {
  // An empty bitmap counts as complete, because all_of is true over no entries.
  return std::all_of(bitmap.begin(), bitmap.end(), [](std::uint8_t b) { return b != 0; });
}

std::uint64_t SwarmTransfer::chunk_length(std::uint64_t index) const {
  if (index >= total_size / kChunkSize + 1) return 0;
  const std::uint64_t offset = index * kChunkSize;  // index <= total / 2 MiB: no overflow
  // Catches an exact multiple: with 4 MiB in total, index 2 passes the first test but starts right
  // at the end.
  if (offset >= total_size) return 0;
  return std::min<std::uint64_t>(kChunkSize, total_size - offset);
}

std::vector<std::uint64_t> next_missing_chunks(const std::vector<std::uint8_t>& bitmap, std::uint64_t start,
                                               std::uint64_t max) {
  std::vector<std::uint64_t> out;
  const std::uint64_t n = bitmap.size();
  if (n == 0 || max == 0) return out;
  // The return above for an empty bitmap keeps this from dividing by zero.
  start %= n;
  // One lap at most, so no index repeats. Bitmap {1,0,0,1,0} with start 3 and max 2 visits 3, 4,
  // 0, 1 and gives {4, 1}.
  for (std::uint64_t i = 0; i < n && out.size() < max; ++i) {
    const std::uint64_t j = (start + i) % n;
    if (bitmap[j] == 0) out.push_back(j);
  }
  return out;
}

std::string cid_prefix(std::string_view cid) { return std::string(cid.substr(0, 16)); }

std::string peer_list_text(const std::vector<PeerId>& peers) {
  std::string out = "[";
  for (std::size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("PeerId(\"{}\")", peers[i].to_base58());
  }
  return out + "]";
}

std::string progress_payload(std::string_view cid, std::uint64_t bytes_received, std::uint64_t total) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("cid").string(cid);
  w.key("bytes_received").u64(bytes_received);
  w.key("total_size").u64(total);
  w.end_object();
  return out;
}

}  // namespace qb::desktop::download_scheduler
