#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/radius_attribute_list.hpp"

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::test {

/// One reply attribute of a users-file entry. A value that starts with "0x"
/// is written as octets; any other value as a quoted string, which
/// FreeRADIUS expands ("%{User-Name}" becomes the user name).
struct RadiusReplyAttribute {
    std::string name;
    std::string value;
};

/// A user of the upstream server's users file.
struct FreeRadiusUser {
    /// Access-Challenge first: a right password without State gets the
    /// challenge (Reply-Message `message`, State `state`); the answer must
    /// carry that State and `code` as its password and gets the Access-Accept
    /// with the user's reply attributes.
    struct Challenge {
        std::string state;  ///< the State octets, as text
        std::string message;
        std::string code;
    };

    /// The user name; "DEFAULT" matches every user.
    std::string name;
    /// Checked for PAP and CHAP.
    std::string password;
    /// Attributes of the Access-Accept, in order; repeat a name for several values.
    std::vector<RadiusReplyAttribute> reply;
    std::optional<Challenge> challenge;
};

/// How the upstream server is set up.
struct FreeRadiusOptions {
    /// Shared secret of the one client, 127.0.0.1.
    std::string secret = "upstream-secret";
    std::vector<FreeRadiusUser> users;
    /// Whether every reply carries a Message-Authenticator. FreeRADIUS 3.2
    /// adds none by itself (not even when the request had one), so without
    /// this the replies carry none.
    bool reply_message_authenticator = true;
    /// Whether each request's attributes are written to the record that
    /// `received` reads (a file write per request).
    bool record_requests = true;
    /// Runs with -X: FreeRADIUS's debug output goes to its standard output
    /// (see `output`). Much slower.
    bool debug = false;
};

/// One request as the upstream server received it: its attributes in
/// order, as FreeRADIUS prints them. Strings are unquoted (User-Password in
/// the clear), octets stay "0x..." and addresses dotted quads.
struct ReceivedRequest {
    RadiusAttributeList attributes;

    /// Every value of `name`, in order.
    std::vector<std::string> values(std::string_view name) const;
    /// The first value of `name`, or absent.
    std::optional<std::string> first(std::string_view name) const;
};

/// Debian's FreeRADIUS 3 (/usr/sbin/freeradius) as an upstream RADIUS server
/// on a free loopback UDP port, in the foreground and single-threaded, from
/// its own throwaway configuration directory (users file, PAP and CHAP,
/// the package's dictionaries plus the Korvel vendor). It needs no root
/// rights and runs as the current user. Killed with the object.
class FreeRadiusServer {
public:
    /// The Korvel vendor and its e-mail attribute, as the service's dictionary defines them.
    static constexpr std::uint32_t KORVEL_VENDOR = 58950;
    static constexpr const char* EMAIL_ATTRIBUTE = "Korvel-Email";

    /// Whether the FreeRADIUS program is installed.
    static bool installed();
    /// Where it is installed.
    static std::filesystem::path program();

    /// Writes the configuration, starts FreeRADIUS and waits for its "Ready
    /// to process requests" line; throws std::runtime_error, with its output,
    /// when it does not come up.
    explicit FreeRadiusServer(FreeRadiusOptions options = {});
    ~FreeRadiusServer();
    FreeRadiusServer(const FreeRadiusServer&) = delete;
    FreeRadiusServer& operator=(const FreeRadiusServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& secret() const { return options_.secret; }
    int pid() const { return process_->pid(); }
    /// The configuration directory; its "dictionary" adds the Korvel vendor,
    /// so `radclient -d` with it names Korvel-Email.
    const std::filesystem::path& config_dir() const { return config_dir_; }

    /// Every request received so far, oldest first (empty when requests are
    /// not recorded).
    std::vector<ReceivedRequest> received() const;
    /// Its log file and standard output and error, for failure messages.
    std::string output() const;

private:
    void write_config_() const;

    FreeRadiusOptions options_;
    TempDir dir_;
    std::filesystem::path config_dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace korvel::test
