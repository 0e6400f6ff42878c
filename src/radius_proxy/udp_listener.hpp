#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvel {

/// The UDP socket of a RADIUS proxy server: receives datagrams on the event
/// loop and writes the replies from the same socket. Every operation except
/// `post`, `running_in_loop_thread` and `is_open` belongs to the loop thread.
class UdpListener : public std::enable_shared_from_this<UdpListener> {
public:
    /// Called on the loop thread for every datagram; the bytes are valid for
    /// the call only.
    using Receiver =
        std::function<void(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& source)>;

    /// Largest datagram taken whole; longer ones arrive cut to this size.
    static constexpr std::size_t MAX_DATAGRAM = 65536;
    /// Receive buffer asked of the system for bursts of requests.
    static constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;
    /// Replies waiting for room in the socket's send buffer; beyond this,
    /// replies are dropped as the network would drop them.
    static constexpr std::size_t MAX_QUEUED_REPLIES = 4096;

    /// Opens a socket bound to `local`. Throws boost::system::system_error when
    /// the address cannot be bound (in use, not local).
    static std::shared_ptr<UdpListener> open(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& local,
                                             Receiver receiver);

    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    /// Begins delivering datagrams to the receiver.
    void start();
    /// Closes the socket; later writes are dropped. Safe to call twice.
    void close();
    /// Whether the socket is still open (any thread).
    bool is_open() const noexcept;

    boost::asio::ip::udp::endpoint local_endpoint() const;

    /// Writes one datagram to `destination`; queued when the send buffer is
    /// full. Failures are not reported.
    void send_to(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& destination);

    /// A buffer to encode one reply into just before `send_to`, kept to save
    /// an allocation per reply. Loop thread only.
    std::vector<std::uint8_t>& reply_buffer() noexcept { return reply_buffer_; }

    /// The executor of the loop thread, for timers of the socket's owner.
    boost::asio::any_io_executor executor() const { return io_.get_executor(); }

    /// Runs `fn` later on the loop thread (never inside this call).
    void post(std::function<void()> fn);
    /// Whether the calling thread runs the loop of this socket.
    bool running_in_loop_thread() const noexcept;

private:
    struct QueuedReply {
        std::vector<std::uint8_t> datagram;
        boost::asio::ip::udp::endpoint destination;
    };

    UdpListener(boost::asio::io_context& io, Receiver receiver);
    void receive_next_();
    void on_received_(const boost::system::error_code& ec, std::size_t size);
    void wait_writable_();
    void flush_queue_();

    boost::asio::io_context& io_;
    boost::asio::ip::udp::socket socket_;
    Receiver receiver_;
    std::vector<std::uint8_t> receive_buffer_;
    boost::asio::ip::udp::endpoint sender_;
    std::vector<std::uint8_t> reply_buffer_;
    std::deque<QueuedReply> queue_;
    bool waiting_writable_ = false;
    std::atomic<bool> open_{false};
};

}  // namespace korvel
