#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/tls_context.hpp"
#include "proto/ldap/ldap_message.hpp"

namespace korvel {

/// How a connection to a directory is secured.
enum class LdapTransport {
    plain,     ///< LDAP over TCP
    starttls,  ///< LDAP over TCP, upgraded to TLS by the StartTLS operation at once
    ssl,       ///< LDAPS: TLS from the first byte
};

/// Everything a search returned: its entries and references in the order
/// they came, the result of its SearchResultDone and that message's controls.
struct LdapSearchResult {
    std::vector<ldap::SearchResultEntry> entries;
    std::vector<ldap::SearchResultReference> references;
    ldap::LdapResult result;
    std::vector<ldap::Control> controls;
};

/// The client side of one connection to a directory, on the event loop.
///
/// Requests may be sent at once: they wait while the connection is being
/// made and while a StartTLS upgrade is in progress, and fail if either
/// failed. Many requests may be outstanding; responses are matched to them
/// by message ID, and every response message (entries, references,
/// intermediate responses, the final response) reaches its request with its
/// controls. Each request may have its own time limit; a request that
/// reaches it fails with LdapTimeoutError (a ConnectionFailure) and is abandoned on the wire.
///
/// Failures, all as std::exception_ptr on the loop:
/// - ConnectionFailure: the connection could not be made in time, was
///   refused, or was lost (reset, closed by the directory, a Notice of
///   Disconnection); a request's time limit.
/// - TlsFailure: a TLS handshake or certificate check that failed.
/// - LdapResultError: a StartTLS request the directory refused.
/// - LdapProtocolError: an answer that cannot be decoded, is too large, is
///   of the wrong type, or is for a request never sent (after a time limit,
///   late answers to the abandoned request are dropped instead).
/// Such a failure of the connection fails every waiting request and closes it.
///
/// Every member runs on the executor's thread. The connection closes when
/// this object goes; completions not yet called are then never called.
class LdapConnection {
public:
    struct Options {
        std::string host;
        std::uint16_t port = 389;
        LdapTransport transport = LdapTransport::plain;
        /// The client TLS context for "starttls" and "ssl" (and start_tls()).
        std::shared_ptr<TlsContext> tls;
        /// Limit for name resolution and the TCP connection together, and
        /// again for each TLS handshake.
        std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
    };

    using Done = std::function<void(std::exception_ptr error)>;
    /// A response message before the final one (search entries and
    /// references, intermediate responses).
    using MessageHandler = std::function<void(const ldap::LdapMessage& message)>;
    /// The final response message of a request, or the failure.
    using ResponseDone = std::function<void(std::exception_ptr error, ldap::LdapMessage response)>;
    using SearchDone = std::function<void(std::exception_ptr error, LdapSearchResult result)>;
    /// The end of the connection: null for a close of our own or a clean
    /// close by the directory with nothing outstanding.
    using CloseHandler = std::function<void(std::exception_ptr reason)>;

    /// The message of the ConnectionFailure of a connect that took too long.
    static constexpr const char* CONNECT_TIMEOUT_MESSAGE = "LDAP: Connection failed due to exceeded timeout.";

    LdapConnection(boost::asio::any_io_executor executor, Options options);
    ~LdapConnection();
    LdapConnection(const LdapConnection&) = delete;
    LdapConnection& operator=(const LdapConnection&) = delete;

    /// Opens the connection. `done` is called once the TCP connection (and,
    /// for "ssl", the TLS handshake) is up or has failed; for "starttls" the
    /// StartTLS request then goes out at once and later requests wait for
    /// the upgrade. Call once.
    void connect(Done done);

    /// Upgrades an open plain connection with the StartTLS operation; later
    /// requests wait until it has finished and fail if it failed. `done`
    /// (may be empty) learns the outcome.
    void start_tls(Done done);

    /// Whether TLS is up, or no longer to come (the connection failed or a
    /// StartTLS failed): the "TLS-ready" point after which an Unbind goes.
    void when_tls_settled(std::function<void()> ready);

    /// Sends `op` (a request operation) with `controls`; returns its message
    /// ID. `on_message` (may be empty) receives the response messages before
    /// the final one; `done` receives the final one. Without `time_limit`
    /// the request waits as long as the connection lasts.
    std::int32_t request(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                         std::optional<std::chrono::milliseconds> time_limit, MessageHandler on_message,
                         ResponseDone done);

    /// A simple Bind; completes with the BindResponse whatever its result.
    std::int32_t bind_simple(const std::string& name, const std::string& password,
                             std::optional<std::chrono::milliseconds> time_limit, ResponseDone done);

    /// A search; completes with everything it returned whatever its result.
    std::int32_t search(ldap::SearchRequest search, std::vector<ldap::Control> controls,
                        std::optional<std::chrono::milliseconds> time_limit, SearchDone done);

    /// Sends an Abandon for `message_id`; its request completes no more, and
    /// answers that still arrive for it are dropped.
    void abandon(std::int32_t message_id);

    /// Sends an Unbind once TLS is settled, then closes the connection; this
    /// happens even when this object goes first.
    /// Requests still waiting fail with ConnectionFailure.
    void unbind();

    /// Closes at once; requests still waiting fail with ConnectionFailure.
    void close();

    /// Called once when the connection ends, after the waiting requests failed.
    void set_close_handler(CloseHandler handler);

    bool is_open() const;
    bool tls_active() const;
    /// Requests sent and not yet answered.
    std::size_t outstanding() const;

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace korvel
