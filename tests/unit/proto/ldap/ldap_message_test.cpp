#include "proto/ldap/ldap_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap_wire.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/paged_results_control.hpp"

namespace korvel::ldap {
namespace {

using test::hex;
using test::wire;

LdapMessage message(std::int32_t id, ProtocolOp op, std::vector<Control> controls = {}) {
    return LdapMessage{id, std::move(op), std::move(controls)};
}

LdapResult result(std::int32_t code, std::string matched = "", std::string diagnostic = "",
                  std::optional<std::vector<std::string>> referral = std::nullopt) {
    return LdapResult{code, std::move(matched), std::move(diagnostic), std::move(referral)};
}

const std::string PAGED_OID = std::string(PAGED_RESULTS_OID);

TEST(LdapMessageTest, DecodesEveryOperationAndEncodesTheSameOctets) {
    struct Row {
        std::string label;
        std::string dump;
        LdapMessage expected;
    };
    SearchRequest search;
    search.base_object = "dc=example,dc=com";
    search.scope = SearchScope::WholeSubtree;
    search.filter = parse_filter("(&(objectClass=person)(uid=jdoe))");
    search.attributes = {"cn", "mail"};

    const std::vector<Row> rows = {
        {"ldapsearch simple bind",
         "30 2c 02 01 01 60 27 02 01 03 04 1a 'cn=admin,dc=example,dc=com' 80 06 'secret'",
         message(1, BindRequest{3, "cn=admin,dc=example,dc=com", SimpleAuthentication{"secret"}})},
        {"anonymous bind", "30 0c 02 01 01 60 07 02 01 03 04 00 80 00",
         message(1, BindRequest{3, "", SimpleAuthentication{""}})},
        {"SASL bind", "30 1d 02 01 05 60 18 02 01 03 04 00 a3 11 04 0a 'DIGEST-MD5' 04 03 'abc'",
         message(5, BindRequest{3, "", SaslCredentials{"DIGEST-MD5", "abc"}})},
        {"SASL bind without credentials", "30 14 02 01 05 60 0f 02 01 03 04 00 a3 08 04 06 'GSSAPI'",
         message(5, BindRequest{3, "", SaslCredentials{"GSSAPI", std::nullopt}})},
        {"bind success", "30 0c 02 01 01 61 07 0a 01 00 04 00 04 00", message(1, BindResponse{result(0), std::nullopt})},
        {"bind in progress with server credentials", "30 12 02 01 05 61 0d 0a 01 0e 04 00 04 00 87 04 'abcd'",
         message(5, BindResponse{result(result_code::SASL_BIND_IN_PROGRESS), "abcd"})},
        {"ldapsearch search with paged results",
         "30 7e 02 01 02 63 54 04 11 'dc=example,dc=com' 0a 01 02 0a 01 00 02 01 00 02 01 00 01 01 00"
         " a0 24 a3 15 04 0b 'objectClass' 04 06 'person' a3 0b 04 03 'uid' 04 04 'jdoe'"
         " 30 0a 04 02 'cn' 04 04 'mail'"
         " a0 23 30 21 04 16 '1.2.840.113556.1.4.319' 04 07 30 05 02 01 64 04 00",
         message(2, search, {Control{PAGED_OID, false, PagedResultsControl{100, ""}.encode()}})},
        {"search entry",
         "30 5b 02 01 02 64 56 04 24 'uid=jdoe,ou=People,dc=example,dc=com'"
         " 30 2e 30 10 04 02 'cn' 31 0a 04 08 'John Doe' 30 1a 04 04 'mail' 31 12 04 10 'jdoe@example.com'",
         message(2, SearchResultEntry{"uid=jdoe,ou=People,dc=example,dc=com",
                                      {{"cn", {"John Doe"}}, {"mail", {"jdoe@example.com"}}}})},
        {"search reference", "30 13 02 01 02 73 0e 04 0c 'ldap://h/o=x'",
         message(2, SearchResultReference{{"ldap://h/o=x"}})},
        {"search done with paged results",
         "30 31 02 01 02 65 07 0a 01 00 04 00 04 00"
         " a0 23 30 21 04 16 '1.2.840.113556.1.4.319' 04 07 30 05 02 01 00 04 00",
         message(2, SearchResultDone{result(0)}, {Control{PAGED_OID, false, std::string("\x30\x05\x02\x01\x00\x04\x00", 7)}})},
        {"search done with referral", "30 1c 02 01 02 65 17 0a 01 0a 04 00 04 00 a3 0e 04 0c 'ldap://h/o=x'",
         message(2, SearchResultDone{result(result_code::REFERRAL, "", "", std::vector<std::string>{"ldap://h/o=x"})})},
        {"modify", "30 22 02 01 06 66 1d 04 03 'o=x' 30 16 30 14 0a 01 02 30 0f 04 04 'mail' 31 07 04 05 'a@b.c'",
         message(6, ModifyRequest{"o=x", {ModifyChange{ModifyOperation::Replace, {"mail", {"a@b.c"}}}}})},
        {"modify response", "30 0c 02 01 06 67 07 0a 01 00 04 00 04 00", message(6, ModifyResponse{result(0)})},
        {"add",
         "30 30 02 01 07 68 2b 04 03 'o=x' 30 24 30 22 04 0b 'objectClass' 31 13 04 03 'top' 04 0c 'organization'",
         message(7, AddRequest{"o=x", {{"objectClass", {"top", "organization"}}}})},
        {"add response", "30 12 02 01 07 69 0d 0a 01 44 04 00 04 06 'exists'",
         message(7, AddResponse{result(68, "", "exists")})},
        {"delete", "30 08 02 01 08 4a 03 'o=x'", message(8, DelRequest{"o=x"})},
        {"delete response", "30 0f 02 01 08 6b 0a 0a 01 20 04 03 'o=y' 04 00",
         message(8, DelResponse{result(result_code::NO_SUCH_OBJECT, "o=y")})},
        {"modify DN", "30 18 02 01 09 6c 13 04 03 'o=x' 04 03 'o=z' 01 01 ff 80 04 'dc=c'",
         message(9, ModifyDnRequest{"o=x", "o=z", true, "dc=c"})},
        {"modify DN response", "30 0c 02 01 09 6d 07 0a 01 00 04 00 04 00", message(9, ModifyDnResponse{result(0)})},
        {"compare", "30 16 02 01 0a 6e 11 04 03 'o=x' 30 0a 04 01 'o' 04 05 'value'",
         message(10, CompareRequest{"o=x", "o", "value"})},
        {"compare response", "30 0c 02 01 0a 6f 07 0a 01 06 04 00 04 00", message(10, CompareResponse{result(6)})},
        {"abandon", "30 06 02 01 04 50 01 02", message(4, AbandonRequest{2})},
        {"ldapsearch unbind", "30 05 02 01 03 42 00", message(3, UnbindRequest{})},
        {"StartTLS request", "30 1d 02 01 01 77 18 80 16 '1.3.6.1.4.1.1466.20037'",
         message(1, ExtendedRequest{std::string(START_TLS_OID), std::nullopt})},
        {"extended request with value", "30 15 02 01 0b 77 10 80 0a '1.2.3.4.56' 81 02 01 02",
         message(11, ExtendedRequest{"1.2.3.4.56", std::string("\x01\x02")})},
        {"StartTLS response", "30 24 02 01 01 78 1f 0a 01 00 04 00 04 00 8a 16 '1.3.6.1.4.1.1466.20037'",
         message(1, ExtendedResponse{result(0), std::string(START_TLS_OID), std::nullopt})},
        {"notice of disconnection", "30 24 02 01 00 78 1f 0a 01 34 04 00 04 00 8a 16 '1.3.6.1.4.1.1466.20036'",
         message(0, ExtendedResponse{result(result_code::UNAVAILABLE), std::string(NOTICE_OF_DISCONNECTION_OID),
                                     std::nullopt})},
        {"intermediate response", "30 0d 02 01 0c 79 08 80 03 '1.2' 81 01 'x'",
         message(12, IntermediateResponse{"1.2", "x"})},
        {"empty intermediate response", "30 05 02 01 0c 79 00", message(12, IntermediateResponse{})},
        {"critical control without value",
         "30 27 02 01 08 4a 03 'o=x' a0 1d 30 1b 04 16 '1.2.840.113556.1.4.417' 01 01 ff",
         message(8, DelRequest{"o=x"}, {Control{"1.2.840.113556.1.4.417", true, std::nullopt}})},
        {"largest message ID", "30 0a 02 04 7f ff ff ff 50 02 00 80",
         message(2147483647, AbandonRequest{128})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto octets = wire(row.dump);
        try {
            EXPECT_EQ(decode(octets), row.expected);
        } catch (const BerError& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(hex(encode(row.expected)), hex(octets));
    }
}

TEST(LdapMessageTest, AcceptsLongerFormsThanNeeded) {
    struct Row {
        std::string label;
        std::string loose;
        std::string canonical;
    };
    const std::vector<Row> rows = {
        {"Active Directory lengths", "30 84 00 00 00 10 02 01 01 61 84 00 00 00 07 0a 01 00 04 00 04 00",
         "30 0c 02 01 01 61 07 0a 01 00 04 00 04 00"},
        {"padded integers", "30 0f 02 03 00 00 01 61 08 0a 02 00 00 04 00 04 00",
         "30 0c 02 01 01 61 07 0a 01 00 04 00 04 00"},
        {"explicit default criticality",
         "30 1c 02 01 01 42 00 a0 15 30 04 04 02 '1a' 30 04 04 02 '1b' 30 07 04 02 '1c' 01 01 00",
         "30 19 02 01 01 42 00 a0 12 30 04 04 02 '1a' 30 04 04 02 '1b' 30 04 04 02 '1c'"},
        {"criticality TRUE as 01", "30 10 02 01 01 42 00 a0 09 30 07 04 02 '1a' 01 01 01",
         "30 10 02 01 01 42 00 a0 09 30 07 04 02 '1a' 01 01 ff"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const LdapMessage decoded = decode(wire(row.loose));
        EXPECT_EQ(decoded, decode(wire(row.canonical)));
        EXPECT_EQ(hex(encode(decoded)), hex(wire(row.canonical)));
    }
}

TEST(LdapMessageTest, MalformedMessagesGiveTypedErrors) {
    struct Row {
        std::string dump;
        BerErrorReason reason;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"", BerErrorReason::Truncated, "LDAPMessage: missing"},
        {"30", BerErrorReason::Truncated, "truncated element header"},
        {"30 05 02 01 03 42", BerErrorReason::LengthPastEnd, "length 5 runs past the end (4 octets left)"},
        {"31 05 02 01 03 42 00", BerErrorReason::WrongTag, "LDAPMessage: expected tag 0x30, found 0x31"},
        {"30 80 02 01 03 42 00 00 00", BerErrorReason::IndefiniteLength, "indefinite length"},
        {"30 05 02 01 03 42 00 00", BerErrorReason::TrailingData, "LDAPMessage: 1 unexpected octets at the end"},
        {"30 03 02 01 01", BerErrorReason::Truncated, "protocolOp: missing"},
        {"30 05 02 01 01 51 00", BerErrorReason::WrongTag, "protocolOp: unknown tag 0x51"},
        {"30 05 02 01 ff 42 00", BerErrorReason::IntegerOutOfRange, "messageID: -1 outside 0..2147483647"},
        {"30 09 02 05 00 80 00 00 00 42 00", BerErrorReason::IntegerOutOfRange,
         "messageID: 2147483648 outside 0..2147483647"},
        {"30 04 02 00 42 00", BerErrorReason::BadInteger, "messageID: integer of 0 octets"},
        {"30 05 04 01 01 42 00", BerErrorReason::WrongTag, "messageID: expected tag 0x02, found 0x04"},
        {"30 06 02 01 03 42 01 00", BerErrorReason::BadNull, "UnbindRequest: NULL with content"},
        {"30 0c 02 01 01 60 07 02 01 00 04 00 80 00", BerErrorReason::IntegerOutOfRange,
         "bind version: 0 outside 1..127"},
        {"30 0c 02 01 01 60 07 02 01 03 04 00 81 00", BerErrorReason::WrongTag,
         "bind authentication: unknown choice tag 0x81"},
        {"30 0a 02 01 01 60 05 02 01 03 04 00", BerErrorReason::Truncated, "bind authentication: missing"},
        {"30 1d 02 01 02 63 18 04 00 0a 01 00 0a 01 00 02 01 00 02 01 00 01 02 00 00 87 02 'cn' 30 00",
         BerErrorReason::BadBoolean, "typesOnly: boolean of 2 octets"},
        {"30 1c 02 01 02 63 17 04 00 0a 01 03 0a 01 00 02 01 00 02 01 00 01 01 00 87 02 'cn' 30 00",
         BerErrorReason::IntegerOutOfRange, "scope: 3 outside 0..2"},
        {"30 1c 02 01 02 63 17 04 00 0a 01 00 0a 01 00 02 01 ff 02 01 00 01 01 00 87 02 'cn' 30 00",
         BerErrorReason::IntegerOutOfRange, "sizeLimit: -1 outside 0..2147483647"},
        {"30 1a 02 01 02 63 15 04 00 0a 01 00 0a 01 00 02 01 00 02 01 00 01 01 00 87 02 'cn'",
         BerErrorReason::Truncated, "attributes: missing"},
        {"30 0e 02 01 01 61 09 0a 01 00 04 00 04 00 05 00", BerErrorReason::TrailingData,
         "BindResponse: 2 unexpected octets at the end"},
        {"30 09 02 01 03 42 00 a0 02 30 00", BerErrorReason::Truncated, "controlType: missing"},
        {"30 09 02 01 03 42 00 a0 00 04 00", BerErrorReason::TrailingData,
         "LDAPMessage: 2 unexpected octets at the end"},
        {"30 09 02 01 03 42 00 a1 02 30 00", BerErrorReason::WrongTag, "controls: expected tag 0xa0, found 0xa1"},
        {"30 0c 02 01 01 60 07 02 01 03 04 00 80 00 00", BerErrorReason::TrailingData,
         "LDAPMessage: 1 unexpected octets at the end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dump);
        try {
            decode(wire(row.dump));
            ADD_FAILURE() << "no error";
        } catch (const BerError& error) {
            EXPECT_EQ(error.reason(), row.reason);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

TEST(LdapMessageTest, RefusesInputOverTheCap) {
    std::vector<std::uint8_t> octets(MAX_LDAP_MESSAGE_SIZE + 1, 0);
    try {
        decode(octets);
        ADD_FAILURE() << "no error";
    } catch (const BerError& error) {
        EXPECT_EQ(error.reason(), BerErrorReason::MessageTooLarge);
        EXPECT_EQ(std::string(error.what()), "LDAPMessage: 16777217 octets exceeds the limit of 16777216");
    }
}

TEST(LdapMessageTest, FindsControlsByType) {
    const LdapMessage decoded = decode(wire(
        "30 31 02 01 02 65 07 0a 01 00 04 00 04 00"
        " a0 23 30 21 04 16 '1.2.840.113556.1.4.319' 04 07 30 05 02 01 00 04 00"));
    const Control* paged = decoded.find_control(PAGED_RESULTS_OID);
    ASSERT_NE(paged, nullptr);
    ASSERT_TRUE(paged->control_value);
    EXPECT_EQ(PagedResultsControl::decode(*paged->control_value), (PagedResultsControl{0, ""}));
    EXPECT_EQ(decoded.find_control("1.2.840.113556.1.4.417"), nullptr);
}

}  // namespace
}  // namespace korvel::ldap
