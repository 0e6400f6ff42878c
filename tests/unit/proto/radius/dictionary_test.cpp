/*
 * Checks how RADIUS dictionary text becomes a Dictionary, from text in memory and from files on
 * disk. Lookups go by name or by vendor and number and lead to the same definitions, or to null
 * when nothing matches. Faults are mostly compared by their full message, which carries the file
 * and the line. parse_text takes an include loader, so include rules can be tested without a disk;
 * load_file then shows how names resolve against real folders, and get_radius_dict_path how the
 * dictionary file is found.
 */
#include "proto/radius/dictionary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "proto/radius/radius_dict_path.hpp"
#include "support/radius_test_helpers.hpp"
#include "support/temp_dir.hpp"

namespace korvel::radius {
namespace {

using test::radius_test_data;

/// A minimal local dictionary; 32473 is the enterprise number RFC 5612
/// reserves for documentation.
constexpr std::string_view MINIMAL_DICTIONARY = R"(
ATTRIBUTE   User-Name              1   string
ATTRIBUTE   User-Password          2   string  encrypt=1
ATTRIBUTE   CHAP-Password          3   octets
ATTRIBUTE   NAS-IP-Address         4   ipaddr
ATTRIBUTE   Reply-Message         18   string
ATTRIBUTE   State                 24   octets
ATTRIBUTE   Class                 25   octets
ATTRIBUTE   Vendor-Specific       26   vsa
ATTRIBUTE   Calling-Station-Id    31   string
ATTRIBUTE   Proxy-State           33   octets
ATTRIBUTE   Message-Authenticator 80   octets

VENDOR      Example-Vendor   32473
BEGIN-VENDOR Example-Vendor
ATTRIBUTE   Example-Email     1   string
ATTRIBUTE   Example-Level     2   integer
VALUE       Example-Level   Low    1
VALUE       Example-Level   High   2
END-VENDOR   Example-Vendor
)";

// The same pointer must come back for the name and for the number, which shows that one definition
// is behind both. Number 2 exists twice, as User-Password in the standard space (vendor 0) and as
// Example-Level under vendor 32473, and the vendor part of the key keeps them apart.
TEST(DictionaryTest, ReadsAttributesVendorsAndValues) {
    const Dictionary dictionary = Dictionary::parse_text(MINIMAL_DICTIONARY, "radius_dictionary");

    const AttributeDef* password = dictionary.find("User-Password");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->code, 2u);
    EXPECT_EQ(password->vendor_id, 0u);
    EXPECT_EQ(password->type, AttributeType::String);
    EXPECT_EQ(password->encrypt, 1);
    EXPECT_EQ(dictionary.find(0, 2), password);

    const AttributeDef* level = dictionary.find("Example-Level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->vendor_id, 32473u);
    EXPECT_EQ(level->code, 2u);
    EXPECT_EQ(level->type, AttributeType::Integer);
    EXPECT_EQ(dictionary.find(32473, 2), level);
    EXPECT_EQ(dictionary.find(0, 2), password) << "vendor and standard spaces are apart";
    EXPECT_EQ(level->value_number("High"), 2u);
    ASSERT_NE(level->value_name(1), nullptr);
    EXPECT_EQ(*level->value_name(1), "Low");
    EXPECT_EQ(level->value_name(3), nullptr);

    const VendorDef* vendor = dictionary.find_vendor("Example-Vendor");
    ASSERT_NE(vendor, nullptr);
    EXPECT_EQ(vendor->id, 32473u);
    EXPECT_EQ(dictionary.find_vendor(32473), vendor);
    // One octet for the type and one for the length is what a VENDOR line without format= gives.
    EXPECT_EQ(vendor->type_size, 1);
    EXPECT_EQ(vendor->length_size, 1);

    EXPECT_EQ(dictionary.find("No-Such-Attribute"), nullptr);
    EXPECT_EQ(dictionary.find(0, 99), nullptr);
    EXPECT_EQ(dictionary.find_vendor(9), nullptr);
}

// Gathers the looser forms: tabs, carriage returns, a keyword in lower case, trailing comments,
// numbers in hex, flags, and an include marked optional with a hyphen, whose absent file is no
// error. A VALUE may stand before its ATTRIBUTE, so an unknown name in a VALUE line cannot be
// called a fault until later lines have been read.
TEST(DictionaryTest, ToleratesTheFormsOfRealFiles) {
    const Dictionary dictionary = Dictionary::parse_text(
        "ATTRIBUTE\tUser-Name\t1\tString   # mixed case type, trailing comment\r\n"
        "attribute Fixed 5 octets[16]\n"
        "ATTRIBUTE Tunnel-Password 69 string has_tag,encrypt=2\n"
        "ATTRIBUTE EAP-Message 79 octets concat\n"
        "ATTRIBUTE Ext-Child 241.1 integer\n"
        "ATTRIBUTE Hex-Numbered 0x1a vsa\n"
        "ATTRIBUTE Virtual-Thing 1000 integer virtual\n"
        "VALUE Early-Value One 1 # before its ATTRIBUTE\n"
        "ATTRIBUTE Early-Value 6 integer\n"
        "ATTRIBUTE User-Name 1 string   # identical repeat\n"
        "ATTRIBUTE Alias-Name 6 integer  # a second name for 6\n"
        "VENDOR Wide 4242 format=2,2\n"
        "BEGIN-VENDOR Wide\n"
        "ATTRIBUTE Wide-Attr 300 short\n"
        "VALUE Wide-Attr Big 65535\n"
        "END-VENDOR Wide\n"
        "VENDOR Continued 24757 format=1,1,c\n"
        "ATTRIBUTE Signed-Attr 7 signed\n"
        "VALUE Signed-Attr Minus-One -1\n"
        "$INCLUDE- optional-file-that-is-absent\n",
        "radius_dictionary");

    const AttributeDef* name = dictionary.find("user-name");
    ASSERT_NE(name, nullptr) << "names ignore case";
    EXPECT_EQ(name->type, AttributeType::String);
    EXPECT_EQ(dictionary.find("Fixed")->type, AttributeType::Octets);

    const AttributeDef* tunnel = dictionary.find("Tunnel-Password");
    EXPECT_TRUE(tunnel->has_tag);
    EXPECT_EQ(tunnel->encrypt, 2);
    EXPECT_TRUE(dictionary.find("EAP-Message")->concat);

    const AttributeDef* child = dictionary.find("Ext-Child");
    EXPECT_TRUE(child->nested);
    EXPECT_EQ(dictionary.find(0, 241), nullptr) << "a nested attribute is no top-level number";

    // Hex 1a is 1 * 16 + 10 = 26.
    EXPECT_EQ(dictionary.find("Hex-Numbered")->code, 26u);
    EXPECT_EQ(dictionary.find("Virtual-Thing")->code, 1000u);
    EXPECT_EQ(dictionary.find("Early-Value")->value_number("One"), 1u);
    // Early-Value and Alias-Name both stand for 6 and keep their own definitions; the number
    // lookup has room for one, and the later line takes it.
    EXPECT_EQ(dictionary.find(0, 6)->name, "Alias-Name") << "the last name of a number wins";
    EXPECT_EQ(dictionary.find("Early-Value")->code, 6u);

    const VendorDef* wide = dictionary.find_vendor("wide");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->type_size, 2);
    EXPECT_EQ(wide->length_size, 2);
    // 300 fits because format=2,2 gives the type two octets; with the default of one octet the
    // limit is 255, and the fault table below has 256 refused.
    EXPECT_EQ(dictionary.find(4242, 300)->name, "Wide-Attr");
    EXPECT_EQ(dictionary.find("Wide-Attr")->value_number("Big"), 65535u);
    // Set by the third field, c, of format=1,1,c.
    EXPECT_TRUE(dictionary.find_vendor(24757)->continuation);
    // Negative numbers are held as 64-bit two's complement, so -1 comes back as
    // 0xffffffffffffffff.
    EXPECT_EQ(dictionary.find("Signed-Attr")->value_number("Minus-One"), static_cast<std::uint64_t>(-1));
}

struct ErrorRow {
    std::string text;
    std::string message;
};

// Messages have the form file[line]: reason, and comments and empty lines count as lines. A block
// left open is reported at its BEGIN-VENDOR line, not at the end of the text where it is found
// out. Some rows go one past a limit: 4294967296 is 2^32, 16777216 is 2^24, and 256 is too much
// for a VALUE of type byte. No loader is passed, so a plain $INCLUDE cannot be opened.
TEST(DictionaryTest, ReportsFaultsWithFileAndLine) {
    // The same name with another number is a duplicate, while the identical repeat of User-Name in
    // the test above passes.
    const std::vector<ErrorRow> rows = {
        {"ATTRIBUTE User-Name 1\n", "radius_dictionary[1]: Invalid ATTRIBUTE line"},
        {"# comment\n\nATTRIBUTE A one string\n", "radius_dictionary[3]: Invalid attribute number 'one'"},
        {"ATTRIBUTE A 1 string x y\n", "radius_dictionary[1]: Invalid ATTRIBUTE line"},
        {"ATTRIBUTE A 1 strnig\n", "radius_dictionary[1]: Unknown attribute type 'strnig'"},
        {"ATTRIBUTE A 1 octets[x]\n", "radius_dictionary[1]: Unknown attribute type 'octets[x]'"},
        {"ATTRIBUTE A 4294967296 string\n", "radius_dictionary[1]: Invalid attribute number '4294967296'"},
        {"ATTRIBUTE A 1.x integer\n", "radius_dictionary[1]: Invalid attribute number '1.x'"},
        {"ATTRIBUTE A 1 string encrypt=9\n", "radius_dictionary[1]: Invalid flag 'encrypt=9'"},
        {"ATTRIBUTE A 1 string has_tag,bogus\n", "radius_dictionary[1]: Invalid flag 'bogus'"},
        {"ATTRIBUTE A 1 string\nATTRIBUTE A 2 string\n", "radius_dictionary[2]: Duplicate ATTRIBUTE 'A'"},
        {"VALUE A B\n", "radius_dictionary[1]: Invalid VALUE line"},
        {"ATTRIBUTE A 1 integer\n\nVALUE Nope X 1\n", "radius_dictionary[3]: VALUE for unknown attribute 'Nope'"},
        {"ATTRIBUTE A 1 string\nVALUE A X 1\n", "radius_dictionary[2]: VALUE for attribute 'A' of type string"},
        {"ATTRIBUTE A 1 byte\nVALUE A X 256\n", "radius_dictionary[2]: Invalid value number '256'"},
        {"ATTRIBUTE A 1 integer\nVALUE A X -1\n", "radius_dictionary[2]: Invalid value number '-1'"},
        {"ATTRIBUTE A 1 integer\nVALUE A X 1\nVALUE A X 2\n", "radius_dictionary[3]: Duplicate VALUE 'X' of 'A'"},
        {"VENDOR V\n", "radius_dictionary[1]: Invalid VENDOR line"},
        {"VENDOR V 0\n", "radius_dictionary[1]: Invalid vendor number '0'"},
        {"VENDOR V 16777216\n", "radius_dictionary[1]: Invalid vendor number '16777216'"},
        {"VENDOR V 9 format=3,1\n", "radius_dictionary[1]: Invalid vendor format 'format=3,1'"},
        {"VENDOR V 9 format=1,1,x\n", "radius_dictionary[1]: Invalid vendor format 'format=1,1,x'"},
        {"VENDOR V 9\nVENDOR V 10\n", "radius_dictionary[2]: Duplicate VENDOR 'V'"},
        {"BEGIN-VENDOR Nope\n", "radius_dictionary[1]: Unknown vendor 'Nope'"},
        {"END-VENDOR Nope\n", "radius_dictionary[1]: END-VENDOR 'Nope' without BEGIN-VENDOR"},
        {"VENDOR A 1\nVENDOR B 2\nBEGIN-VENDOR A\nEND-VENDOR B\n",
         "radius_dictionary[4]: END-VENDOR 'B' does not match BEGIN-VENDOR 'A'"},
        {"VENDOR A 1\nVENDOR B 2\nBEGIN-VENDOR A\nBEGIN-VENDOR B\n",
         "radius_dictionary[4]: BEGIN-VENDOR 'B' inside BEGIN-VENDOR 'A'"},
        {"VENDOR A 1\nBEGIN-VENDOR A\nATTRIBUTE X 1 string\n", "radius_dictionary[2]: BEGIN-VENDOR 'A' is not closed"},
        {"VENDOR V 9\nBEGIN-VENDOR V\nATTRIBUTE X 256 string\nEND-VENDOR V\n",
         "radius_dictionary[3]: Invalid attribute number '256'"},
        {"ATTRIBUT A 1 string\n", "radius_dictionary[1]: Unknown keyword 'ATTRIBUT'"},
        {"$INCLUDE\n", "radius_dictionary[1]: Invalid $INCLUDE line"},
        {"$INCLUDE other\n", "radius_dictionary[1]: Cannot open included file 'other'"},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            Dictionary::parse_text(row.text, "radius_dictionary");
            ADD_FAILURE() << "no error";
        } catch (const DictionaryError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

TEST(DictionaryTest, ErrorKeepsItsParts) {
    try {
        Dictionary::parse_text("\n\n\n\n\n\n\n\n\n\n\nATTRIBUTE A\n", "radius_dictionary");
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        EXPECT_STREQ(e.what(), "radius_dictionary[12]: Invalid ATTRIBUTE line");
        EXPECT_EQ(e.file(), "radius_dictionary");
        EXPECT_EQ(e.line(), 12u);
        EXPECT_EQ(e.reason(), "Invalid ATTRIBUTE line");
    }
}

// The loader gets the key of the including file and the name as written, and returns a key with
// the text, or nothing when there is no such file. The key does two jobs: it stands in messages as
// the file name, and meeting a key that is still being read marks a cycle.
TEST(DictionaryTest, IncludeLoaderServesIncludedFilesAndBoundsThem) {
    std::map<std::string, std::string> files = {
        {"vendor.txt", "VENDOR V 9\nBEGIN-VENDOR V\nATTRIBUTE V-One 1 string\nEND-VENDOR V\n"},
        {"broken.txt", "ATTRIBUTE Fine 7 string\nATTRIBUTE Broken 8\n"},
        {"self.txt", "$INCLUDE self.txt\n"},
        {"open-block.txt", "BEGIN-VENDOR V\n"},
    };
    std::vector<std::pair<std::string, std::string>> requests;
    const IncludeLoader loader = [&](std::string_view from, std::string_view name) -> std::optional<IncludedFile> {
        // Records the calls, so the test can see how often the loader was asked and with what.
        requests.emplace_back(std::string(from), std::string(name));
        const auto found = files.find(std::string(name));
        if (found == files.end()) return std::nullopt;
        return IncludedFile{found->first, found->second};
    };

    const Dictionary dictionary =
        Dictionary::parse_text("ATTRIBUTE A 1 string\n$INCLUDE vendor.txt\n", "top", loader);
    EXPECT_EQ(dictionary.find("V-One")->vendor_id, 9u);
    // Has to be checked before the rows below, which use the same loader and add to requests.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], (std::pair<std::string, std::string>{"top", "vendor.txt"}));

    struct Row {
        std::string text;
        std::string message;
    };
    // A BEGIN-VENDOR block must be closed in the file that opened it. The third row includes
    // vendor.txt first because V has to be known, else the fault would be an unknown vendor.
    const std::vector<Row> rows = {
        {"$INCLUDE broken.txt\n", "broken.txt[2]: Invalid ATTRIBUTE line"},
        {"$INCLUDE self.txt\n", "self.txt[1]: $INCLUDE cycle: 'self.txt' is already being read"},
        {"$INCLUDE vendor.txt\n$INCLUDE open-block.txt\n", "open-block.txt[1]: BEGIN-VENDOR 'V' is not closed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        try {
            Dictionary::parse_text(row.text, "top", loader);
            ADD_FAILURE() << "no error";
        } catch (const DictionaryError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

// Two limits are tested, on the depth and on the number of files read, since either can be reached
// without the other.
TEST(DictionaryTest, IncludeDepthIsLimited) {
    // file N includes file N+1 without end; every file has its own key.
    const IncludeLoader endless = [](std::string_view from, std::string_view) -> std::optional<IncludedFile> {
        // Keys run top+, top++ and so on; with a repeated key the cycle check would end the
        // reading first.
        const std::string key = std::string(from) + "+";
        return IncludedFile{key, "$INCLUDE next\n"};
    };
    try {
        Dictionary::parse_text("$INCLUDE next\n", "top", endless);
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        EXPECT_EQ(e.reason(), "Too many nested $INCLUDE files");
    }

    // Two includes per file down to depth 10: 1023 files unless the number
    // of files read is bounded as well.
    const IncludeLoader fan_out = [](std::string_view from, std::string_view name) -> std::optional<IncludedFile> {
        std::string key = std::string(from) + "/" + std::string(name);
        // A key gains one slash per level, so top/a is level 1 and level 10 is a leaf. This is
        // worked out before key is moved away below.
        const bool leaf = std::count(key.begin(), key.end(), '/') >= 10;
        return IncludedFile{std::move(key), leaf ? "" : "$INCLUDE a\n$INCLUDE b\n"};
    };
    try {
        Dictionary::parse_text("$INCLUDE a\n", "top", fan_out);
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        // This reason, and not the one about nesting, shows that the count was reached while the
        // depth was still allowed.
        EXPECT_EQ(e.reason(), "Too many $INCLUDE files");
    }
}

TEST(DictionaryFileTest, IncludesResolveFromTheIncludingFilesFolder) {
    const Dictionary dictionary = Dictionary::load_file(radius_test_data("include_tree/dictionary"));
    EXPECT_EQ(dictionary.find("User-Name")->code, 1u);
    EXPECT_EQ(dictionary.find("Example-Email")->vendor_id, 32473u);
    const AttributeDef* level = dictionary.find("Example-Level");
    ASSERT_NE(level, nullptr) << "vendors/dictionary.levels was found relative to vendors/";
    EXPECT_EQ(level->vendor_id, 32473u) << "the old vendor column";
    EXPECT_EQ(level->value_number("High"), 2u);
    EXPECT_EQ(dictionary.find("Top-After")->code, 200u) << "reading goes on after the include";
}

TEST(DictionaryFileTest, IncludeCycleIsAnError) {
    try {
        Dictionary::load_file(radius_test_data("cycle/dictionary"));
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        // The fault is put on the line that closes the circle, in cycle_b, and not on the include
        // in the top file that led there.
        EXPECT_STREQ(e.what(), "cycle_b[2]: $INCLUDE cycle: 'dictionary' is already being read");
    }
}

// File names in messages are relative to the folder of the top dictionary, so the included file
// appears as site/extra. The temporary path stays out of the text, which lets it be compared
// exactly.
TEST(DictionaryFileTest, FaultInIncludedFileNamesThatFile) {
    const korvel::test::TempDir dir;
    dir.write("radius_dictionary", "ATTRIBUTE User-Name 1 string\n$INCLUDE site/extra\n");
    std::filesystem::create_directory(dir.path() / "site");
    dir.write("site/extra", "# site attributes\nATTRIBUTE Site-Thing 9 nonsense\n");
    try {
        Dictionary::load_file(dir.path() / "radius_dictionary");
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        EXPECT_STREQ(e.what(), "site/extra[2]: Unknown attribute type 'nonsense'");
    }

    dir.write("missing_include", "$INCLUDE nowhere\n");
    try {
        // An include that cannot be opened is laid to the file that asks for it, at the line of
        // its $INCLUDE.
        Dictionary::load_file(dir.path() / "missing_include");
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        EXPECT_STREQ(e.what(), "missing_include[1]: Cannot open included file 'nowhere'");
    }

    try {
        Dictionary::load_file(dir.path() / "absent");
        FAIL() << "no error";
    } catch (const DictionaryError& e) {
        // No line number in brackets here, as no line was read.
        EXPECT_STREQ(e.what(), "absent: Cannot read the file");
    }
}

// One folder serves before and after the file is written: first the call must throw with the full
// path in its message, then return the path that write gave.
TEST(RadiusDictPathTest, FindsTheFileOrFailsWithTheOperatorMessage) {
    const korvel::test::TempDir dir;
    try {
        get_radius_dict_path(dir.path());
        FAIL() << "no error";
    } catch (const RadiusDictionaryNotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  "RADIUS dictionary could not be found under path: " + (dir.path() / "radius_dictionary").string());
    }
    const auto written = dir.write("radius_dictionary", "ATTRIBUTE User-Name 1 string\n");
    EXPECT_EQ(get_radius_dict_path(dir.path()), written);
}

}  // namespace
}  // namespace korvel::radius
