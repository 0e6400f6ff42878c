#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/radius_attribute_list.hpp"
#include "support/wait_limit.hpp"

namespace korvel::test {

/// What radclient saw for one request.
struct RadclientReply {
    /// "Access-Accept", "Access-Reject", "Access-Challenge", or "" when no
    /// (valid) reply came.
    std::string code;
    /// Attributes of the reply as radclient prints them, in order: strings
    /// unquoted, octets as "0x...".
    RadiusAttributeList attributes;
    /// Attributes of the (last) request sent, the same way.
    RadiusAttributeList sent;
    /// Everything radclient printed, for failure messages.
    std::string output;

    /// Every value of the reply attribute `name`, in order.
    std::vector<std::string> values(std::string_view name) const;
    /// The first value of the reply attribute `name`, or absent.
    std::optional<std::string> first(std::string_view name) const;
    /// The first value of `name` in the request sent, or absent.
    std::optional<std::string> first_sent(std::string_view name) const;
};

struct RadclientOptions {
    std::string secret;
    /// Wait for each transmission (long by default: a reply that must come
    /// may be slow on a loaded machine; tests of silence set a short one).
    std::chrono::seconds timeout = WAIT_LIMIT;
    /// Transmissions in all.
    int retries = 1;
    /// A dictionary directory read after the system's (radclient -d).
    std::optional<std::filesystem::path> dictionary_dir;
};

/// Whether radclient is installed.
bool radclient_installed();

/// Sends one Access-Request to 127.0.0.1:`port` with `attributes` in
/// radclient's text form ("User-Name = \"u\", User-Password = \"p\"") and
/// waits for the reply. radclient drops a reply whose Response
/// Authenticator or Message-Authenticator does not verify.
RadclientReply radclient(std::uint16_t port, const std::string& attributes, const RadclientOptions& options);

/// A PAP login with Message-Authenticator, as most RADIUS clients send it.
RadclientReply radclient_login(std::uint16_t port, const std::string& secret, const std::string& user,
                               const std::string& password, std::chrono::seconds wait = WAIT_LIMIT);

/// A value as FreeRADIUS's tools print it, without its quotes and escapes
/// when it is a string; other values unchanged.
std::string unquote_radius_value(const std::string& value);

/// `text` quoted for radclient's attribute list.
std::string radclient_quoted(std::string_view text);

/// "0x" and the lower-case hex digits of `octets`.
std::string to_hex_octets(std::string_view octets);
/// The octets of a "0x..." value (empty when it is none).
std::string from_hex_octets(std::string_view hex);

}  // namespace korvel::test
