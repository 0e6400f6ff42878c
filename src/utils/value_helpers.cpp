/*
 * Turns loosely typed configuration values into integers, booleans, lists and message text, and
 * checks the form of hosts, URLs, proxy addresses and e-mail addresses. The value parsers branch
 * on the JSON type and report bad content and wrong types with different exceptions. The address
 * checks build on each other: labels make up domain names, domain names and IPv4 addresses with
 * ports make up URLs, and is_host_valid joins the three for the API host and proxy checks. They
 * look at the text only and resolve nothing. No state is kept between calls, so they can be called
 * in any order.
 */
#include "utils/value_helpers.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "exceptions/config_exception.hpp"
#include "exceptions/config_type_error.hpp"

namespace korvel {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f give where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Words for error messages. The number case is the fallback after the other types have been ruled
// out, so it needs no test of its own.
const char* type_word(const ConfigValue& v) {
    if (v.is_array()) return "list";
    if (v.is_object()) return "mapping";
    if (v.is_string()) return "text";
    if (v.is_boolean()) return "boolean";
    if (v.is_null()) return "null";
    return "number";
}

/// Decimal whole number with optional sign, blanks around it allowed.
bool parse_decimal(std::string_view text, std::int64_t& out) {
    text = trim_blanks(text);
    if (text.empty()) return false;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign with nothing after it, such as "-", ends here.
    if (text.empty()) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Only digits are left at this point, so a failure here means that the number does not fit in
    // 64 bits.
    if (ec != std::errc() || ptr != text.data() + text.size()) return false;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further than the positive: 9223372036854775808 is refused as
    // it stands but accepted with a minus sign.
    if (magnitude > limit + (negative ? 1 : 0)) return false;
    // The negation is done on the unsigned value, where it wraps instead of overflowing. For a
    // magnitude of 2^63 it gives 2^63 again, which converts to the smallest std::int64_t.
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

/// One domain label: letters, digits, "-" and "_", not starting or ending with "-".
bool is_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    // Both ends must be a letter or digit, so an underscore is accepted only inside a label, as in
    // "a_b".
    if (!is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label) {
        if (!is_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

/// A fully qualified domain name: at least two labels, the last one ending in a letter.
bool is_domain(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    std::size_t labels = 0;
    std::string_view last;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label fails too, so "a..b" and a name with a trailing dot are refused.
        if (!is_label(label)) return false;
        ++labels;
        last = label;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels >= 2 && is_alpha(last.back()) && !is_digit(last.front());
}

bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (!is_digit(c)) return false;
    }
    // At most five digits get this far, so the value is 99999 or less and std::stoi cannot throw.
    int port = std::stoi(std::string(text));
    return port >= 1 && port <= 65535;
}

bool is_ipv6_literal(std::string_view text) {
    // "[" hex digits, ":" and "." "]" with at least two colons
    if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
    int colons = 0;
    for (char c : text.substr(1, text.size() - 2)) {
        if (c == ':') ++colons;
        else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    }
    return colons >= 2;
}

/// scheme "://" [userinfo "@"] host [":" port] [path/query/fragment]
bool is_url(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    auto scheme = text.substr(0, sep);
    if (!is_alpha(scheme.front())) return false;
    for (char c : scheme) {
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    auto rest = text.substr(sep + 3);
    for (char c : rest) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    auto path_start = rest.find_first_of("/?#");
    auto authority = rest.substr(0, path_start);
    // The last "@" ends the user information, so an earlier one counts as part of it.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed host is handled first because its own colons would otherwise be taken for the
    // port separator below. In "[::1]:8080" the port is what follows "]:".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
            if (!is_port(port)) return false;
        }
        return is_ipv6_literal(host);
    }
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!is_port(port)) return false;
    }
    // "localhost" needs its own test because is_domain asks for at least two labels. An empty host
    // fails all three tests.
    return is_ip_valid(host) || is_domain(host) || lower(host) == "localhost";
}

}  // namespace

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Booleans and null come out as True, False and None, not in their JSON spelling. Other values are
// dumped on one line, and bytes that are not valid UTF-8 are replaced, where the default handler
// would throw.
std::string value_to_text(const ConfigValue& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::int64_t parse_int_value(const ConfigValue& value, std::string_view field_name, std::int64_t default_value) {
    if (value.is_null()) return default_value;
    // Only truly empty text gives the default. Text made up of blanks goes on to parse_decimal and
    // is refused there.
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return default_value;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // is_number_integer is also true for unsigned values, so these are left to the next branch,
    // which checks that they fit.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        throw ConfigValueException(value.dump(), std::string(field_name));
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The bound lies just below 2^63 (about 9.223e18), so the cast below stays in range; a
        // double outside it would make the cast undefined. NaN and infinity are refused for the
        // same reason.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw ConfigValueException(value.dump(), std::string(field_name));
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (value.is_string()) {
        std::int64_t out = 0;
        if (parse_decimal(value.get_ref<const std::string&>(), out)) return out;
        throw ConfigValueException(value.dump(-1, ' ', false, ConfigValue::error_handler_t::replace), std::string(field_name));
    }
    throw ConfigTypeError("Field `" + std::string(field_name) + "` has to be a whole number, not a " + type_word(value) + ".");
}

// Text is not trimmed, so " true" is refused, and so are the numbers 1 and 0.
bool str_to_bool(const ConfigValue& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        auto v = lower(value.get_ref<const std::string&>());
        if (v == "true") return true;
        if (v == "false") return false;
    }
    throw std::invalid_argument("invalid truth value " + value.dump(-1, ' ', false, ConfigValue::error_handler_t::replace));
}

bool parse_bool_value(const ConfigValue& value, std::string_view field_name) {
    try {
        return str_to_bool(value);
    } catch (const std::invalid_argument&) {
        // Turns the general exception into the configuration one, which also carries the name of
        // the field.
        throw ConfigValueException(value.dump(-1, ' ', false, ConfigValue::error_handler_t::replace), std::string(field_name));
    }
}

std::vector<std::string> split_comma_separated_string(const ConfigValue& value) {
    if (value.is_null()) return {};
    if (!value.is_string()) {
        throw ConfigTypeError(std::string("A comma-separated text was expected, not a ") + type_word(value) + ".");
    }
    const auto& text = value.get_ref<const std::string&>();
    // Without this test the loop would return one empty element for empty text.
    if (text.empty()) return {};
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        auto piece = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The piece is trimmed as a view and copied into the list. "a, ,b," gives "a", "", "b" and
        // "", as the end of the text closes the last element.
        out.emplace_back(trim_blanks(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

bool is_ip_valid(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part) {
            if (!is_digit(c)) return false;
        }
        if (part.size() > 1 && part.front() == '0') return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool is_host_valid(std::string_view text) { return is_url(text) || is_domain(text) || is_ip_valid(text); }

bool is_valid_email_address(std::string_view text) {
    auto at = text.rfind('@');
    // The position of the last "@" equals the length of the local part, which must be 1 to 64
    // bytes.
    if (at == std::string_view::npos || at == 0 || at > 64) return false;
    auto local = text.substr(0, at);
    auto domain = text.substr(at + 1);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    static constexpr std::string_view specials = "!#$%&'*+/=?^_`{|}~.-";
    for (char c : local) {
        // Bytes from 0x80 up pass, so a local part may hold non-ASCII letters in UTF-8.
        if (!is_alnum(c) && specials.find(c) == std::string_view::npos && static_cast<unsigned char>(c) < 0x80) {
            return false;
        }
    }
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        return is_ip_valid(domain.substr(1, domain.size() - 2));
    }
    return is_domain(domain);
}

std::string parse_api_host(std::string_view text) {
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (!is_host_valid(text)) return {};
    // Only a domain name or an IPv4 address gets here without a scheme. A port needs the scheme
    // written out: "api.test:8443" gives empty text.
    if (text.find("://") == std::string_view::npos) return "https://" + std::string(text);
    return std::string(text);
}

bool is_proxy_address_valid(const ConfigValue& value) {
    if (!value.is_string()) return false;
    std::string_view text = value.get_ref<const std::string&>();
    if (text.empty()) return false;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.starts_with("http://") || text.starts_with("https://")) return is_url(text);
    if (text.find("://") != std::string_view::npos) return false;
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::int64_t port = 0;
        if (!parse_decimal(text.substr(colon + 1), port) || port < 1 || port > 65535) return false;
        return is_host_valid(text.substr(0, colon));
    }
    return is_host_valid(text);
}

std::string get_ip_from_str(std::string_view text) {
    auto head = text.substr(0, text.find(':'));
    return is_ip_valid(head) ? std::string(head) : std::string();
}

}  // namespace korvel
