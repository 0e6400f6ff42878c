/*
 * Ties a UDP listener to the proxy server that handles its datagrams. Starting turns the
 * configured host and port into an endpoint, binds it, hands the listener to the server and only
 * then begins receiving. The receive callback holds the server weakly, so an open socket does not
 * keep it alive.
 */
#include "radius_proxy/radius_service.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <utility>

#include "exceptions/cannot_listen_error.hpp"
#include "exceptions/config_exception.hpp"

namespace korvel {

namespace asio = boost::asio;
using asio::ip::udp;

RADIUSService::RADIUSService(EventLoop& loop, std::shared_ptr<const RadiusProxyServerConfig> server_config,
                             std::shared_ptr<RADIUSProxyServer> radius_server, LoggerPtr logger)
    : loop_(loop),
      server_config_(std::move(server_config)),
      radius_server_(std::move(radius_server)),
      logger_(std::move(logger)) {}

// A pending receive holds its own reference to the listener, so releasing ours would not close the
// socket.
RADIUSService::~RADIUSService() {
    if (listener_) listener_->close();
}

std::string RADIUSService::name() const { return server_config_->name; }

void RADIUSService::check() const {
    const auto& config = *server_config_;
    if (config.port < 1 || config.port > 65535) {
        throw ConfigException("Invalid port: " + std::to_string(config.port) + " for the RADIUS proxy server " +
                              config.name + ". The port must be between 1 and 65535.");
    }
}

udp::endpoint RADIUSService::listen_endpoint_() const {
    check();
    const auto& config = *server_config_;
    // The range check above keeps this cast exact; 65536 would otherwise wrap to 0, which lets the
    // system pick a port.
    const auto port = static_cast<unsigned short>(config.port);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(config.host, ec);
    if (!ec) return udp::endpoint(address, port);
    // a host name: its first address (throws when it has none)
    udp::resolver resolver(loop_.context());
    // This lookup blocks the calling thread, and later addresses are not tried if the first cannot
    // be bound.
    return resolver.resolve(config.host, std::to_string(port)).begin()->endpoint();
}

void RADIUSService::start() {
    if (running_) return;
    // Resolved outside the try, so port and lookup errors pass through unchanged; only a failure
    // to open or bind becomes CannotListenError. In each case running_ stays false and start may
    // be called again.
    const udp::endpoint endpoint = listen_endpoint_();
    std::weak_ptr<RADIUSProxyServer> server = radius_server_;
    try {
        listener_ = UdpListener::open(loop_.context(), endpoint,
                                      [server](std::span<const std::uint8_t> datagram, const udp::endpoint& source) {
                                          if (auto target = server.lock()) target->datagram_received(datagram, source);
                                      });
    } catch (const boost::system::system_error& e) {
        // the socket's own text, without the library's source location
        const auto& config = *server_config_;
        throw CannotListenError("Couldn't listen on " + config.host + ":" + std::to_string(config.port) + ": " +
                                e.code().message() + ".");
    }
    // Must precede the listener's start, so that no datagram reaches the server ahead of
    // connection_made.
    radius_server_->connection_made(listener_);
    listener_->start();
    running_ = true;
    const auto& config = *server_config_;
    logger_->info("Started listening on " + config.host + ":" + std::to_string(config.port) + ".");
    if (config.use_append_mode) {
        logger_->info("Using append mode with separator: '" + config.append_mode_separator + "'");
    }
}

void RADIUSService::stop() {
    if (listener_) {
        // Closing cancels the pending receive, whose handler then ends without rearming; a later
        // start opens a new listener.
        listener_->close();
        listener_.reset();
    }
    running_ = false;
    logger_->info("Stopped listening.");
}

}  // namespace korvel
