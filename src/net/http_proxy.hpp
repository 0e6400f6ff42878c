#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// An HTTP proxy taken from the process environment.
struct ProxyServer {
    std::string host;  ///< without the brackets of an IPv6 literal
    std::uint16_t port = 80;
    std::string username;  ///< percent-decoded; empty when none
    std::string password;  ///< percent-decoded; empty when none
    std::string masked_url;  ///< the address as given, its password shown as "***"

    bool has_credentials() const { return !username.empty() || !password.empty(); }
    /// The Proxy-Authorization value ("Basic " and base64 of "user:password").
    std::string basic_authorization() const;
};

/// Parses a proxy address "http://[user:password@]host[:port][/]" or
/// "[user:password@]host[:port]" (a missing scheme means http; a missing
/// port means 80; a path is ignored). Other schemes give no value and, when `reason` is set,
/// a short text saying why; the text never holds the password.
std::optional<ProxyServer> parse_proxy_url(std::string_view url, std::string* reason = nullptr);

/// The address with the password of its credentials replaced by "***"
/// (unchanged when it has no password).
std::string mask_proxy_url(std::string_view url);

/// Whether `host` is exempt from the proxy by the comma list `no_proxy`:
/// "*" exempts every host; an IP address exempts that address; a name,
/// with or without a leading ".", exempts itself and its subdomains. Ports
/// in the list are ignored; names are compared ignoring case.
bool proxy_bypassed(std::string_view host, std::string_view no_proxy);

/// The proxy address that applies to a call to `host` over `scheme` ("http"
/// or "https"), read from the environment at the time of the call:
/// HTTP_PROXY / http_proxy or HTTPS_PROXY / https_proxy (the upper-case name
/// wins when both are set), unless NO_PROXY / no_proxy exempts the host.
/// No value when no proxy applies.
std::optional<std::string> proxy_url_from_environment(std::string_view scheme, std::string_view host);

}  // namespace korvel
