/*
 * Checks how a typed password field is split into the password and an appended second-factor
 * method or passcode. One table drives the constructor through separators, the mode switch and
 * unknown suffixes; another tries the recognition of a suffix alone; the last test takes a method
 * given as a string of its own. Text that is not recognised exactly yields no method.
 */
#include <gtest/gtest.h>

#include "auth/append_mode.hpp"

namespace korvel {
namespace {

const std::string YUBIKEY_OTP = "cccccbhuftclrfddhvbrlcevhbnjdjntdnbhrjdhcifc";  // 44 modhex characters

// A typed field with its settings, then the three values expected from the split. A recognised
// method without a passcode, such as push, still leaves the code unset.
struct Row {
    std::string typed;
    std::string separator;
    bool mode_on;
    std::string password;
    std::optional<AuthMethod> method;
    std::optional<std::string> code;
};

TEST(AppendMode, SplitsThePasswordField) {
    ASSERT_EQ(YUBIKEY_OTP.size(), 44u);
    // The split is at the last separator: "se,cret,phonecall" gives "se,cret", and
    // "secret,,123456" gives "secret,". When the suffix is not recognised, the separator is empty
    // or the mode is off, the password stays exactly as typed.
    const std::vector<Row> rows = {
        {"secret,123456", ",", true, "secret", AuthMethod::TOTP, "123456"},
        {"secret,123456789", ",", true, "secret", AuthMethod::TOTP, "123456789"},
        {"secret,push", ",", true, "secret", AuthMethod::PUSH, std::nullopt},
        {"se,cret,phonecall", ",", true, "se,cret", AuthMethod::PHONE_CALL, std::nullopt},
        {"secret,smslink", ",", true, "secret", AuthMethod::SMS_LINK, std::nullopt},
        {"secret,hello", ",", true, "secret,hello", std::nullopt, std::nullopt},
        {"secret123456", ",", true, "secret123456", std::nullopt, std::nullopt},
        {"secret,12345", ",", true, "secret,12345", std::nullopt, std::nullopt},
        {"push,", ",", true, "push,", std::nullopt, std::nullopt},
        {"secret,123456", ",", false, "secret,123456", std::nullopt, std::nullopt},
        {"secret::email", "::", true, "secret", AuthMethod::EMAIL, std::nullopt},
        {"secret,,123456", ",", true, "secret,", AuthMethod::TOTP, "123456"},
        {"secret,Push", ",", true, "secret,Push", std::nullopt, std::nullopt},
        {"secret,123456", "", true, "secret,123456", std::nullopt, std::nullopt},
        {"secret," + YUBIKEY_OTP, ",", true, "secret", AuthMethod::YOTP, YUBIKEY_OTP},
        {"", ",", true, "", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        AppendMode mode(row.typed, row.separator, row.mode_on);
        EXPECT_EQ(mode.password, row.password) << row.typed;
        EXPECT_EQ(mode.method, row.method) << row.typed;
        EXPECT_EQ(mode.code, row.code) << row.typed;
        EXPECT_EQ(mode.mode_on, row.mode_on);
    }
}

TEST(AppendMode, RecognitionIsExact) {
    struct Case {
        std::string text;
        std::optional<AuthMethod> method;
    };
    // One character is changed in each copy and the length stays 44, so the refusal comes from the
    // character: an upper-case letter in one, a letter outside the modhex alphabet in the other.
    std::string upper_otp = YUBIKEY_OTP;
    upper_otp[3] = 'C';
    std::string foreign_otp = YUBIKEY_OTP;
    foreign_otp[3] = 'a';
    // Numeric codes have six or nine digits, so seven are refused. Two names have a second,
    // camel-case spelling; other changes of case are not accepted. "totp" and "yotp" are no
    // keywords, as those methods are recognised by their codes.
    const std::vector<Case> cases = {
        {"push", AuthMethod::PUSH},         {"email", AuthMethod::EMAIL},         {"smsLink", AuthMethod::SMS_LINK},
        {"smslink", AuthMethod::SMS_LINK},  {"phoneCall", AuthMethod::PHONE_CALL}, {"phonecall", AuthMethod::PHONE_CALL},
        {"000000", AuthMethod::TOTP},       {"123456789", AuthMethod::TOTP},      {YUBIKEY_OTP, AuthMethod::YOTP},
        {"Push", std::nullopt},             {"EMAIL", std::nullopt},              {"SMSLINK", std::nullopt},
        {" push", std::nullopt},            {"totp", std::nullopt},               {"yotp", std::nullopt},
        {"1234567", std::nullopt},          {"12345a", std::nullopt},             {upper_otp, std::nullopt},
        {foreign_otp, std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AppendMode::extract(c.text).first, c.method) << c.text;
}

// The whole string is the method or code here, so the password is empty and the mode is off.
TEST(AppendMode, FromMethodString) {
    auto totp = AppendMode::from_method_str("123456");
    EXPECT_EQ(totp.method, AuthMethod::TOTP);
    EXPECT_EQ(totp.code, "123456");
    EXPECT_EQ(totp.password, "");
    EXPECT_FALSE(totp.mode_on);
    EXPECT_EQ(AppendMode::from_method_str("smslink").method, AuthMethod::SMS_LINK);
    EXPECT_EQ(AppendMode::from_method_str("whatever").method, std::nullopt);
    EXPECT_EQ(AppendMode::from_method_str("").method, std::nullopt);
}

}  // namespace
}  // namespace korvel
