/*
 * Splits the text of an http or https address into checked parts and joins those parts again in
 * the forms a request needs. The parser goes from left to right through scheme, authority and
 * path, and the first part that breaks a rule ends it with a reason text. The formatting methods
 * check nothing themselves and rely on fields that hold what the parser would accept.
 */
#include "net/http_url.hpp"

#include "net/ascii_text.hpp"

#include <algorithm>
#include <cctype>

namespace korvel {
namespace {

bool is_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

bool is_target_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    // blanks and control characters would change the request line
    return u > 0x20 && u != 0x7f;
}

std::optional<HttpUrl> fail(std::string* reason, const char* text) {
    if (reason != nullptr) *reason = text;
    return std::nullopt;
}

std::uint16_t default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

bool HttpUrl::is_ipv6_literal() const { return host.find(':') != std::string::npos; }

// A colon marks an IPv6 literal, since the parser lets no other host contain one: "::1" becomes
// "[::1]", "example.org" stays as it is. A host that already has brackets would get a second pair.
std::string bracket_ipv6(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string HttpUrl::authority() const {
    std::string out = bracket_ipv6(host);
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
    return out;
}

std::string HttpUrl::host_port() const { return bracket_ipv6(host) + ":" + std::to_string(port); }

std::string HttpUrl::absolute_form() const { return scheme + "://" + authority() + target; }

std::optional<HttpUrl> parse_http_url(std::string_view url, std::string* reason) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail(reason, "no scheme");
    HttpUrl out;
    out.scheme = ascii_lower(url.substr(0, sep));
    if (out.scheme != "http" && out.scheme != "https") return fail(reason, "the scheme must be http or https");
    const std::string_view rest = url.substr(sep + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

    if (authority.find('@') != std::string_view::npos) return fail(reason, "credentials in the address are not supported");
    std::string_view host;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(reason, "unclosed IPv6 address");
        host = authority.substr(1, close - 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), is_ipv6_char) ||
            host.find(':') == std::string_view::npos)
            return fail(reason, "invalid IPv6 address");
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(reason, "invalid host");
            port_text = after.substr(1);
        }
    } else {
        // The host ends at the first colon, so "::1" without brackets gives an empty host and is
        // refused below.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
        if (!std::all_of(host.begin(), host.end(), is_host_char)) return fail(reason, "invalid host");
    }
    if (host.empty()) return fail(reason, "no host");
    out.host = std::string(host);

    if (port_text.empty()) {
        out.port = default_port(out.scheme);
    } else {
        // At most five digits keep std::stoi within int; 99999 gets past this test and fails the
        // range test.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; }))
            return fail(reason, "invalid port");
        const int port = std::stoi(std::string(port_text));
        if (port < 1 || port > 65535) return fail(reason, "invalid port");
        out.port = static_cast<std::uint16_t>(port);
    }

    tail = tail.substr(0, tail.find('#'));
    if (!std::all_of(tail.begin(), tail.end(), is_target_char))
        return fail(reason, "blanks or control characters in the path");
    // A request target must start with a slash: "?x=1" becomes "/?x=1", and an empty tail becomes
    // "/".
    if (tail.empty() || tail.front() != '/') out.target = "/" + std::string(tail);
    else out.target = std::string(tail);
    return out;
}

}  // namespace korvel
