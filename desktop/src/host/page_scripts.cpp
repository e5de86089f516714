/*
 * Builds the page's scripts and unwraps what the shim sends back. The key from make_bridge_key is
 * written into host_shim_script, whose post wraps each message with it; open_shim_envelope checks
 * the key and returns the inner message as JSON text. link_script uses that same post when the
 * shim exists, and otherwise opens a WebSocket with the token from the page's URL hash.
 */
#include "desktop/src/host/page_scripts.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/src/encoding.h"

namespace qb::desktop::host {

std::string make_bridge_key() {
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  return hex_encode(ByteSpan(key.data(), key.size()));
}

// The text passes through fmt::format, so the script's own braces are doubled. The key is put
// between quotes unescaped, so it must hold no quote or backslash; hex digits meet that.
std::string host_shim_script(std::string_view key) {
  // Everything the shim relies on is taken before any script of the page runs, so the page
  // cannot wrap it to read the key.
  return fmt::format(R"js((() => {{
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.{0};
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = "{1}";
  const host = Object.freeze({{
    post(message) {{
      return post(stringify({{ key, message }})).then((text) => parse(text));
    }},
  }});
  Object.defineProperty(window, "__qb_host", {{ value: host, writable: false, configurable: false }});
}})();
)js",
                     kScriptHandlerName, key);
}

// One socket is shared by all clicks: an open one is used at once, a connecting one sends when it
// opens, and a closing or closed one is replaced.
std::string link_script() {
  return R"js((() => {
  "use strict";
  const schemes = ["http://", "https://", "mailto:", "tel:"];
  let socket = null;
  let nextId = 1;
  const viaSocket = (url) => {
    const m = /(?:^#|&)qb-token=([^&]+)/.exec(window.location.hash);
    if (!m) return;
    const send = () => socket.send(JSON.stringify({ op: "open", url, id: "link-" + nextId++ }));
    if (socket && socket.readyState === WebSocket.OPEN) return send();
    if (!socket || socket.readyState > WebSocket.OPEN) {
      socket = new WebSocket("ws://" + window.location.host + "/bridge?token=" + m[1]);
    }
    socket.addEventListener("open", send, { once: true });
  };
  const open = (url) => {
    if (window.__qb_host) window.__qb_host.post({ op: "open", url });
    else viaSocket(url);
  };
  document.addEventListener("click", (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    const link = target && target.closest("a[href], area[href]");
    if (!link || link.target !== "_blank") return;
    const url = link.href;
    if (!url || !schemes.some((s) => url.startsWith(s))) return;
    ev.preventDefault();
    open(url);
  }, true);
})();
)js";
}

std::expected<std::string, std::string> open_shim_envelope(std::string_view text, std::string_view key) {
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("not a bridge message");
  auto k = doc.find("key");
  if (k == doc.end() || !k->is_string() || !secrets_equal(k->get_ref<const std::string&>(), key)) {
    return std::unexpected("message not from the page's bridge");
  }
  auto m = doc.find("message");
  if (m == doc.end()) return std::unexpected("not a bridge message");
  return m->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string with_link_script_tag(std::string_view index_html) {
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kLinkScriptPath);
  std::string out(index_html);
  auto head = out.find("<head>");
  if (head != std::string::npos) {
    // 6 is the length of "<head>", so the tag lands right after it and its script runs before
    // later ones in the head.
    out.insert(head + 6, tag);
  } else {
    out.insert(0, tag);
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both sides, so the sizes must match first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qb::desktop::host
