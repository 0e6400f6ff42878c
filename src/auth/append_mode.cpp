/*
 * Splits a typed password into the password proper and an appended second-factor choice. The
 * constructor cuts at the last separator and lets extract() judge the tail, while
 * from_method_str() gives extract() the whole text.
 */
#include "auth/append_mode.hpp"

#include <algorithm>
#include <tuple>

namespace korvel {
namespace {

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// The lower-case modhex alphabet of YubiKey one-time passwords.
bool all_modhex(std::string_view text) {
    static constexpr std::string_view modhex = "cbdefghijklnrtuv";
    return std::all_of(text.begin(), text.end(), [](char c) { return modhex.find(c) != std::string_view::npos; });
}

}  // namespace

AppendMode::AppendMode(std::string typed, std::string_view separator, bool on)
    : password(std::move(typed)), mode_on(on) {
    if (!mode_on || separator.empty()) return;
    // Searching from the end keeps separators inside the password: with ",", "pa,ss,123456" gives
    // the password "pa,ss" and the code "123456".
    const auto at = password.rfind(separator);
    if (at == std::string::npos) return;
    auto [found_method, found_code] = extract(std::string_view(password).substr(at + separator.size()));
    // A tail that names no method belongs to the password, so "pa,ss" stays whole.
    if (!found_method) return;
    method = found_method;
    code = std::move(found_code);
    password.resize(at);
}

AppendMode AppendMode::from_method_str(std::string_view text) {
    AppendMode mode;
    std::tie(mode.method, mode.code) = extract(text);
    return mode;
}

std::pair<std::optional<AuthMethod>, std::optional<std::string>> AppendMode::extract(std::string_view text) {
    if (text == "push") return {AuthMethod::PUSH, std::nullopt};
    if (text == "email") return {AuthMethod::EMAIL, std::nullopt};
    if (text == "smsLink" || text == "smslink") return {AuthMethod::SMS_LINK, std::nullopt};
    if (text == "phoneCall" || text == "phonecall") return {AuthMethod::PHONE_CALL, std::nullopt};
    // The length is tested with the characters, so seven digits, or six with a letter among them,
    // are no code.
    if ((text.size() == 6 || text.size() == 9) && all_digits(text)) return {AuthMethod::TOTP, std::string(text)};
    if (text.size() == 44 && all_modhex(text)) return {AuthMethod::YOTP, std::string(text)};
    return {std::nullopt, std::nullopt};
}

}  // namespace korvel
