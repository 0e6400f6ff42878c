#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config/model/ldap_proxy_server_config.hpp"
#include "logging/abstract_logger.hpp"
#include "metrics/server_metrics.hpp"
#include "net/abstract_service.hpp"
#include "net/ldap_connection.hpp"
#include "net/ldap_listener.hpp"

namespace korvel {

/// The listening side of one LDAP server: plain TCP, LDAPS, or plain TCP
/// with StartTLS; the server TLS context, checked when the service is made
/// (a bad one ends start-up with its line and status 1); the start and stop
/// lines. What answers each client comes from the subclass.
class BaseLdapProxyService : public AbstractService {
public:
    BaseLdapProxyService(boost::asio::any_io_executor executor,
                         std::shared_ptr<const LdapProxyServerConfig> server_config, LoggerPtr logger,
                         LdapTransport transport_type);
    ~BaseLdapProxyService() override;

    /// Listens; when the address cannot be used, writes "Error occurred while
    /// starting LDAP Proxy: {kind}: {text}" and throws StartupAbortedError.
    void start() override;
    void stop() override;
    /// A port out of range gets start()'s error line and StartupAbortedError.
    void check() const override;
    std::string name() const override { return server_config_->name; }
    bool listening() const override { return started_; }

    /// Counts accepted connections and follows every held-back bind in
    /// `metrics` (null: none). Set before start().
    void set_metrics(std::shared_ptr<ServerMetrics> metrics) { metrics_ = std::move(metrics); }
    /// Client connections accepted and not closed yet.
    std::size_t open_connections() const;

    LdapTransport transport_type() const { return transport_type_; }
    /// The address and port listened on, once started.
    const boost::asio::ip::tcp::endpoint& local_endpoint() const { return local_endpoint_; }

protected:
    /// Whether clients may ask for StartTLS.
    bool start_tls_mode() const { return transport_type_ == LdapTransport::starttls; }
    /// What serves each accepted connection.
    virtual LdapListener::Accepted build_server_factory() = 0;

    boost::asio::any_io_executor executor_;
    const std::shared_ptr<const LdapProxyServerConfig> server_config_;
    const LoggerPtr logger_;
    std::shared_ptr<ServerMetrics> metrics_;

private:
    std::shared_ptr<boost::asio::ssl::context> server_ssl_context_or_exit_() const;

    const LdapTransport transport_type_;
    std::shared_ptr<boost::asio::ssl::context> server_ssl_context_;
    std::unique_ptr<LdapListener> listener_;
    /// The client connections accepted, closed when the service stops.
    std::vector<std::weak_ptr<LdapServerConnection>> connections_;
    boost::asio::ip::tcp::endpoint local_endpoint_;
    bool started_ = false;
};

}  // namespace korvel
