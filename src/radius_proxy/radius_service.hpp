#pragma once

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>

#include "config/model/radius_proxy_server_config.hpp"
#include "logging/abstract_logger.hpp"
#include "net/abstract_service.hpp"
#include "net/event_loop.hpp"
#include "radius_proxy/radius_proxy_server.hpp"
#include "radius_proxy/udp_listener.hpp"

namespace korvel {

/// The listening service of one RADIUS proxy server: opens the UDP listener
/// on the configured address and port when the application starts and
/// closes it when the application stops.
class RADIUSService : public AbstractService {
public:
    RADIUSService(EventLoop& loop, std::shared_ptr<const RadiusProxyServerConfig> server_config,
                  std::shared_ptr<RADIUSProxyServer> radius_server, LoggerPtr logger);
    ~RADIUSService() override;

    /// Opens the listener. Throws ConfigException for a port outside 1..65535,
    /// and boost::system::system_error when the host cannot be resolved or
    /// its address cannot be bound (in use, not local).
    void start() override;
    /// The port must be between 1 and 65535 (ConfigException otherwise).
    void check() const override;
    /// Closes the listener when it is open.
    void stop() override;
    std::string name() const override;

    bool running() const noexcept { return running_; }
    bool listening() const override { return running_; }
    const std::shared_ptr<const RadiusProxyServerConfig>& server_config() const noexcept { return server_config_; }
    const std::shared_ptr<RADIUSProxyServer>& radius_server() const noexcept { return radius_server_; }
    /// The open listener, or null before start and after stop.
    const std::shared_ptr<UdpListener>& listener() const noexcept { return listener_; }

private:
    boost::asio::ip::udp::endpoint listen_endpoint_() const;

    EventLoop& loop_;
    std::shared_ptr<const RadiusProxyServerConfig> server_config_;
    std::shared_ptr<RADIUSProxyServer> radius_server_;
    std::shared_ptr<UdpListener> listener_;
    LoggerPtr logger_;
    bool running_ = false;
};

}  // namespace korvel
