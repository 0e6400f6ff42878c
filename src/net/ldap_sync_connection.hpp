#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/ldap_connection.hpp"

namespace korvel {

/// A blocking client over one LdapConnection, for work that runs off the
/// event loop (the directory sync on the worker pool): each call drives a
/// private io_context until its operation has completed. Never use it on
/// the loop thread. Failures are thrown as LdapConnection reports them.
class LdapSyncConnection {
public:
    explicit LdapSyncConnection(LdapConnection::Options options);
    ~LdapSyncConnection();
    LdapSyncConnection(const LdapSyncConnection&) = delete;
    LdapSyncConnection& operator=(const LdapSyncConnection&) = delete;

    /// Connects; with StartTLS, also waits for the upgrade. A refused
    /// StartTLS or a failed handshake after it throws that failure
    /// (LdapResultError, TlsFailure).
    void connect();

    /// Any request with a response; returns the final response message. The
    /// messages before it (search entries, intermediate responses) go to
    /// `earlier` when given.
    ldap::LdapMessage request(ldap::ProtocolOp op, std::vector<ldap::Control> controls = {},
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
                              std::vector<ldap::LdapMessage>* earlier = nullptr);

    /// A simple Bind; returns its result whatever the code.
    ldap::LdapResult bind_simple(const std::string& name, const std::string& password,
                                 std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

    /// A search; returns everything it gave whatever its result.
    LdapSearchResult search(ldap::SearchRequest search, std::vector<ldap::Control> controls = {},
                            std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

    /// Sends an Unbind and waits until the connection has closed.
    void unbind();

    bool is_open() const { return connection_->is_open(); }

private:
    /// Runs handlers until `finished` holds.
    template <typename Predicate>
    void run_until(Predicate finished);

    /// Starts an operation with a completion of (error, Value) and runs
    /// handlers until it has completed; returns the value or throws the error.
    template <typename Value, typename Start>
    Value wait_for(Start start);

    boost::asio::io_context io_;
    /// Upgrade with StartTLS right after connecting.
    bool start_tls_ = false;
    std::unique_ptr<LdapConnection> connection_;
};

}  // namespace korvel
