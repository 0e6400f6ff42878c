/*
 * Checks the shipped attribute dictionary from two sides: through the object the test helper
 * loads, and through FreeRADIUS's radclient. The first test walks a table of expected definitions,
 * looks each up by name and by number, then spot-checks a flag, vendor ids and named values. The
 * second copies the file into a temporary directory, runs the client on it and reads the verdict
 * from its error output. The tests share no state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "proto/radius/dictionary.hpp"
#include "support/radius_test_helpers.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::radius {
namespace {

// One expected definition; vendor_id 0 marks an attribute outside any vendor's space. The
// defaulted members are compared as well, so a row that leaves them out asserts that the file sets
// no encryption and no tag.
struct ShippedRow {
    std::string name;
    std::uint32_t vendor_id;
    std::uint32_t code;
    AttributeType type;
    std::uint8_t encrypt = 0;
    bool has_tag = false;
};

TEST(ShippedDictionaryTest, DefinesTheAttributesTheProxyUses) {
    const auto dictionary = test::shipped_dictionary();
    // Codes are unique only within a vendor: User-Name, MS-CHAP-Response and Korvel-Email all have
    // code 1, under vendors 0, 311 and 58950. Tunnel-Password is the row that combines encryption
    // with a tag.
    const std::vector<ShippedRow> rows = {
        {"User-Name", 0, 1, AttributeType::String},
        {"User-Password", 0, 2, AttributeType::String, 1},
        {"CHAP-Password", 0, 3, AttributeType::Octets},
        {"NAS-IP-Address", 0, 4, AttributeType::IpAddr},
        {"Service-Type", 0, 6, AttributeType::Integer},
        {"Reply-Message", 0, 18, AttributeType::String},
        {"State", 0, 24, AttributeType::Octets},
        {"Class", 0, 25, AttributeType::Octets},
        {"Vendor-Specific", 0, 26, AttributeType::Vsa},
        {"Calling-Station-Id", 0, 31, AttributeType::String},
        {"NAS-Identifier", 0, 32, AttributeType::String},
        {"Proxy-State", 0, 33, AttributeType::Octets},
        {"Acct-Status-Type", 0, 40, AttributeType::Integer},
        {"Event-Timestamp", 0, 55, AttributeType::Date},
        {"CHAP-Challenge", 0, 60, AttributeType::Octets},
        {"NAS-Port-Type", 0, 61, AttributeType::Integer},
        {"Tunnel-Type", 0, 64, AttributeType::Integer, 0, true},
        {"Tunnel-Password", 0, 69, AttributeType::String, 2, true},
        {"EAP-Message", 0, 79, AttributeType::Octets},
        {"Message-Authenticator", 0, 80, AttributeType::Octets},
        {"Tunnel-Private-Group-Id", 0, 81, AttributeType::String, 0, true},
        {"NAS-IPv6-Address", 0, 95, AttributeType::Ipv6Addr},
        {"Framed-Interface-Id", 0, 96, AttributeType::Ifid},
        {"Framed-IPv6-Prefix", 0, 97, AttributeType::Ipv6Prefix},
        {"Error-Cause", 0, 101, AttributeType::Integer},
        {"EAP-Key-Name", 0, 102, AttributeType::Octets},
        {"MS-CHAP-Response", 311, 1, AttributeType::Octets},
        {"MS-CHAP-Error", 311, 2, AttributeType::String},
        {"MS-MPPE-Encryption-Policy", 311, 7, AttributeType::Integer},
        {"MS-MPPE-Encryption-Types", 311, 8, AttributeType::Integer},
        {"MS-CHAP-Challenge", 311, 11, AttributeType::Octets},
        {"MS-CHAP-MPPE-Keys", 311, 12, AttributeType::Octets, 1},
        {"MS-MPPE-Send-Key", 311, 16, AttributeType::Octets, 2},
        {"MS-MPPE-Recv-Key", 311, 17, AttributeType::Octets, 2},
        {"MS-CHAP2-Response", 311, 25, AttributeType::Octets},
        {"MS-CHAP2-Success", 311, 26, AttributeType::Octets},
        {"Korvel-Email", 58950, 1, AttributeType::String},
    };
    for (const ShippedRow& row : rows) {
        SCOPED_TRACE(row.name);
        const AttributeDef* definition = dictionary->find(row.name);
        // Stops the test at a missing name, because the lines below dereference the pointer.
        ASSERT_NE(definition, nullptr);
        EXPECT_EQ(definition->vendor_id, row.vendor_id);
        EXPECT_EQ(definition->code, row.code);
        EXPECT_EQ(definition->type, row.type);
        EXPECT_EQ(definition->encrypt, row.encrypt);
        EXPECT_EQ(definition->has_tag, row.has_tag);
        // Compares addresses, not fields: if another name in the file took over this number, the
        // lookup by number would return a different object and fail here.
        EXPECT_EQ(dictionary->find(row.vendor_id, row.code), definition) << "the number finds the same name";
    }
    // An EAP packet can be longer than the 253 bytes one attribute value holds, so its pieces have
    // to be joined across attributes.
    EXPECT_TRUE(dictionary->find("EAP-Message")->concat);
    EXPECT_EQ(dictionary->find_vendor("Microsoft")->id, 311u);
    EXPECT_EQ(dictionary->find_vendor("Korvel")->id, 58950u);
    EXPECT_EQ(dictionary->find("Service-Type")->value_number("Authenticate-Only"), 8u);
    EXPECT_EQ(dictionary->find("NAS-Port-Type")->value_number("Virtual"), 5u);
    EXPECT_EQ(dictionary->find("Acct-Status-Type")->value_number("Interim-Update"), 3u);
    EXPECT_EQ(dictionary->find("Framed-Protocol")->value_number("PPP"), 1u);
}

// FreeRADIUS's radclient reads the file too, on top of its own dictionaries
// (-d) and as the only one (-D): the integration tests hand it our file.
TEST(ShippedDictionaryTest, FreeRadiusClientReadsIt) {
    const std::filesystem::path radclient = "/usr/bin/radclient";
    if (!std::filesystem::exists(radclient)) GTEST_SKIP() << "radclient is not installed";

    const korvel::test::TempDir dir;
    std::filesystem::copy_file(korvel::test::source_root() / "packaging" / "radius_dictionary",
                               dir.path() / "radius_dictionary");
    // The client opens a file named "dictionary" in the directory it is given; this one-line file
    // leads it to the copy lying beside it.
    dir.write("dictionary", "$INCLUDE radius_dictionary\n");

    // The directory is passed with -d in both rounds, so only the first option varies: "-d" merely
    // repeats it, while "-D" also replaces the client's main dictionary directory.
    for (const std::string option : {"-d", "-D"}) {
        SCOPED_TRACE(option);
        // No packets on standard input: radclient stops after reading its
        // dictionaries, before sending anything.
        const auto result = korvel::test::run_process(
            {radclient.string(), option, dir.path().string(), "-d", dir.path().string(), "127.0.0.1:9", "auth",
             "unused-secret"},
            std::chrono::seconds(20));
        EXPECT_FALSE(result.timed_out);
        // This message comes after the dictionaries are loaded, so finding it shows that reading
        // ran to the end. The next check catches parser errors, which carry the dict_init prefix.
        EXPECT_NE(result.err.find("Nothing to send"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("dict_init"), std::string::npos) << result.err;
    }
}

}  // namespace
}  // namespace korvel::radius
