#include "net/http_url.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct UrlCase {
    std::string url;
    std::string scheme, host;
    std::uint16_t port;
    std::string target, authority;
};

TEST(HttpUrl, ParsesTheParts) {
    const std::vector<UrlCase> cases = {
        {"https://api.example.com", "https", "api.example.com", 443, "/", "api.example.com"},
        {"HTTPS://api.example.com/api/app/init", "https", "api.example.com", 443, "/api/app/init", "api.example.com"},
        {"http://127.0.0.1:8080/a?b=c#frag", "http", "127.0.0.1", 8080, "/a?b=c", "127.0.0.1:8080"},
        {"http://host?x=1", "http", "host", 80, "/?x=1", "host"},
        {"http://host:80/", "http", "host", 80, "/", "host"},
        {"https://host:80/", "https", "host", 80, "/", "host:80"},
        {"https://[::1]:8443/p", "https", "::1", 8443, "/p", "[::1]:8443"},
        {"http://[2001:db8::1]/", "http", "2001:db8::1", 80, "/", "[2001:db8::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto url = parse_http_url(c.url);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
        EXPECT_EQ(url->authority(), c.authority);
    }
}

TEST(HttpUrl, AbsoluteFormAndConnectTarget) {
    const auto url = parse_http_url("http://example.com/x?y");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absolute_form(), "http://example.com/x?y");
    EXPECT_EQ(url->host_port(), "example.com:80");
    EXPECT_EQ(parse_http_url("https://[::1]/")->host_port(), "[::1]:443");
}

TEST(HttpUrl, RefusesBadAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"example.com/path", "no scheme"},
        {"ftp://example.com/", "the scheme must be http or https"},
        {"https:///path", "no host"},
        {"https://:443/", "no host"},
        {"https://user:secret@example.com/", "credentials in the address are not supported"},
        {"https://example.com:0/", "invalid port"},
        {"https://example.com:65536/", "invalid port"},
        {"https://example.com:12a/", "invalid port"},
        {"https://exa mple.com/", "invalid host"},
        {"https://[::1/", "unclosed IPv6 address"},
        {"https://[zz::1]/", "invalid IPv6 address"},
        {"https://example.com/a b", "blanks or control characters in the path"},
        {"https://example.com/a\r\nX-Injected: 1", "blanks or control characters in the path"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        std::string why;
        EXPECT_FALSE(parse_http_url(text, &why).has_value());
        EXPECT_EQ(why, reason);
    }
}

}  // namespace
}  // namespace korvel
