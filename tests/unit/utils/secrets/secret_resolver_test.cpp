/*
 * Covers two ways a secret is found. The first tests call resolve_secret, which picks a source and
 * reports problems as ConfigException text. The rest deal with service drop-in files:
 * split_shell_words breaks an Environment= value into words, and the DropInTest cases write small
 * .conf files to a temporary directory and look variables up in them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "exceptions/config_exception.hpp"
#include "support/temp_dir.hpp"
#include "utils/secrets/secret_resolver.hpp"
#include "utils/secrets/service_environment.hpp"

namespace korvel {
namespace {

// Gives the text of the ConfigException, or an empty string when nothing was thrown, so a row that
// expects a message fails if the call succeeds. Other exception types pass through and fail the
// test.
std::string resolve_error(const std::optional<std::string>& reference, SecretSource source) {
    try {
        resolve_secret(reference, source, "radius_secret", "vpn");
    } catch (const ConfigException& e) {
        return e.what();
    }
    return "";
}

TEST(ResolveSecret, PlainReturnsTheReference) {
    EXPECT_EQ(resolve_secret("s3cret", SecretSource::PLAIN, "radius_secret", "vpn"), "s3cret");
}

TEST(ResolveSecret, FailureMessages) {
    ::unsetenv("KORVEL_TEST_UNSET_VARIABLE");
    struct Row {
        std::optional<std::string> reference;
        SecretSource source;
        std::string message;
    };
    // A missing or empty reference is reported before the source matters, which is why the empty
    // ENV row names the field and not a variable.
    const std::vector<Row> rows = {
        {std::nullopt, SecretSource::PLAIN, "Field `radius_secret` is missing in the vpn section!"},
        {"", SecretSource::PLAIN, "Field `radius_secret` is missing in the vpn section!"},
        {"", SecretSource::ENV, "Field `radius_secret` is missing in the vpn section!"},
        {"KORVEL_TEST_UNSET_VARIABLE", SecretSource::ENV,
         "Environment variable 'KORVEL_TEST_UNSET_VARIABLE' not set for secret."},
        {"anything", SecretSource::WINVAULT, "Secret source: winvault is available only in Windows system!"},
    };
    for (const auto& row : rows) EXPECT_EQ(resolve_error(row.reference, row.source), row.message);
}

TEST(ResolveSecret, EnvironmentVariableWins) {
    ::setenv("KORVEL_TEST_SECRET", "from-env", 1);
    // With ENV the reference is the name of the variable, not the secret. EXPECT_EQ carries on
    // after a mismatch, so the variable is still removed from the process environment that later
    // tests share.
    EXPECT_EQ(resolve_secret("KORVEL_TEST_SECRET", SecretSource::ENV, "radius_secret", "vpn"), "from-env");
    ::unsetenv("KORVEL_TEST_SECRET");
}

TEST(SplitShellWords, FollowsPosixQuoting) {
    struct Row {
        std::string text;
        std::optional<std::vector<std::string>> words;
    };
    // Quoted and bare pieces that touch form one word: 'x y'z gives "x yz". Inside double quotes a
    // backslash is dropped before a quote or another backslash but kept before "d". "$" and "#"
    // stay literal. An open quote or a final lone backslash gives nullopt for the whole text, not
    // the words read so far.
    const std::vector<Row> rows = {
        {R"("A=1" "B=two words")", std::vector<std::string>{"A=1", "B=two words"}},
        {"A=1 B", std::vector<std::string>{"A=1", "B"}},
        {R"(A='x y'z B=\"q\")", std::vector<std::string>{"A=x yz", "B=\"q\""}},
        {R"(A="a\"b\\c\d")", std::vector<std::string>{R"(A=a"b\c\d)"}},
        {"A=#notacomment", std::vector<std::string>{"A=#notacomment"}},
        {"A=$HOME", std::vector<std::string>{"A=$HOME"}},
        {R"("A=1)", std::nullopt},
        {"A='1", std::nullopt},
        {"A=1\\", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(split_shell_words(row.text), row.words) << row.text;
}

class DropInTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::filesystem::path unit_dir() const { return dir.path() / "korvel.service.d"; }
    void write(const std::string& name, const std::string& content) const {
        dir.write("korvel.service.d/" + name, content);
    }
    // The unit name "korvel" leads to the korvel.service.d directory that write() fills.
    std::optional<std::string> lookup(const std::string& name) const {
        return get_service_environment_variable_linux(name, "korvel", dir.path());
    }
};

TEST_F(DropInTest, QuotedAssignmentsOnOneLine) {
    write("override.conf", "[Service]\nEnvironment=\"A=1\" \"B=two words\"\n");
    EXPECT_EQ(lookup("B"), "two words");
    EXPECT_EQ(lookup("A"), "1");
}

TEST_F(DropInTest, WordWithoutEqualsIsIgnoredAndUnbalancedLineSkipped) {
    // Blanks before the key are allowed, but the key must be exactly "Environment=": lower case or
    // a blank before "=" makes the line count for nothing. The unbalanced line is dropped alone,
    // so C still comes from the line after it.
    write("10-a.conf", "Environment=A=1 B\nEnvironment=\"C=broken\nEnvironment=C=ok\n  Environment=D=indented\n"
                       "environment=E=lower\nEnvironment =F=blank\n");
    EXPECT_EQ(lookup("B"), std::nullopt);
    EXPECT_EQ(lookup("C"), "ok");
    EXPECT_EQ(lookup("D"), "indented");
    EXPECT_EQ(lookup("E"), std::nullopt);
    EXPECT_EQ(lookup("F"), std::nullopt);
}

TEST_F(DropInTest, FirstFileInPathOrderWins) {
    // Written out of order on purpose, so that the result depends on the sorted path and not on
    // creation. The .txt file would sort first but is not considered.
    write("20-b.conf", "Environment=SECRET=from-b\n");
    write("10-a.conf", "Environment=SECRET=from-a\n");
    write("05-x.txt", "Environment=SECRET=not-a-conf\n");
    EXPECT_EQ(lookup("SECRET"), "from-a");
}

TEST_F(DropInTest, UnreadableFileEndsTheSearch) {
    write("10-a.conf", "Environment=OTHER=1\n");
    write("20-b.conf", "Environment=SECRET=from-b\n");
    // a file that is not UTF-8 counts as unreadable for every user, root included
    write("10-a.conf", std::string("Environment=OTHER=\xff\xfe\n"));
    // The bad file sorts first and ends the lookup, so 20-b.conf is not reached although it holds
    // SECRET.
    EXPECT_EQ(lookup("SECRET"), std::nullopt);
}

TEST_F(DropInTest, MissingDirectoryGivesAbsent) {
    EXPECT_EQ(get_service_environment_variable_linux("X", "no-such-unit", dir.path()), std::nullopt);
}

}  // namespace
}  // namespace korvel
