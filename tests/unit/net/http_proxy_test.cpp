#include "net/http_proxy.hpp"

#include "support/proxy_environment.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(MaskProxyUrl, HidesOnlyThePassword) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:s3cret@proxy.local:3128", "http://user:***@proxy.local:3128"},
        {"user:s3cret@10.0.0.1:3128", "user:***@10.0.0.1:3128"},
        {"http://user@proxy.local:3128", "http://user@proxy.local:3128"},
        {"http://proxy.local:3128", "http://proxy.local:3128"},
        {"10.0.0.1:3128", "10.0.0.1:3128"},
        {"http://user:p@ss/w:rd@proxy.local:3128/", "http://user:***@proxy.local:3128/"},
        {"http://:only-password@proxy.local:3128", "http://:***@proxy.local:3128"},
    };
    for (const auto& [url, masked] : cases) EXPECT_EQ(mask_proxy_url(url), masked) << url;
}

TEST(ParseProxyUrl, AcceptsTheAddressForms) {
    struct Case {
        std::string url, host;
        std::uint16_t port;
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"http://proxy.local:3128", "proxy.local", 3128, "", ""},
        {"HTTP://proxy.local:3128/", "proxy.local", 3128, "", ""},
        {"http://proxy.local:3128/ignored/path", "proxy.local", 3128, "", ""},
        {"proxy.local:3128", "proxy.local", 3128, "", ""},
        {"10.0.0.1:3128", "10.0.0.1", 3128, "", ""},
        {"proxy.local", "proxy.local", 80, "", ""},
        {"http://[::1]:3128", "::1", 3128, "", ""},
        {"http://alice:s3cret@proxy.local:8080", "proxy.local", 8080, "alice", "s3cret"},
        {"alice:s3cret@proxy.local:8080", "proxy.local", 8080, "alice", "s3cret"},
        {"http://dom%5Calice:p%40ss@proxy.local:8080", "proxy.local", 8080, "dom\\alice", "p@ss"},
        {"http://alice:p@ss@proxy.local:8080", "proxy.local", 8080, "alice", "p@ss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto proxy = parse_proxy_url(c.url);
        ASSERT_TRUE(proxy.has_value());
        EXPECT_EQ(proxy->host, c.host);
        EXPECT_EQ(proxy->port, c.port);
        EXPECT_EQ(proxy->username, c.user);
        EXPECT_EQ(proxy->password, c.password);
        EXPECT_EQ(proxy->masked_url.find("s3cret"), std::string::npos);
    }
}

TEST(ParseProxyUrl, RefusesOtherSchemesAndBadAddressesWithoutShowingThePassword) {
    const std::vector<std::string> cases = {
        "https://alice:s3cret@proxy.local:3128",
        "socks5://alice:s3cret@proxy.local:1080",
        "http://alice:s3cret@proxy.local:99999",
        "http://alice:s3cret@",
        "http://alice:s3cret@proxy.local:3128x",
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        std::string reason;
        EXPECT_FALSE(parse_proxy_url(url, &reason).has_value());
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(reason.find("s3cret"), std::string::npos);
    }
}

TEST(ProxyUrl, BasicAuthorization) {
    const auto proxy = parse_proxy_url("http://Aladdin:open%20sesame@proxy:1");
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->basic_authorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(ProxyBypassed, NoProxyList) {
    struct Case {
        std::string host, no_proxy;
        bool bypassed;
    };
    const std::vector<Case> cases = {
        {"api.example.com", "", false},
        {"api.example.com", "*", true},
        {"api.example.com", "example.com", true},
        {"api.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"API.Example.COM", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com.evil.net", "example.com", false},
        {"api.example.com", "other.org, example.com:443", true},
        {"api.example.com", " other.org , ,foo", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.3:8080", true},
        {"10.1.2.30", "10.1.2.3", false},
        {"::1", "::1", true},
        {"[::1]", "[::1]:443", true},
        {"::1", "0:0::1", true},
        {"localhost", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_bypassed(c.host, c.no_proxy), c.bypassed) << c.host << " / " << c.no_proxy;
}

TEST(ProxyUrlFromEnvironment, ChoosesTheVariableForTheScheme) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string scheme, host;
        std::optional<std::string> proxy;
    };
    const std::vector<Case> cases = {
        {{}, "https", "h", std::nullopt},
        {{{"HTTPS_PROXY", "p1:1"}}, "https", "h", "p1:1"},
        {{{"HTTPS_PROXY", "p1:1"}}, "http", "h", std::nullopt},
        {{{"HTTP_PROXY", "p2:2"}}, "http", "h", "p2:2"},
        {{{"https_proxy", "low:1"}}, "https", "h", "low:1"},
        {{{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:1"}}, "https", "h", "up:1"},
        {{{"https_proxy", "low:1"}, {"HTTPS_PROXY", ""}}, "https", "h", "low:1"},
        {{{"HTTPS_PROXY", "p1:1"}, {"NO_PROXY", "h"}}, "https", "h", std::nullopt},
        {{{"HTTPS_PROXY", "p1:1"}, {"no_proxy", ".example.com"}}, "https", "a.example.com", std::nullopt},
        {{{"HTTPS_PROXY", "p1:1"}, {"no_proxy", "h"}, {"NO_PROXY", "other"}}, "https", "h", "p1:1"},
    };
    for (const auto& c : cases) {
        test::ProxyEnvironment env;
        for (const auto& [name, value] : c.env) env.set(name, value);
        EXPECT_EQ(proxy_url_from_environment(c.scheme, c.host), c.proxy)
            << c.scheme << "://" << c.host << " with " << c.env.size() << " variables";
    }
}

}  // namespace
}  // namespace korvel
