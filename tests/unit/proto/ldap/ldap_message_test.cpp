/*
 * Checks the LDAP message codec in both directions, using readable dumps as the reference. Tables
 * pair octets with the message they stand for, and each row goes through decode, encode or both,
 * with octets compared as hex text. One set of tables covers the protocol operations, looser
 * encodings that decode accepts but encode never repeats, and malformed input with its exact
 * error. Another holds answers captured from a Samba domain controller, shared by three tests that
 * decode them, read a paging cookie and split their joined stream back into frames.
 */
#include "proto/ldap/ldap_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "ldap_wire.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/paged_results_control.hpp"

namespace korvel::ldap {
namespace {

using test::hex;
using test::wire;

// Wraps an operation in its envelope for the expected values. Operation and controls are taken by
// value and moved in, and leaving out the controls gives an empty list, which matches a dump with
// no a0 element.
LdapMessage message(std::int32_t id, ProtocolOp op, std::vector<Control> controls = {}) {
    return LdapMessage{id, std::move(op), std::move(controls)};
}

// Builds the result fields that the response types share. The referral is optional rather than an
// empty list, because its absence is a state of its own: with nullopt the encoded result ends
// after the two strings, and with a list an a3 element follows.
LdapResult result(std::int32_t code, std::string matched = "", std::string diagnostic = "",
                  std::optional<std::vector<std::string>> referral = std::nullopt) {
    return LdapResult{code, std::move(matched), std::move(diagnostic), std::move(referral)};
}

const std::string PAGED_OID = std::string(PAGED_RESULTS_OID);

// Each row is a message written twice, once as octets and once as a value, so that decode and
// encode are checked against the table and not against each other. In the first row the bind
// content is 3 + 28 + 8 = 39 octets (27), and the envelope holds 3 for the message ID plus 2 + 39
// for the bind, 44 in all (2c). A change to any quoted text means recomputing each length around
// it.
TEST(LdapMessageTest, DecodesEveryOperationAndEncodesTheSameOctets) {
    struct Row {
        std::string label;
        std::string dump;
        LdapMessage expected;
    };
    // Only four fields are set here. The others keep their defaults, which must agree with the
    // zeros that follow the scope in the search row's dump: 0a 01 00, 02 01 00, 02 01 00 and 01 01
    // 00.
    SearchRequest search;
    search.base_object = "dc=example,dc=com";
    search.scope = SearchScope::WholeSubtree;
    search.filter = parse_filter("(&(objectClass=person)(uid=jdoe))");
    search.attributes = {"cn", "mail"};

    // Several rows differ only in whether an optional part is present, such as the SASL binds with
    // and without credentials, and the comparison must keep those apart. Control values that
    // contain zero octets are built with an explicit length, since a plain literal would end at
    // its first NUL: of the seven octets 30 05 02 01 00 04 00 only four would remain. In the last
    // row the abandoned ID 128 takes two octets, 00 80, because a single 80 would be read as -128.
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
        // A decoding error is turned into a failure of this row alone, so the encoding check below
        // and the remaining rows still run.
        try {
            EXPECT_EQ(decode(octets), row.expected);
        } catch (const BerError& error) {
            ADD_FAILURE() << error.what();
        }
        // Encodes the hand-written value rather than the decoded one, so an error that decode and
        // encode share can't cancel itself out.
        EXPECT_EQ(hex(encode(row.expected)), hex(octets));
    }
}

// Reading is lenient and writing is strict: a message in a looser form must decode to the same
// value as its canonical form, and must be written back in the canonical one.
TEST(LdapMessageTest, AcceptsLongerFormsThanNeeded) {
    struct Row {
        std::string label;
        std::string loose;
        std::string canonical;
    };
    // The padded integer 02 03 00 00 01 is still 1 and comes back as 02 01 01. An explicit FALSE
    // criticality equals the default and is dropped, which takes three octets off every length
    // around it: 07 becomes 04, 15 becomes 12 and 1c becomes 19. Any nonzero boolean such as 01
    // reads as TRUE, but TRUE is written as ff.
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
        // The decoded value keeps no trace of how it was encoded, so both forms compare equal.
        EXPECT_EQ(decoded, decode(wire(row.canonical)));
        EXPECT_EQ(hex(encode(decoded)), hex(wire(row.canonical)));
    }
}

// Answers of a Samba AD domain controller (CORP.TEST), captured octet for
// octet from its plain LDAP port. A directory's own BER is the reason to keep
// them: Active Directory writes lengths in the four-octet long form (84 and
// four length octets, see AcceptsLongerFormsThanNeeded), which we must read.
// Samba does not: it writes the shortest form, the one-octet short form below
// 128 and 81 or 82 with one or two length octets above, exactly as we do, so
// re-encoding each decoded answer must give back the captured octets.
struct DirectoryCapture {
    // More than a trace text: the cookie test finds its row by this label, so rewording that row's
    // label means changing the search there too.
    std::string label;
    std::string captured;
    LdapMessage expected;
};

// Builds the table afresh on each call, so a caller that needs iterators into it must keep the
// returned vector in a variable. The order of the rows matters only in that the splitting test
// joins them into one stream and expects the frames back in the same order.
std::vector<DirectoryCapture> samba_captures() {
    // The repeats belong to the capture and must stay, in this order. The 21 names account for the
    // length 02 03 of the value set in the dump: eleven of 23 octets and ten of 22, each with a
    // two-octet header, give 11 * 25 + 10 * 24 = 515, which is 0x0203.
    const std::vector<std::string> supported_controls = {
        "1.2.840.113556.1.4.1413", "1.2.840.113556.1.4.1413", "1.2.840.113556.1.4.1413", "1.2.840.113556.1.4.528",
        "1.2.840.113556.1.4.841",  "1.2.840.113556.1.4.319",  "2.16.840.1.113730.3.4.9", "1.2.840.113556.1.4.473",
        "1.2.840.113556.1.4.1504", "1.2.840.113556.1.4.801",  "1.2.840.113556.1.4.801",  "1.2.840.113556.1.4.801",
        "1.2.840.113556.1.4.805",  "1.2.840.113556.1.4.1338", "1.2.840.113556.1.4.529",  "1.2.840.113556.1.4.417",
        "1.2.840.113556.1.4.2064", "1.2.840.113556.1.4.1339", "1.2.840.113556.1.4.1340", "1.2.840.113556.1.4.1413",
        "1.2.840.113556.1.4.1341"};
    // The row with 81 lengths shows where the short form ends. Its inner set of 95 octets (5f) and
    // the attribute of 113 (71) still fit in one length octet, while the enclosing 158, 163 and
    // 169 are above 127 and are written 81 9e, 81 a3 and 81 a9. An encoder that picked the wrong
    // form at any level would also shift the lengths outside it.
    return {
        // Anonymous read of the root DSE (base "", scope base) for
        // defaultNamingContext and highestCommittedUSN.
        {"root DSE entry",
         "30 53 02 01 01 64 4e 04 00 30 4a"
         " 30 29 04 14 'defaultNamingContext' 31 11 04 0f 'DC=corp,DC=test'"
         " 30 1d 04 13 'highestCommittedUSN' 31 06 04 04 '3938'",
         message(1, SearchResultEntry{"", {{"defaultNamingContext", {"DC=corp,DC=test"}},
                                           {"highestCommittedUSN", {"3938"}}}})},
        {"root DSE done", "30 0c 02 01 01 65 07 0a 01 00 04 00 04 00", message(1, SearchResultDone{result(0)})},
        // The root DSE for defaultNamingContext and namingContexts: over 127
        // octets, so Samba uses the one-octet long form (81).
        {"root DSE entry with 81 lengths",
         "30 81 a9 02 01 01 64 81 a3 04 00 30 81 9e"
         " 30 29 04 14 'defaultNamingContext' 31 11 04 0f 'DC=corp,DC=test'"
         " 30 71 04 0e 'namingContexts' 31 5f 04 0f 'DC=corp,DC=test'"
         " 04 20 'CN=Configuration,DC=corp,DC=test' 04 2a 'CN=Schema,CN=Configuration,DC=corp,DC=test'",
         message(1, SearchResultEntry{"", {{"defaultNamingContext", {"DC=corp,DC=test"}},
                                           {"namingContexts",
                                            {"DC=corp,DC=test", "CN=Configuration,DC=corp,DC=test",
                                             "CN=Schema,CN=Configuration,DC=corp,DC=test"}}}})},
        // The root DSE for supportedControl: over 255 octets, so two length
        // octets (82); Samba lists some controls more than once, and every
        // copy is kept in order.
        {"root DSE entry with 82 lengths",
         "30 82 02 2a 02 01 01 64 82 02 23 04 00 30 82 02 1d 30 82 02 19 04 10 'supportedControl' 31 82 02 03"
         " 04 17 '1.2.840.113556.1.4.1413' 04 17 '1.2.840.113556.1.4.1413' 04 17 '1.2.840.113556.1.4.1413'"
         " 04 16 '1.2.840.113556.1.4.528' 04 16 '1.2.840.113556.1.4.841' 04 16 '1.2.840.113556.1.4.319'"
         " 04 17 '2.16.840.1.113730.3.4.9' 04 16 '1.2.840.113556.1.4.473' 04 17 '1.2.840.113556.1.4.1504'"
         " 04 16 '1.2.840.113556.1.4.801' 04 16 '1.2.840.113556.1.4.801' 04 16 '1.2.840.113556.1.4.801'"
         " 04 16 '1.2.840.113556.1.4.805' 04 17 '1.2.840.113556.1.4.1338' 04 16 '1.2.840.113556.1.4.529'"
         " 04 16 '1.2.840.113556.1.4.417' 04 17 '1.2.840.113556.1.4.2064' 04 17 '1.2.840.113556.1.4.1339'"
         " 04 17 '1.2.840.113556.1.4.1340' 04 17 '1.2.840.113556.1.4.1413' 04 17 '1.2.840.113556.1.4.1341'",
         message(1, SearchResultEntry{"", {{"supportedControl", supported_controls}}})},
        // A user's simple bind over plain LDAP while the DC requires strong
        // authentication (Samba's default).
        {"bind refused for want of encryption",
         "30 36 02 01 01 61 31 0a 01 08 04 00 04 2a 'BindSimple: Transport encryption required.'",
         message(1, BindResponse{result(result_code::STRONGER_AUTH_REQUIRED, "",
                                        "BindSimple: Transport encryption required."),
                                 std::nullopt})},
        // The same bind with a wrong password, strong authentication off:
        // 49 with AD's "data 52e" (wrong password) in the diagnostic.
        {"bind with a wrong password",
         "30 63 02 01 01 61 5e 0a 01 31 04 00 04 57"
         " '80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, data 52e, v1db1'",
         message(1, BindResponse{result(result_code::INVALID_CREDENTIALS, "",
                                        "80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, "
                                        "data 52e, v1db1"),
                                 std::nullopt})},
        // The administrator's one-level search of CN=Users for
        // (objectClass=user) and sAMAccountName with a page size of 1: the
        // first page and its done, whose paged results control estimates 5
        // entries and carries the cookie "1\0" for the next page.
        {"paged search entry",
         "30 45 02 01 02 64 40 04 21 'CN=alice,CN=Users,DC=corp,DC=test'"
         " 30 1b 30 19 04 0e 'sAMAccountName' 31 07 04 05 'alice'",
         message(2, SearchResultEntry{"CN=alice,CN=Users,DC=corp,DC=test", {{"sAMAccountName", {"alice"}}}})},
        {"paged search done with a cookie",
         "30 33 02 01 02 65 07 0a 01 00 04 00 04 00"
         " a0 25 30 23 04 16 '1.2.840.113556.1.4.319' 04 09 30 07 02 01 05 04 02 31 00",
         message(2, SearchResultDone{result(0)},
                 {Control{PAGED_OID, false, std::string("\x30\x07\x02\x01\x05\x04\x02\x31\x00", 9)}})},
    };
}

// Unlike the hand-written table, this encodes the decoded message itself, so a captured answer
// must survive the full round trip without losing an octet. That works only because the captures
// are already in the shortest form; an answer with padded lengths would come back shorter and fail
// here.
TEST(LdapMessageTest, ReadsSambaDomainControllerAnswers) {
    for (const DirectoryCapture& row : samba_captures()) {
        SCOPED_TRACE(row.label);
        const auto octets = wire(row.captured);
        try {
            const LdapMessage decoded = decode(octets);
            EXPECT_EQ(decoded, row.expected);
            EXPECT_EQ(hex(encode(decoded)), hex(octets));
        } catch (const BerError& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// Goes one layer deeper than the message codec, which leaves a control's value as plain octets.
// The value is a BER element of its own and is decoded separately: 02 01 05 is the estimate of 5,
// and 04 02 31 00 is the cookie, the character 1 followed by a NUL.
TEST(LdapMessageTest, ReadsTheCookieOfSambasPagedSearch) {
    // Kept in a variable because the iterator found below points into it.
    const auto captures = samba_captures();
    const auto done = std::find_if(captures.begin(), captures.end(), [](const DirectoryCapture& row) {
        return row.label == "paged search done with a cookie";
    });
    // Stops the test if the label is gone, since the end iterator must not be dereferenced.
    ASSERT_NE(done, captures.end());
    const LdapMessage decoded = decode(wire(done->captured));
    const Control* paged = decoded.find_control(PAGED_RESULTS_OID);
    ASSERT_NE(paged, nullptr);
    // The captured control carries no criticality element, so decoding has to supply the default
    // of FALSE.
    EXPECT_FALSE(paged->criticality);
    // Fatal on purpose: the next check dereferences the optional value, which is allowed only if
    // there is one.
    ASSERT_TRUE(paged->control_value);
    // The cookie's NUL is part of it: the next page is asked for with both octets.
    EXPECT_EQ(PagedResultsControl::decode(*paged->control_value), (PagedResultsControl{5, std::string("1\0", 2)}));
}

TEST(LdapMessageTest, SplitsSambaAnswersBackIntoTheCapturedFrames) {
    // Samba sends a search's entries and its done in one segment; whatever the
    // chunking, the frame reader must cut the stream at each header's length,
    // long forms included.
    std::vector<std::uint8_t> stream;
    std::vector<std::string> expected;
    for (const DirectoryCapture& row : samba_captures()) {
        const auto octets = wire(row.captured);
        stream.insert(stream.end(), octets.begin(), octets.end());
        expected.push_back(hex(octets));
    }
    // The sizes put the cuts in different places. The first two frames take 85 and 14 octets, so
    // the first chunk of 100 delivers both and leaves a single octet of the third, not even a
    // complete header. The last size, the length of the stream, feeds everything at once.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}, stream.size()}) {
        SCOPED_TRACE(chunk);
        LdapFrameReader reader;
        std::vector<std::string> frames;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            while (auto frame = reader.next()) frames.push_back(hex(*frame));
        }
        EXPECT_EQ(frames, expected);
        // Nothing may stay behind, since the stream ends exactly at the end of a frame.
        EXPECT_EQ(reader.buffered(), 0U);
    }
}

// Each row breaks one rule and pins both the reason, which code can branch on, and the text, which
// names the element at fault. Changing the wording of an error therefore means changing it here.
TEST(LdapMessageTest, MalformedMessagesGiveTypedErrors) {
    struct Row {
        std::string dump;
        BerErrorReason reason;
        std::string message;
    };
    // Lengths decide which error a row gives. In 30 05 02 01 03 42 the header promises 5 octets
    // and 4 are left, so the length itself is refused. In 30 05 02 01 03 42 00 00 the message is
    // complete after 7 octets and the eighth is trailing data. Integers are read first and checked
    // against their range afterwards: ff is -1, and the five octets 00 80 00 00 00 are 2147483648,
    // one more than the largest message ID. An integer with no octets has no value at all and gets
    // a reason of its own.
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
            // Reached only when decode accepts the malformed message; without it such a row would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const BerError& error) {
            EXPECT_EQ(error.reason(), row.reason);
            EXPECT_EQ(std::string(error.what()), row.message);
        }
    }
}

TEST(LdapMessageTest, RefusesInputOverTheCap) {
    // One octet over the limit and all zeros, so the first octet is not the tag 30 either. Getting
    // MessageTooLarge rather than WrongTag shows that the size is checked before any content is
    // read.
    std::vector<std::uint8_t> octets(MAX_LDAP_MESSAGE_SIZE + 1, 0);
    try {
        decode(octets);
        ADD_FAILURE() << "no error";
    } catch (const BerError& error) {
        EXPECT_EQ(error.reason(), BerErrorReason::MessageTooLarge);
        EXPECT_EQ(std::string(error.what()), "LDAPMessage: 16777217 octets exceeds the limit of 16777216");
    }
}

// Looks up a control by its OID in a message that has just one. The value 30 05 02 01 00 04 00
// decodes to an estimate of 0 and an empty cookie, and an OID that the message does not carry
// gives a null pointer rather than an error.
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
