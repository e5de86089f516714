// A fake hubra node's HTTP API on a loopback address, on the scripted HTTP server: it keeps
// a directory, group histories, media, a blocklist and a version, serves every route the
// application asks a hubra node for, records each request with its method, path, decoded
// query, headers and body, and can be told per route to misbehave (an error status, silence,
// a body that is not JSON or too large, forged messages or media). It answers a raw
// "GET /health HTTP/1.1" probe like any HTTP client. Safe from any thread: the server runs
// on a thread of its own and every method locks the fake's state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/wire/records.h"
#include "desktop/testing/http_fixture_server.h"

namespace qb::desktop::testing {

class FakeHubraApi {
 public:
  enum class Route { health, directory, group, messages, push, media, lookup, blocklist, version };

  enum class Fault {
    none,
    not_found,        // 404
    server_error,     // 500
    stall,            // no answer; the connection stays open
    not_json,         // a 200 whose body is HTML
    huge_body,        // a 200 with an 80 MiB body
    wrong_hash,       // /media: bytes that are not the CID's
    other_group,      // /messages: the elements name another group
    stolen_ids,       // /messages: the messages up to `after`, sender and text changed
    non_hex_cids,     // /messages: media CIDs that are not hex (a path)
    empty_ids,        // /messages and /directory: elements without an id
    over_limit,       // /messages: `limit` plus five elements
    future_timestamp  // /messages: the elements dated ten years after `now_hint`
  };

  // One request as the fake saw it.
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;  // percent-decoded
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  static constexpr std::size_t kHugeBody = 80u * 1024 * 1024;

  explicit FakeHubraApi(const std::string& ip = "127.0.0.1", std::uint16_t port = 0)
      : server_(ip, nullptr, port) {
    server_.respond_with([this](const RecordedRequest& r) { return answer(r); });
  }

  // "http://ip:port", the entry a hubra list holds for this node.
  std::string base() const { return server_.url(""); }
  std::uint16_t port() const { return server_.port(); }
  HttpFixtureServer& server() { return server_; }

  void add_group(std::string id, std::string name) {
    std::lock_guard lock(mu_);
    groups_.emplace_back(std::move(id), std::move(name));
  }
  void add_message(core::ChatMessage m) {
    std::lock_guard lock(mu_);
    messages_[m.group_id].push_back(std::move(m));
  }
  // Media served under the SHA-256 of its bytes; the CID out. No content type: the header
  // is left out.
  std::string add_media(std::string bytes, std::optional<std::string> content_type = std::nullopt) {
    const std::string cid = sha256_hex(as_bytes(bytes));
    std::lock_guard lock(mu_);
    media_[cid] = {std::move(bytes), std::move(content_type)};
    return cid;
  }
  // What "/lookup-media?cid=" names for a CID.
  void add_media_group(std::string cid, std::string group_id, std::string group_name) {
    std::lock_guard lock(mu_);
    media_groups_[std::move(cid)].emplace_back(std::move(group_id), std::move(group_name));
  }
  void set_blocklist(std::string json_array) {
    std::lock_guard lock(mu_);
    blocklist_ = std::move(json_array);
  }
  void set_version(std::string latest, std::optional<std::string> telegram = std::nullopt) {
    std::lock_guard lock(mu_);
    latest_ = std::move(latest);
    telegram_ = std::move(telegram);
  }
  // The reference time of the future_timestamp fault (Unix seconds).
  void set_now_hint(std::int64_t now) {
    std::lock_guard lock(mu_);
    now_hint_ = now;
  }
  void fault(Route route, Fault f) {
    std::lock_guard lock(mu_);
    faults_[route] = f;
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const auto& r : server_.requests()) out.push_back(parse(r));
    return out;
  }
  std::vector<Request> requests_to(std::string_view path) const {
    std::vector<Request> out;
    for (auto& r : requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  bool wait_for_requests(std::size_t n) const { return server_.wait_for_requests(n); }

  // The 18 keys of one "/messages" element.
  static nlohmann::json message_json(const core::ChatMessage& m) {
    std::string segments;
    for (const auto& s : m.hls_segment_cids) segments += (segments.empty() ? "" : ",") + s;
    return {{"id", m.id},
            {"group_id", m.group_id},
            {"sender_peer_id", hex_encode(m.sender_peer_id)},
            {"sender_name", m.sender_name},
            {"timestamp", m.timestamp},
            {"text", m.text},
            {"media_cid", m.media_cid},
            {"media_type", m.media_type},
            {"media_filename", m.media_filename},
            {"media_size", m.media_size},
            {"media_width", m.media_width},
            {"media_height", m.media_height},
            {"thumb_cid", m.thumb_cid},
            {"thumb_data_b64", base64_encode(m.thumb_data)},
            {"hls_manifest", m.hls_manifest},
            {"hls_init_cid", m.hls_init_cid},
            {"hls_segment_cids", segments},
            {"reshare_of_msg_id", m.reshare_of_msg_id}};
  }

 private:
  static std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        const auto byte = hex_decode(text.substr(i + 1, 2));
        if (byte && byte->size() == 1) {
          out += static_cast<char>((*byte)[0]);
          i += 2;
          continue;
        }
      }
      out += text[i] == '+' ? ' ' : text[i];
    }
    return out;
  }

  static Request parse(const RecordedRequest& r) {
    Request out;
    out.method = r.method;
    out.headers = r.headers;
    out.body = r.body;
    const auto q = r.target.find('?');
    out.path = r.target.substr(0, q);
    if (q == std::string::npos) return out;
    out.raw_query = r.target.substr(q + 1);
    std::string_view rest = out.raw_query;
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const auto eq = pair.find('=');
      out.query[percent_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    return out;
  }

  static FixtureResponse json_answer(const nlohmann::json& j) {
    return FixtureResponse::text(j.dump(), "application/json");
  }

  static std::optional<std::int64_t> number(const std::map<std::string, std::string>& q,
                                            const std::string& key) {
    auto it = q.find(key);
    if (it == q.end()) return std::nullopt;
    try {
      return std::stoll(it->second);
    } catch (...) {
      return std::nullopt;
    }
  }

  std::optional<Route> route_of(const Request& r) const {
    if (r.method == "POST") return r.path == "/push-message" ? std::optional(Route::push) : std::nullopt;
    if (r.path == "/health") return Route::health;
    if (r.path == "/directory") return Route::directory;
    if (r.path == "/group") return Route::group;
    if (r.path == "/messages") return Route::messages;
    if (r.path.starts_with("/media/")) return Route::media;
    if (r.path == "/lookup-media") return Route::lookup;
    if (r.path == "/blocklist.json") return Route::blocklist;
    if (r.path == "/version") return Route::version;
    return std::nullopt;
  }

  std::optional<FixtureResponse> answer(const RecordedRequest& recorded) {
    const Request r = parse(recorded);
    const auto route = route_of(r);
    if (!route) return std::nullopt;
    std::lock_guard lock(mu_);
    const Fault f = faults_.contains(*route) ? faults_.at(*route) : Fault::none;
    switch (f) {
      case Fault::not_found:
        return FixtureResponse::text("not found", "text/plain", 404);
      case Fault::server_error:
        return FixtureResponse::text("boom", "text/plain", 500);
      case Fault::stall:
        return FixtureResponse::no_answer();
      case Fault::not_json:
        return FixtureResponse::text("<html><body>hubra</body></html>", "text/html");
      case Fault::huge_body:
        return FixtureResponse::text(std::string(kHugeBody, ' '), "application/json");
      default:
        break;
    }
    switch (*route) {
      case Route::health:
        return FixtureResponse::text("OK");
      case Route::push:
        return FixtureResponse::text("", "text/plain", 202);
      case Route::directory: {
        nlohmann::json groups = nlohmann::json::array();
        for (const auto& [id, name] : groups_)
          groups.push_back({{"id", f == Fault::empty_ids ? std::string() : id}, {"name", name}});
        return json_answer({{"groups", groups}});
      }
      case Route::group: {
        const auto id = r.query.find("id");
        for (const auto& [gid, name] : groups_)
          if (id != r.query.end() && gid == id->second) return json_answer({{"id", gid}, {"name", name}});
        return FixtureResponse::text("no such group", "text/plain", 404);
      }
      case Route::messages:
        return json_answer({{"messages", page(r, f)}});
      case Route::media: {
        const std::string cid = r.path.substr(7);
        auto it = media_.find(cid);
        if (it == media_.end()) return FixtureResponse::text("no such media", "text/plain", 404);
        FixtureResponse out;
        out.body = f == Fault::wrong_hash ? it->second.first + "tampered" : it->second.first;
        if (it->second.second) out.headers.emplace_back("Content-Type", *it->second.second);
        return out;
      }
      case Route::lookup: {
        nlohmann::json groups = nlohmann::json::array();
        const auto cid = r.query.find("cid");
        if (cid != r.query.end())
          if (auto it = media_groups_.find(cid->second); it != media_groups_.end())
            for (const auto& [gid, name] : it->second)
              groups.push_back({{"group_id", gid}, {"group_name", name}});
        return json_answer({{"groups", groups}});
      }
      case Route::blocklist:
        return FixtureResponse::text(blocklist_, "application/json");
      case Route::version: {
        nlohmann::json v = nlohmann::json::object();
        if (latest_) v["latest"] = *latest_;
        if (telegram_) v["telegram"] = *telegram_;
        return json_answer(v);
      }
    }
    return std::nullopt;
  }

  // The group's messages after `after`, oldest first, at most `limit`, bent by the fault.
  nlohmann::json page(const Request& r, Fault f) const {
    const auto gid = r.query.find("group_id");
    const std::string group = gid == r.query.end() ? std::string() : gid->second;
    const std::int64_t after = number(r.query, "after").value_or(0);
    const std::int64_t limit = std::max<std::int64_t>(number(r.query, "limit").value_or(0), 0);
    std::vector<core::ChatMessage> all;
    if (auto it = messages_.find(group); it != messages_.end()) all = it->second;
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.id < b.id;
    });
    std::vector<core::ChatMessage> chosen;
    if (f == Fault::stolen_ids) {
      // What the asker already holds, rewritten as if another peer had sent it.
      for (auto m : all) {
        if (m.timestamp > after) continue;
        m.sender_peer_id = Bytes(36, 0xEE);
        m.text = "forged";
        chosen.push_back(std::move(m));
      }
    } else {
      for (const auto& m : all)
        if (m.timestamp > after && static_cast<std::int64_t>(chosen.size()) < limit) chosen.push_back(m);
    }
    if (f == Fault::over_limit) {
      chosen.clear();
      for (std::int64_t i = 0; i < limit + 5; ++i) {
        core::ChatMessage m;
        m.id = "extra-" + std::to_string(i);
        m.group_id = group;
        m.sender_peer_id = Bytes(36, 0x11);
        m.timestamp = after + 1 + i;
        m.text = "extra";
        chosen.push_back(std::move(m));
      }
    }
    nlohmann::json out = nlohmann::json::array();
    for (auto m : chosen) {
      if (f == Fault::other_group) m.group_id = group + "-other";
      if (f == Fault::non_hex_cids) m.media_cid = "../../etc/passwd";
      if (f == Fault::empty_ids) m.id.clear();
      if (f == Fault::future_timestamp) m.timestamp = now_hint_ + 10 * 365 * 24 * 3600;
      out.push_back(message_json(m));
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> groups_;
  std::map<std::string, std::vector<core::ChatMessage>> messages_;
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> media_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> media_groups_;
  std::string blocklist_ = "[]";
  std::optional<std::string> latest_;
  std::optional<std::string> telegram_;
  std::int64_t now_hint_ = 0;
  std::map<Route, Fault> faults_;
  // Last, so that it stops answering before the state it reads goes.
  HttpFixtureServer server_;
};

}  // namespace qb::desktop::testing
