#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "constants/enums.hpp"

namespace korvel {

/// A password field split into the password for the first factor and the
/// second-factor method (with its one-time code) the user appended to it.
class AppendMode {
public:
    /// With `mode_on`, the text after the last `separator` is read as a
    /// method or code; otherwise the password is taken whole.
    AppendMode(std::string password, std::string_view separator, bool mode_on);

    /// The whole text read as the method choice; no password.
    static AppendMode from_method_str(std::string_view text);

    /// The method (and code for "totp" and "yotp") a text names, if any.
    static std::pair<std::optional<AuthMethod>, std::optional<std::string>> extract(std::string_view text);

    std::optional<AuthMethod> method;
    std::optional<std::string> code;
    std::string password;
    bool mode_on = false;

private:
    AppendMode() = default;
};

}  // namespace korvel
