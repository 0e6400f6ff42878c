// Real TLS handshakes on loopback between a server context and a client
// context built from files.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/ca_cert_loader.hpp"
#include "net/tls_context_builders.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// What each side saw of one handshake. An error_code converts to true on failure, so
// EXPECT_TRUE(h.client) reads as "the client failed", and client_verify_result then tells why.
struct Handshake {
    boost::system::error_code client;
    boost::system::error_code server;
    long client_verify_result = X509_V_OK;
    std::optional<std::string> sni;          ///< what the server received
    int presented_chain_length = 0;          ///< certificates the client received
    bool server_saw_client_certificate = false;
};

/// One handshake between `server_ctx` and `client_ctx`; with
/// `ask_client_certificate` the server requests (and accepts any) client
/// certificate.
Handshake handshake(TlsContext& server_ctx, TlsContext& client_ctx, bool ask_client_certificate = false) {
    asio::io_context io;
    // Port 0 lets the system choose a free port, which the client reads from local_endpoint()
    // below. The acceptor is already listening when its constructor returns.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ssl::stream<tcp::socket> server(io, *server_ctx.ssl_context());
    ssl::stream<tcp::socket> client(io, *client_ctx.ssl_context());
    // This needs the connection's own SSL object, so it comes after the stream is made. It also
    // has to come before the handshake, because a host name for SNI goes out in the client's first
    // message.
    EXPECT_TRUE(client_ctx.prepare_connection(client.native_handle()));
    if (ask_client_certificate) {
        // Set on this connection, so the server context stays as it was built. SSL_VERIFY_PEER
        // without SSL_VERIFY_FAIL_IF_NO_PEER_CERT lets a client that sends nothing pass, and the
        // callback's 1 accepts whatever is sent.
        SSL_set_verify(server.native_handle(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }

    // The callbacks write into this local by reference, which holds because they run inside
    // run_for() on this same thread.
    Handshake result;
    acceptor.async_accept(server.next_layer(), [&](const boost::system::error_code& ec) {
        if (ec) {
            result.server = ec;
            return;
        }
        server.async_handshake(ssl::stream_base::server, [&](const boost::system::error_code& ec2) {
            result.server = ec2;
            // Null when the client sent no name, which leaves sni unset. The text belongs to the
            // SSL object and is therefore copied.
            if (const char* name = SSL_get_servername(server.native_handle(), TLSEXT_NAMETYPE_host_name)) {
                result.sni = name;
            }
            result.server_saw_client_certificate = SSL_get0_peer_certificate(server.native_handle()) != nullptr;
            // Closing after a failure ends the peer's pending read at once; otherwise it could
            // wait until the time bound below.
            if (ec2) server.next_layer().close();
        });
    });
    client.next_layer().async_connect(acceptor.local_endpoint(), [&](const boost::system::error_code& ec) {
        if (ec) {
            result.client = ec;
            return;
        }
        client.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& ec2) {
            result.client = ec2;
            result.client_verify_result = SSL_get_verify_result(client.native_handle());
            // On the client side this chain includes the server's own certificate, so a leaf with
            // one intermediate counts 2. It is null when no certificate came, and the length stays
            // 0.
            if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.native_handle())) {
                result.presented_chain_length = sk_X509_num(chain);
            }
            if (ec2) client.next_layer().close();
        });
    });
    // A bound only, so a fault cannot hang the suite; both sides finish long before.
    io.run_for(std::chrono::seconds(30));
    return result;
}

class TlsHandshake : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is left out of both server files and stands alone in the ca directory, so a
        // client must get the intermediate from the server to build the path.
        chain_file = dir.write("server_chain.pem", pki.server_cert + pki.intermediate_cert).string();
        leaf_file = dir.write("server_leaf.pem", pki.server_cert).string();
        key_file = dir.write("server_key.pem", pki.server_key).string();
        std::filesystem::create_directories(dir.path() / "ca");
        dir.write("ca/root.pem", pki.root_cert);
        root_only = load_certs_from_directory((dir.path() / "ca").string(), logger);
        // A failed ASSERT in SetUp skips the test body, so a loading fault shows here and not as a
        // puzzling handshake failure.
        ASSERT_EQ(root_only.size(), 1u);
    }

    // Callers dereference the result right inside the handshake() call, which works because the
    // temporary pointer lives until that whole expression ends.
    std::shared_ptr<TlsContext> server(const std::string& cert_file) {
        return build_server_ssl_context(cert_file, key_file, std::nullopt);
    }

    // Holds both a name and an address, so one server certificate serves the host name tests and
    // the IP tests.
    const test::ChainPki pki = test::make_chain_pki("DNS:ldap.test,IP:127.0.0.1");
    test::TempDir dir;
    test::CapturingLogger logger;
    std::string chain_file, leaf_file, key_file;
    CaCertList root_only;
};

TEST_F(TlsHandshake, ServerPresentsItsChainAndClientKnowingTheRootVerifiesIt) {
    auto client = build_client_ssl_context_with_hostname_verification("ldap.test", root_only);
    const Handshake h = handshake(*server(chain_file), *client);
    EXPECT_FALSE(h.client) << h.client.message();
    EXPECT_FALSE(h.server) << h.server.message();
    EXPECT_EQ(h.presented_chain_length, 2);
    EXPECT_EQ(h.sni, "ldap.test");
}

// The client has the root, but nothing links the leaf to it, so the leaf's issuer cannot be found
// and the path stops there.
TEST_F(TlsHandshake, ServerWithItsCertificateAloneCannotBeVerifiedFromTheRoot) {
    auto client = build_client_ssl_context_with_hostname_verification("ldap.test", root_only);
    const Handshake h = handshake(*server(leaf_file), *client);
    EXPECT_TRUE(h.client);
    EXPECT_EQ(h.client_verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// The chain is sound, so the name is the one fault. The server fails too, because the client
// breaks off before it completes the handshake.
TEST_F(TlsHandshake, HostNameMismatchFailsTheHandshake) {
    auto client = build_client_ssl_context_with_hostname_verification("other.test", root_only);
    const Handshake h = handshake(*server(chain_file), *client);
    EXPECT_TRUE(h.client);
    EXPECT_TRUE(h.server);
    EXPECT_EQ(h.client_verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(TlsHandshake, IpAddressIsMatchedAgainstIpEntriesAndNotSentAsSni) {
    auto client = build_client_ssl_context_with_hostname_verification("127.0.0.1", root_only);
    const Handshake h = handshake(*server(chain_file), *client);
    EXPECT_FALSE(h.client) << h.client.message();
    EXPECT_EQ(h.sni, std::nullopt);

    auto wrong_address = build_client_ssl_context_with_hostname_verification("127.0.0.2", root_only);
    const Handshake miss = handshake(*server(chain_file), *wrong_address);
    EXPECT_EQ(miss.client_verify_result, X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST_F(TlsHandshake, ClientWithoutHostNameCheckVerifiesTheChainOnlyAndSendsNoSni) {
    auto client = build_client_ssl_context_without_hostname_verification(root_only);
    const Handshake h = handshake(*server(chain_file), *client);
    EXPECT_FALSE(h.client) << h.client.message();
    EXPECT_EQ(h.sni, std::nullopt);

    // This root comes from a separately made chain, so the server's certificate does not lead to
    // it and the refusal is about trust, not about a name.
    const test::ChainPki stranger = test::make_chain_pki("DNS:ldap.test");
    const std::string stranger_root = dir.write("stranger.pem", stranger.root_cert).string();
    auto untrusting = build_client_ssl_context_without_hostname_verification(load_certs_from_file(stranger_root));
    const Handshake refused = handshake(*server(chain_file), *untrusting);
    EXPECT_TRUE(refused.client);
    EXPECT_NE(refused.client_verify_result, X509_V_OK);
}

TEST_F(TlsHandshake, ClientPresentsItsIdentityWhenAsked) {
    // A certificate made for a server stands in as the client's. The server does not know its
    // issuer, which has no effect because the callback in handshake() accepts it.
    const test::TestPki client_pki = test::make_test_pki("DNS:client.test");
    const std::string p12 =
        dir.write("client.p12", test::make_pkcs12(client_pki.server_cert, client_pki.server_key, "pw")).string();
    auto with_p12 = build_client_ssl_context_with_hostname_verification("ldap.test", root_only, std::nullopt,
                                                                        std::nullopt, std::nullopt, p12, "pw");
    const Handshake h = handshake(*server(chain_file), *with_p12, true);
    EXPECT_FALSE(h.client) << h.client.message();
    EXPECT_TRUE(h.server_saw_client_certificate);

    auto anonymous = build_client_ssl_context_with_hostname_verification("ldap.test", root_only);
    const Handshake none = handshake(*server(chain_file), *anonymous, true);
    EXPECT_FALSE(none.client) << none.client.message();
    EXPECT_FALSE(none.server_saw_client_certificate);
}

}  // namespace
}  // namespace korvel
