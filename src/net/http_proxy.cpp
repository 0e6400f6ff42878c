/*
 * Finds out whether a call goes through a proxy, and with which address and credentials.
 * proxy_url_from_environment picks the address and applies the exemption list through
 * proxy_bypassed; parse_proxy_url turns such an address into a ProxyServer, which can then produce
 * its authorization value. Masking works on the raw text, so it also serves addresses that fail to
 * parse. Nothing is cached: the environment is read again on each lookup.
 */
#include "net/http_proxy.hpp"

#include "net/ascii_text.hpp"
#include "net/http_url.hpp"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace korvel {
namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decodes "%40" as 4 * 16 + 0 = 64, which is "@". A "%" without two hex digits after it is
        // copied as it stands. Decoded bytes are not looked at again, so "%2540" gives "%40".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<ProxyServer> fail(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
    return std::nullopt;
}

// Offset of the part after "scheme://", or 0 when there is no scheme.
std::size_t after_scheme(std::string_view url) {
    const auto sep = url.find("://");
    return sep == std::string_view::npos ? 0 : sep + 3;
}

// An IP address in canonical text, or nothing for a name.
std::optional<std::string> canonical_ip(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    // Canonical text makes different spellings comparable: "0:0:0:0:0:0:0:1" and "::1" both give
    // "::1".
    return address.to_string();
}

const char* environment_value(const char* upper, const char* lower_name) {
    // An empty variable counts as unset, so an empty upper-case one still lets the lower-case one
    // apply.
    const char* value = std::getenv(upper);
    if (value != nullptr && *value != '\0') return value;
    value = std::getenv(lower_name);
    if (value != nullptr && *value != '\0') return value;
    return nullptr;
}

}  // namespace

std::string ProxyServer::basic_authorization() const {
    const std::string plain = username + ":" + password;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // NUL. For "user:pass", 9 bytes need 4 * 3 + 1 = 13; the returned n is 12 and leaves out the
    // NUL.
    std::vector<unsigned char> encoded(4 * ((plain.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                                  static_cast<int>(plain.size()));
    return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

std::string mask_proxy_url(std::string_view url) {
    const std::size_t start = after_scheme(url);
    // the last "@" ends the credentials, so a password holding "@" or "/" is still masked whole
    const auto at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::string(url);
    const auto colon = url.find(':', start);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

std::optional<ProxyServer> parse_proxy_url(std::string_view url, std::string* reason) {
    url = trim(url);
    ProxyServer out;
    out.masked_url = mask_proxy_url(url);
    const auto sep = url.find("://");
    if (sep != std::string_view::npos) {
        const std::string scheme = ascii_lower(url.substr(0, sep));
        if (scheme != "http") return fail(reason, "unsupported proxy scheme '" + scheme + "' (only http:// proxies are supported)");
    }
    std::string_view rest = url.substr(after_scheme(url));
    // Split off before the path is cut, so a "/" or "@" inside the password stays part of it.
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        // The first colon separates, so a password may hold more of them. Decoding comes after the
        // split, which lets a user name contain a colon written as "%3A".
        const auto colon = userinfo.find(':');
        out.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) out.password = percent_decode(userinfo.substr(colon + 1));
        rest = rest.substr(at + 1);
    }
    // a path after the address means nothing for a proxy
    rest = rest.substr(0, rest.find_first_of("/?#"));

    // The host and port are checked by the address parser.
    std::string why;
    // The credentials are already cut from rest, so the parser's reason cannot repeat them.
    const auto parsed = parse_http_url("http://" + std::string(rest), &why);
    if (!parsed) return fail(reason, why);
    out.host = parsed->host;
    out.port = parsed->port;
    return out;
}

bool proxy_bypassed(std::string_view host, std::string_view no_proxy) {
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string name = ascii_lower(host);
    const auto host_ip = canonical_ip(name);
    while (!no_proxy.empty()) {
        const auto comma = no_proxy.find(',');
        std::string_view entry = trim(no_proxy.substr(0, comma));
        // Advanced before the entry is judged, so each continue below moves on to the next entry.
        no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // drop the port: "[v6]:port", "name:port" (an IPv6 address without brackets has several colons)
        if (entry.front() == '[') {
            const auto close = entry.find(']');
            entry = entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry = entry.substr(0, entry.find(':'));
        }
        // An IP entry can match just that address; continue keeps it out of the domain suffix
        // test.
        if (const auto entry_ip = canonical_ip(entry)) {
            if (host_ip && *host_ip == *entry_ip) return true;
            continue;
        }
        while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        const std::string domain = ascii_lower(entry);
        if (name == domain) return true;
        // The dot check keeps the match on a label boundary: for "example.com", "a.example.com"
        // has "." at index 13 - 11 - 1 = 1 and matches, while "notexample.com" has "t" there and
        // does not.
        if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

std::optional<std::string> proxy_url_from_environment(std::string_view scheme, std::string_view host) {
    const char* proxy = scheme == "https" ? environment_value("HTTPS_PROXY", "https_proxy")
                                          : environment_value("HTTP_PROXY", "http_proxy");
    if (proxy == nullptr) return std::nullopt;
    if (const char* no_proxy = environment_value("NO_PROXY", "no_proxy"); no_proxy != nullptr &&
                                                                           proxy_bypassed(host, no_proxy))
        return std::nullopt;
    // Copied because the pointer leads into the environment, where a later change may invalidate
    // it.
    return std::string(proxy);
}

}  // namespace korvel
