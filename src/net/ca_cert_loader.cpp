/*
 * Reads CA certificates from PEM files, either one file or a whole directory. The file loader
 * checks the name, reads the content, cuts out the marked blocks and has OpenSSL parse them one by
 * one, throwing on the first problem. The directory loader calls it for each entry and turns its
 * two certificate errors into warnings, so one bad file does not cost the others.
 */
#include "net/ca_cert_loader.hpp"

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "exceptions/korvel_exception.hpp"
#include "net/tls_certificate_loader.hpp"

namespace korvel {
namespace {

constexpr std::string_view BEGIN_CERTIFICATE = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view END_CERTIFICATE = "-----END CERTIFICATE-----";

// The comparison is case-sensitive: "ca.pem" passes and "ca.PEM" does not. The size test comes
// first because a path shorter than the extension would make the subtraction wrap around and
// substr throw.
bool has_valid_extension(std::string_view path) {
    for (const std::string_view extension : {".cer", ".crt", ".pem"}) {
        if (path.size() >= extension.size() && path.substr(path.size() - extension.size()) == extension) return true;
    }
    return false;
}

X509Ref parse_block(std::string_view block) {
    // The memory BIO reads the block in place without copying it, so the text must outlive the
    // BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())),
                                                  BIO_free);
    X509Ref cert = adopt_x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A failed parse leaves entries in the thread's OpenSSL error queue, where a later, unrelated
    // call could take them for its own. The failure is reported by the empty handle instead.
    ERR_clear_error();
    return cert;
}

}  // namespace

CaCertList load_certs_from_file(const std::string& path) {
    if (!has_valid_extension(path)) {
        throw CertificateFileExtensionError("File has wrong extension. Valid are: .cer, .crt, .pem");
    }
    std::string error;
    const auto content = read_tls_file(path, error);
    if (!content) throw NoReadableCertificateError(error);

    CaCertList certs;
    bool found = false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t begin = content->find(BEGIN_CERTIFICATE, from);
        if (begin == std::string::npos) break;
        // The search for the end starts behind the 27 characters of the begin marker. With a block
        // at 0 and its 25-character end marker at 1000, the block is the first 1025 characters and
        // the next search starts at 1025, so text between blocks is skipped.
        const std::size_t end = content->find(END_CERTIFICATE, begin + BEGIN_CERTIFICATE.size());
        if (end == std::string::npos) break;
        from = end + END_CERTIFICATE.size();
        found = true;
        X509Ref cert = parse_block(std::string_view(*content).substr(begin, from - begin));
        if (!cert) throw NoReadableCertificateError("A PEM certificate block in the file could not be parsed.");
        certs.push_back(std::move(cert));
    }
    if (!found) throw NoReadableCertificateError("No PEM certificate block found in the file.");
    return certs;
}

CaCertList load_certs_from_directory(const std::string& dir_path, AbstractLogger& logger) {
    CaCertList certs;
    std::error_code ec;
    // The error_code forms keep the iterator from throwing: a directory that cannot be opened
    // skips the loop and ends in the warning below, and an error while advancing stops the listing
    // but keeps what was collected.
    for (std::filesystem::directory_iterator it(dir_path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file_name = it->path().filename().string();
        try {
            for (X509Ref& cert : load_certs_from_file(it->path().string())) certs.push_back(std::move(cert));
        } catch (const CertificateFileExtensionError&) {
            logger.warning("Error when loading certificates. Cert file: " + file_name +
                           " has an incorrect extension, it will be omitted. Valid extensions are: .cer, .crt, .pem.");
        } catch (const NoReadableCertificateError& e) {
            logger.warning("Could not read cert file: " + file_name +
                           ". It will be omitted. Ensure this certificate is in valid PEM format. Error: " + e.what());
        }
    }
    if (certs.empty()) logger.warning("No valid certs were found under path: " + dir_path + ".");
    return certs;
}

}  // namespace korvel
