#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

using ConfigValue = nlohmann::ordered_json;

/// A whole number: null or empty text gives `default_value`; a number is
/// taken (a fractional one truncated toward zero); a boolean is 1 or 0; text
/// is a decimal whole number with an optional sign and blanks around it.
/// Other text throws ConfigValueException; a list or mapping ConfigTypeError.
std::int64_t parse_int_value(const ConfigValue& value, std::string_view field_name, std::int64_t default_value);

/// A boolean: a boolean as is, text "true"/"false" ignoring case; anything
/// else (null included) throws ConfigValueException.
bool parse_bool_value(const ConfigValue& value, std::string_view field_name);

/// As parse_bool_value, but throws std::invalid_argument.
bool str_to_bool(const ConfigValue& value);

/// Null or empty text gives an empty list; text is split at every comma and
/// each element trimmed (empty elements stay). Other values throw ConfigTypeError.
std::vector<std::string> split_comma_separated_string(const ConfigValue& value);

/// A dotted-decimal IPv4 address.
bool is_ip_valid(std::string_view text);
/// An absolute URL (scheme and host, optional port and path), a fully
/// qualified domain name, or an IPv4 address.
bool is_host_valid(std::string_view text);
/// local part "@" domain.
bool is_valid_email_address(std::string_view text);
/// The MFA service address normalised ("https://" added to a bare host, one
/// trailing "/" removed), or empty text when it is invalid.
std::string parse_api_host(std::string_view text);
/// A proxy address: http(s) URL, host:port or a bare host.
bool is_proxy_address_valid(const ConfigValue& value);
/// The IPv4 address before the first ":" of `text`, or empty text.
std::string get_ip_from_str(std::string_view text = {});

/// Blanks (space, tab, line breaks, form feed, vertical tab) trimmed from both ends.
std::string_view trim_blanks(std::string_view text);

/// A value as a message shows it: text as written, other values as JSON text.
std::string value_to_text(const ConfigValue& value);

}  // namespace korvel
