/*
 * Loads certificates and private keys from PEM and PKCS#12 files. Each loader reads the whole file
 * with read_tls_file(), wraps the bytes in a memory BIO, lets OpenSSL parse them and throws when
 * the result is unusable. After parsing, the loaders clear OpenSSL's per-thread error queue, so
 * that leftover entries are not mistaken for the failure of a later call.
 */
#include "net/tls_certificate_loader.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "exceptions/korvel_exception.hpp"

namespace korvel {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Deleter {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads straight from the string without copying it, so `data` must outlive the BIO and
// stay unchanged. Callers declare the content first, which destroys the BIO before it.
BioPtr memory_bio(const std::string& data) {
    return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string errno_text(int code) { return std::generic_category().message(code); }

// Password callback state for reading one key. OpenSSL asks for the
// password only for an encrypted key, which tells us whether a given
// password was superfluous; never falling back to a terminal prompt matters
// for a service.
struct PasswordRequest {
    const std::optional<std::string>* password;
    bool asked = false;
};

// Returns the password's length, so no terminating zero is written; -1 makes OpenSSL give up on
// the key. A password longer than the buffer is refused rather than cut short.
int password_callback(char* buffer, int size, int /*rwflag*/, void* user_data) {
    auto* request = static_cast<PasswordRequest*>(user_data);
    request->asked = true;
    if (!request->password->has_value()) return -1;
    const std::string& text = **request->password;
    if (text.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, text.data(), text.size());
    return static_cast<int>(text.size());
}

}  // namespace

std::optional<std::string> read_tls_file(const std::string& path, std::string& error) {
    // Cleared so that a failing fopen that sets no errno is reported as ENOENT and not with a
    // stale code.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = errno_text(errno != 0 ? errno : ENOENT);
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
        content.append(buffer, n);
        // Checked after each block, so memory use passes the limit by one block at most.
        if (content.size() > MAX_TLS_FILE_SIZE) {
            error = "The file is larger than " + std::to_string(MAX_TLS_FILE_SIZE) + " bytes.";
            return std::nullopt;
        }
        // A short read means end of file or an error, which ferror() tells apart below. A file of
        // 20000 bytes is read as 16384 and 3616; one of exactly 16384 needs a second read that
        // returns 0.
        if (n < sizeof buffer) break;
    }
    // fopen accepts a directory on some systems; the read then fails with EISDIR
    if (std::ferror(file.get()) != 0) {
        error = errno_text(errno != 0 ? errno : EIO);
        return std::nullopt;
    }
    return content;
}

// The first certificate in the file becomes the identity's own and the rest form the chain in file
// order: three certificates give one plus a chain of two. PEM blocks of other types, such as a
// key, are passed over.
PemCertificateChain load_pem_certificate_chain(const std::string& path) {
    std::string error;
    const auto content = read_tls_file(path, error);
    if (!content) throw SSLFailedToLoadCertificate("");
    const BioPtr bio = memory_bio(*content);
    PemCertificateChain result;
    ERR_clear_error();
    result.certificate = adopt_x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!result.certificate) {
        ERR_clear_error();
        throw SSLFailedToLoadCertificate("");
    }
    for (;;) {
        X509Ref next = adopt_x509(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (next) {
            result.chain.push_back(std::move(next));
            continue;
        }
        // Running out of blocks ends the chain; any other failure is a
        // damaged block, and presenting a partial chain would only fail
        // later at the peer.
        const unsigned long last = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) break;
        throw SSLFailedToLoadCertificate("");
    }
    return result;
}

EvpPkeyRef load_pem_private_key(const std::string& path, const std::optional<std::string>& password) {
    std::string error;
    const auto content = read_tls_file(path, error);
    if (!content) throw SSLFailedToLoadPrivateKey("");
    const BioPtr bio = memory_bio(*content);
    PasswordRequest request{&password};
    EvpPkeyRef key = adopt_pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, password_callback, &request));
    ERR_clear_error();
    if (!key) throw SSLFailedToLoadPrivateKey("");
    // The key was readable here, but a password given for an unencrypted key counts as an error
    // too.
    if (password.has_value() && !request.asked) throw SSLFailedToLoadPrivateKey("");
    return key;
}

Pkcs12Identity load_pkcs12_identity(const std::string& path, const std::optional<std::string>& password) {
    std::string error;
    const auto content = read_tls_file(path, error);
    if (!content) throw SSLFailedToLoadPrivateKey("Failed to load the PKCS#12 file.");
    const BioPtr bio = memory_bio(*content);
    std::unique_ptr<PKCS12, Pkcs12Deleter> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    const bool parsed =
        p12 && PKCS12_parse(p12.get(), password ? password->c_str() : nullptr, &key, &cert, &others) == 1;
    // Both pointers get their owners before the checks, so the throws below release them. The
    // container's further certificates are freed and not returned.
    Pkcs12Identity identity{adopt_x509(cert), adopt_pkey(key)};
    sk_X509_pop_free(others, X509_free);
    ERR_clear_error();
    if (!parsed) throw SSLFailedToLoadPrivateKey("Failed to load the PKCS#12 file.");
    // Tested before the certificate because PKCS12_parse picks the certificate by matching it to
    // the key; without a key both are null, and the missing key is the cause to report.
    if (!identity.private_key) throw SSLFailedToLoadPrivateKey("PKCS#12 file did not include a private key.");
    if (!identity.certificate) throw SSLFailedToLoadCertificate("PKCS#12 file did not include a certificate.");
    return identity;
}

}  // namespace korvel
