/*
 * Plays the remote side of HTTP tests with coroutines that move only while the test runs the
 * io_context. Each accept loop starts one detached coroutine per connection; that coroutine
 * records what it received in a State held by shared_ptr, and the owning server or proxy object
 * reads the same State back. Destroying the owner closes the acceptor, which ends its loop, while
 * connections already running keep their sockets and State until they finish. The certificate
 * helpers build a CA and then a server certificate signed by it, and pass them on as PEM text.
 */
#include "net_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace korvel::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// With as_tuple an await yields the error code as its first element instead of throwing, so a
// dropped connection ends a coroutine with a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---- certificates -------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context lets OpenSSL compute values such as "hash" and "keyid" from the two certificates, so
// their public keys must be set before this call. X509_add_ext stores a copy, which is why ext is
// freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate: the signature covers the extensions, so the caller adds those
// first and signs last. A null issuer makes the certificate name itself as issuer, as a root CA
// does.
Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both offsets are seconds from now: valid since an hour ago, until a day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text must be copied before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher writes the key unencrypted, so it loads without a password.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// ---- canned server --------------------------------------------------------

std::size_t content_length(const std::string& head) {
    // Field names are case-insensitive, hence the search in a lowercased copy.
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading CRLF ties the match to the start of a field line, so "X-Content-Length:" does
    // not count.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of the searched text. For "Content-Length: 5" the rest begins with " 5";
    // stoul skips the space and stops at the line end, giving 5.
    return static_cast<std::size_t>(std::stoul(lower.substr(at + 17)));
}

// Works on a plain socket or a TLS stream. The answer is taken by value so that its pieces stay
// alive in the coroutine frame while they are being written.
template <typename Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<CannedServer::State> state, CannedAnswer answer) {
    if (!answer.skip_request) {
        std::string data;
        auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
        if (ec) co_return;
        // The read may run past the blank line. n counts the bytes up to and including it; what
        // follows is the start of the body.
        ReceivedRequest request{data.substr(0, n), data.substr(n)};
        const std::size_t length = content_length(request.head);
        if (request.body.size() < length) {
            // Reads exactly the missing part: with 10 bytes announced and 4 already here, 6 more.
            std::string rest(length - request.body.size(), '\0');
            auto [body_ec, got] = co_await asio::async_read(stream, asio::buffer(rest), use_tuple);
            if (body_ec) co_return;
            request.body += rest;
        }
        // Recorded before the answer goes out, so a test that has seen the answer finds the
        // request too.
        state->received.push_back(request);
    }

    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (answer.silent) {
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(use_tuple);
        co_return;
    }
    for (std::size_t i = 0; i < answer.pieces.size(); ++i) {
        // Pauses fall between pieces, not before the first: three pieces with a gap of 10 ms wait
        // twice.
        if (i > 0 && answer.gap.count() > 0) {
            timer.expires_after(answer.gap);
            co_await timer.async_wait(use_tuple);
        }
        auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(answer.pieces[i]), use_tuple);
        if (write_ec) co_return;
    }
    // Returning destroys the socket in serve_connection and thereby closes it, so keeping the
    // connection open means waiting here.
    if (!answer.close_after) {
        timer.expires_after(std::chrono::hours(1));
        co_await timer.async_wait(use_tuple);
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<CannedServer::State> state,
                                       CannedAnswer answer, std::shared_ptr<ssl::context> tls) {
    if (!tls) {
        co_await serve(socket, state, std::move(answer));
        co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    // A failed handshake ends this connection alone; the accept loop goes on.
    if (ec) co_return;
    co_await serve(stream, state, std::move(answer));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<CannedServer::State> state,
                                  CannedAnswer answer, std::shared_ptr<ssl::context> tls) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        // Closing the acceptor completes the pending accept with an error, which is how the loop
        // stops. The shared_ptr keeps the acceptor alive until then.
        if (ec) co_return;
        asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), state, answer, tls), asio::detached);
    }
}

std::shared_ptr<tcp::acceptor> loopback_acceptor(asio::io_context& io) {
    // Port 0 lets the system choose; the owners read the result from local_endpoint().
    return std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

// ---- proxy ----------------------------------------------------------------

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buffer[4096];
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
        if (ec) break;
        auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer, n), use_tuple);
        if (write_ec) break;
    }
    boost::system::error_code ignored;
    // Passes the end of input on as a half-close, so the opposite direction can still deliver its
    // remaining bytes.
    to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> proxy_connection(tcp::socket client_socket, std::shared_ptr<TestProxy::State> state) {
    auto client = std::make_shared<tcp::socket>(std::move(client_socket));
    std::string data;
    auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
    if (ec) co_return;
    const std::string head = data.substr(0, n);
    // Recorded ahead of the checks below, so refused requests appear in heads() as well.
    state->heads.push_back(head);

    // The text is held by reference: the temporary string at each call lives until the co_await
    // completes, so the result must be awaited at once.
    auto answer = [&](const std::string& text) -> asio::awaitable<void> {
        co_await asio::async_write(*client, asio::buffer(text), use_tuple);
    };
    // The CRLF on both sides makes the whole value count, not just a prefix of it.
    if (state->options.required_authorization &&
        head.find("\r\nProxy-Authorization: " + *state->options.required_authorization + "\r\n") == std::string::npos) {
        co_await answer("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    if (head.rfind("CONNECT ", 0) != 0) {
        co_await answer("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
        co_return;
    }
    if (state->options.refuse_connect) {
        co_await answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    // 8 is the length of "CONNECT ". From "CONNECT localhost:8443 HTTP/1.1" this takes the 14
    // characters up to the next space, "localhost:8443".
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    const auto colon = target.rfind(':');
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] =
        co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1), use_tuple);
    auto server = std::make_shared<tcp::socket>(executor);
    // Starts from the resolver's error, so a name that does not resolve and a host that refuses
    // both end in the 502 below.
    boost::system::error_code connect_ec = resolve_ec;
    if (!resolve_ec) std::tie(connect_ec, std::ignore) = co_await asio::async_connect(*server, results, use_tuple);
    if (connect_ec) {
        co_await answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        co_return;
    }
    // Must be written in full before the pumps start, or tunnelled bytes could mix with this
    // header.
    co_await answer("HTTP/1.1 200 Connection established\r\n\r\n");
    asio::co_spawn(executor, pump(client, server), asio::detached);
    asio::co_spawn(executor, pump(server, client), asio::detached);
}

asio::awaitable<void> proxy_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<TestProxy::State> state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(acceptor->get_executor(), proxy_connection(std::move(socket), state), asio::detached);
    }
}

const char* const PROXY_VARIABLES[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                                       "http_proxy", "https_proxy", "no_proxy"};

}  // namespace

TestPki make_test_pki(const std::string& san) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    check(ca_key && server_key, "key generation");

    Cert ca = make_cert(ca_key.get(), "Korvel Test CA", nullptr, nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's authority key identifier is read from this extension, so it must
    // exist before the server certificate is built.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    Cert server = make_cert(server_key.get(), "korvel test server", ca.get(), ca_key.get(), 2);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_alt_name, san.c_str());
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

std::shared_ptr<ssl::context> server_tls_context(const TestPki& pki) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(pki.server_cert));
    context->use_private_key(asio::buffer(pki.server_key), ssl::context::pem);
    return context;
}

ProxyEnvironment::ProxyEnvironment() {
    for (const char* name : PROXY_VARIABLES) {
        const char* value = std::getenv(name);
        // nullopt records that the variable was unset, which differs from set but empty when it is
        // put back.
        saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
}

ProxyEnvironment::~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void ProxyEnvironment::set(const std::string& name, const std::string& value) {
    // Just the first change of a name saves its old value; a second set() would otherwise save the
    // test's own value as the one to restore.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> byte_by_byte(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

// The acceptor listens as soon as it is built, so clients can connect before the loop has run.
// port_ is read from acceptor_, which must therefore stay declared before it.
CannedServer::CannedServer(asio::io_context& io, CannedAnswer answer, std::shared_ptr<ssl::context> tls)
    : acceptor_(loopback_acceptor(io)), state_(std::make_shared<State>()), port_(acceptor_->local_endpoint().port()) {
    asio::co_spawn(io, accept_loop(acceptor_, state_, std::move(answer), std::move(tls)), asio::detached);
}

CannedServer::~CannedServer() {
    boost::system::error_code ignored;
    // The overload with an error code does not throw, as a destructor requires.
    acceptor_->close(ignored);
}

TestProxy::TestProxy(asio::io_context& io, Options options)
    : acceptor_(loopback_acceptor(io)),
      state_(std::make_shared<State>(State{std::move(options), {}})),
      port_(acceptor_->local_endpoint().port()) {
    asio::co_spawn(io, proxy_accept_loop(acceptor_, state_), asio::detached);
}

TestProxy::~TestProxy() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
}

std::uint16_t closed_port(asio::io_context& io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace korvel::test

// GoogleTest finds PrintTo through the argument's namespace, so it must live in korvel beside
// HttpErrorKind, not in korvel::test.
void korvel::PrintTo(HttpErrorKind kind, std::ostream* out) { *out << to_string(kind); }
