/*
 * Runs check_external_url over a table of addresses and expects either the same text back or an
 * error. The accepted rows use http, https, mailto and tel; the refused ones have another scheme,
 * no scheme, or a fault in the host, the port, a percent escape, the characters or the length.
 */
#include "desktop/src/host/external_url.h"

#include <gtest/gtest.h>

namespace qb::desktop::host::external_url_test {
namespace {

TEST(ExternalUrl, OpensOnlyWellFormedAddressesOfFourSchemes) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://quillbeam.example/soporte", true},
      {"http://localhost:8080/a?b=c#d", true},
      {"HTTPS://Example.ORG", true},
      {"https://user@example.org/%41", true},
      {"http://[::1]:80/", true},
      {"mailto:ayuda@example.org?subject=Hola", true},
      {"tel:+34-600-000-000", true},
      {"https://" + std::string(2048 - 8, 'a'), true},
      {"https://" + std::string(2048 - 7, 'a'), false},
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"quillbeam://app/", false},
      {"ftp://example.org/", false},
      {"/home/user/file.txt", false},
      {"C:\\Users\\x", false},
      {"https:", false},
      {"https://", false},
      {"https:///path", false},
      {"https://exa mple.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\t", false},
      {"https://example.org/\x7f", false},
      {"https://example.org/\n--flag", false},
      {"https://ex\xc3\xa1mple.org", false},
      {"https://example.org:99999/", false},
      {"https://example.org:8a/", false},
      {"https://example.org/%zz", false},
      {"https://example.org/%4", false},
      {"https://[zz]/", false},
      {"https://exa<mple.org/", false},
      {"mailto:", false},
      {"tel:", false},
      {"-https://x.org", false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that the rows of about 2048 do not flood a failure message.
    SCOPED_TRACE(c.url.substr(0, 80));
    auto r = check_external_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(*r, c.url);
    }
  }
}

}  // namespace
}  // namespace qb::desktop::host::external_url_test
