#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// The parts of an http:// or https:// address that a call needs.
struct HttpUrl {
    /// "http" or "https".
    std::string scheme;
    /// Host name or IP address, without the brackets of an IPv6 literal.
    std::string host;
    std::uint16_t port = 0;
    /// Path and query ("/" when the address has no path); the fragment is dropped.
    std::string target;

    bool is_https() const { return scheme == "https"; }
    /// Whether the host is an IPv6 literal.
    bool is_ipv6_literal() const;
    /// The Host header value: host, plus ":port" when it is not the scheme's default.
    std::string authority() const;
    /// "host:port" with the port always given (the CONNECT target).
    std::string host_port() const;
    /// The absolute form "scheme://authority/target" (for a request through a proxy).
    std::string absolute_form() const;
};

/// Parses an http:// or https:// address (scheme compared ignoring case).
/// Addresses with credentials, without a host, with a bad port or with
/// blanks or control characters give no value and, when `reason` is set, a
/// short text saying why.
std::optional<HttpUrl> parse_http_url(std::string_view url, std::string* reason = nullptr);

/// `host` with the brackets an IPv6 literal needs inside an address.
std::string bracket_ipv6(std::string_view host);

}  // namespace korvel
