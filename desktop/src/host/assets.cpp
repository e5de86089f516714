/*
 * Answers page requests from an in-memory table: a path is matched to its entry, the entry's bytes
 * are unpacked on demand, and a file name's ending gives its content type.
 */
#include "desktop/src/host/assets.h"

#include <brotli/decode.h>

namespace qb::desktop::host {

const AssetEntry* find_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  const AssetEntry* index = nullptr;
  for (const auto& e : table.entries) {
    // An entry named "/" is passed over, so the root request falls through to index.html;
    // "/app.js?v=2" has become "/app.js" by now.
    if (e.path == path && path != "/") return &e;
    if (e.path == "/index.html") index = &e;
  }
  return index;
}

std::expected<std::string, std::string> decompress_asset(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  std::size_t out_size = out.size();
  const auto r = BrotliDecoderDecompress(entry.brotli.size(), entry.brotli.data(), &out_size,
                                         reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream longer than the buffer fails to decode, and a shorter one shows up in out_size.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.size) {
    return std::unexpected("damaged asset " + std::string(entry.path));
  }
  return out;
}

std::string_view asset_content_type(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return {};
}

}  // namespace qb::desktop::host
