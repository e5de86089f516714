// The scripts the host puts into its page, and the envelope of the window's script
// messages. The shim (window only) gives the top frame of the page origin
// window.__qb_host.post(message) → promise of the answer; it carries a key made at start
// that only the host and the shim know, so messages from anywhere else are told apart. The
// link script turns clicks on target="_blank" links of the four external schemes into
// `open` requests, through the shim or, in the test bridge's page, over its WebSocket.
// Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qb::desktop::host {

// The name of the window's script message handler (window.webkit.messageHandlers.<name>).
inline constexpr const char* kScriptHandlerName = "qb";
// Where the test bridge serves the link script, as a file of the page's own origin.
inline constexpr std::string_view kLinkScriptPath = "/__qb/links.js";

// A new random key: 64 lower-case hex digits.
std::string make_bridge_key();

std::string host_shim_script(std::string_view key);
std::string link_script();

// The bridge message inside one script message of the shim; an error when the text is no
// envelope or does not carry `key`.
std::expected<std::string, std::string> open_shim_envelope(std::string_view text, std::string_view key);

// index.html with the link script's tag put at the start of its head (the test bridge's
// page, where nothing can be injected).
std::string with_link_script_tag(std::string_view index_html);

// Constant-time comparison of two secrets; different lengths compare unequal.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace qb::desktop::host
