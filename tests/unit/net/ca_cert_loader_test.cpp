#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exceptions/base_error.hpp"
#include "net/ca_cert_loader.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

using std::string;

string subject_of(const X509Ref& cert) {
    char buffer[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), buffer, sizeof buffer);
    return buffer;
}

std::vector<string> subjects(const CaCertList& certs) {
    std::vector<string> out;
    for (const X509Ref& cert : certs) out.push_back(subject_of(cert));
    return out;
}

string damaged(string pem) {
    pem[pem.size() / 2] = '!';
    return pem;
}

class CaFiles : public ::testing::Test {
protected:
    const test::ChainPki chain = test::make_chain_pki("DNS:localhost");
    test::TempDir dir;
    test::CapturingLogger logger;
};

struct FileCase {
    const char* name;
    string content;
    string expected;  // subjects joined by ", ", or the rendered error
};

TEST_F(CaFiles, FileGivesItsCertificatesInOrderOrTheExactError) {
    const string no_block = "NoReadableCertificateError('No PEM certificate block found in the file.')";
    const string bad_block = "NoReadableCertificateError('A PEM certificate block in the file could not be parsed.')";
    const string wrong_extension =
        "CertificateFileExtensionError('File has wrong extension. Valid are: .cer, .crt, .pem')";
    const std::vector<FileCase> cases = {
        {"two.pem", chain.intermediate_cert + chain.root_cert, "/CN=Korvel Test Intermediate, /CN=Korvel Test Root"},
        {"one.crt", chain.root_cert, "/CN=Korvel Test Root"},
        {"one.cer", chain.root_cert, "/CN=Korvel Test Root"},
        {"with_text.pem", "issuer notes\r\n" + chain.root_cert + "trailing words\n", "/CN=Korvel Test Root"},
        {"key_and_cert.pem", chain.server_key + chain.root_cert, "/CN=Korvel Test Root"},
        {"upper.PEM", chain.root_cert, wrong_extension},
        {"notes.txt", chain.root_cert, wrong_extension},
        {"pem", chain.root_cert, wrong_extension},
        {"empty.pem", "", no_block},
        {"binary.pem", string("\x00\x01\xff\xfe\x30\x82", 6) + string(300, '\x80'), no_block},
        {"key.pem", chain.server_key, no_block},
        {"unterminated.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n", no_block},
        {"good_then_damaged.crt", chain.root_cert + damaged(chain.intermediate_cert), bad_block},
        {"huge.pem", chain.root_cert + string(4 * 1024 * 1024, ' '),
         "NoReadableCertificateError('The file is larger than 4194304 bytes.')"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write(c.name, c.content);
        string outcome;
        try {
            for (const string& s : subjects(load_certs_from_file(path.string()))) {
                outcome += (outcome.empty() ? "" : ", ") + s;
            }
        } catch (const std::exception& e) {
            outcome = render_error(e);
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

TEST_F(CaFiles, DirectoryKeepsGoodFilesAndWarnsForEachBadOne) {
    dir.write("bundle.pem", chain.intermediate_cert + chain.root_cert);
    dir.write("readme.txt", "not a certificate");
    dir.write("mixed.crt", chain.root_cert + damaged(chain.intermediate_cert));
    std::filesystem::create_directory(dir.path() / "x.pem");

    const CaCertList certs = load_certs_from_directory(dir.path().string(), logger);

    EXPECT_EQ(subjects(certs), (std::vector<string>{"/CN=Korvel Test Intermediate", "/CN=Korvel Test Root"}));
    EXPECT_TRUE(logger.has(LogLevel::WARNING,
                           "Error when loading certificates. Cert file: readme.txt has an incorrect extension, it will "
                           "be omitted. Valid extensions are: .cer, .crt, .pem."))
        << logger.dump();
    EXPECT_TRUE(logger.has(LogLevel::WARNING,
                           "Could not read cert file: mixed.crt. It will be omitted. Ensure this certificate is in "
                           "valid PEM format. Error: A PEM certificate block in the file could not be parsed."))
        << logger.dump();
    EXPECT_TRUE(logger.has(LogLevel::WARNING,
                           "Could not read cert file: x.pem. It will be omitted. Ensure this certificate is in valid "
                           "PEM format. Error: Is a directory"))
        << logger.dump();
    EXPECT_EQ(logger.lines().size(), 3u) << logger.dump();
}

TEST_F(CaFiles, UnreadableFileIsSkippedWithAWarning) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
    const auto path = dir.write("locked.pem", chain.root_cert);
    std::filesystem::permissions(path, std::filesystem::perms::none);
    dir.write("good.pem", chain.root_cert);

    const CaCertList certs = load_certs_from_directory(dir.path().string(), logger);

    EXPECT_EQ(certs.size(), 1u);
    EXPECT_TRUE(logger.has(LogLevel::WARNING,
                           "Could not read cert file: locked.pem. It will be omitted. Ensure this certificate is in "
                           "valid PEM format. Error: Permission denied"))
        << logger.dump();
}

TEST_F(CaFiles, DirectoryWithoutUsableFilesSaysSo) {
    const string empty_dir = dir.path().string();
    EXPECT_TRUE(load_certs_from_directory(empty_dir, logger).empty());
    EXPECT_EQ(logger.messages(), std::vector<string>{"No valid certs were found under path: " + empty_dir + "."});

    logger.clear();
    dir.write("empty.pem", "");
    EXPECT_TRUE(load_certs_from_directory(empty_dir, logger).empty());
    EXPECT_EQ(logger.messages(),
              (std::vector<string>{"Could not read cert file: empty.pem. It will be omitted. Ensure this certificate "
                                   "is in valid PEM format. Error: No PEM certificate block found in the file.",
                                   "No valid certs were found under path: " + empty_dir + "."}));
}

}  // namespace
}  // namespace korvel
