#include "radius_proxy/udp_listener.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace korvel {

namespace asio = boost::asio;
using asio::ip::udp;

UdpListener::UdpListener(asio::io_context& io, Receiver receiver)
    : io_(io), socket_(io), receiver_(std::move(receiver)), receive_buffer_(MAX_DATAGRAM) {}

std::shared_ptr<UdpListener> UdpListener::open(asio::io_context& io, const udp::endpoint& local, Receiver receiver) {
    std::shared_ptr<UdpListener> listener(new UdpListener(io, std::move(receiver)));
    listener->socket_.open(local.protocol());
    // A burst of logins (many clients at once, or retransmissions after a
    // restart) arrives while the loop is busy; a larger receive buffer keeps
    // it instead of dropping it. The system caps the size (net.core.rmem_max).
    boost::system::error_code ignored;
    listener->socket_.set_option(asio::socket_base::receive_buffer_size(RECEIVE_BUFFER_BYTES), ignored);
    listener->socket_.bind(local);
    // replies are written at once from the loop thread; a full send buffer
    // must queue them instead of blocking the loop
    listener->socket_.non_blocking(true);
    listener->open_ = true;
    return listener;
}

void UdpListener::start() { receive_next_(); }

void UdpListener::close() {
    if (!open_.exchange(false)) return;
    boost::system::error_code ignored;
    socket_.close(ignored);
    queue_.clear();
}

bool UdpListener::is_open() const noexcept { return open_.load(); }

udp::endpoint UdpListener::local_endpoint() const { return socket_.local_endpoint(); }

void UdpListener::receive_next_() {
    socket_.async_receive_from(asio::buffer(receive_buffer_), sender_,
                               [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
                                   self->on_received_(ec, size);
                               });
}

void UdpListener::on_received_(const boost::system::error_code& ec, std::size_t size) {
    if (ec == asio::error::operation_aborted || !open_) return;
    if (!ec) {
        try {
            receiver_(std::span<const std::uint8_t>(receive_buffer_.data(), size), sender_);
        } catch (...) {
            // the receiver answers for its own faults; one datagram never stops the socket
        }
        if (!open_) return;
    }
    receive_next_();
}

void UdpListener::send_to(std::span<const std::uint8_t> datagram, const udp::endpoint& destination) {
    if (!open_) return;
    if (queue_.empty()) {
        boost::system::error_code ec;
        socket_.send_to(asio::buffer(datagram.data(), datagram.size()), destination, 0, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return;
    }
    if (queue_.size() >= MAX_QUEUED_REPLIES) return;
    queue_.push_back({std::vector<std::uint8_t>(datagram.begin(), datagram.end()), destination});
    wait_writable_();
}

void UdpListener::wait_writable_() {
    if (waiting_writable_) return;
    waiting_writable_ = true;
    socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->waiting_writable_ = false;
        if (ec == asio::error::operation_aborted || !self->open_) return;
        self->flush_queue_();
    });
}

void UdpListener::flush_queue_() {
    while (!queue_.empty()) {
        boost::system::error_code ec;
        const QueuedReply& reply = queue_.front();
        socket_.send_to(asio::buffer(reply.datagram), reply.destination, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait_writable_();
            return;
        }
        queue_.pop_front();
    }
}

void UdpListener::post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

bool UdpListener::running_in_loop_thread() const noexcept { return io_.get_executor().running_in_this_thread(); }

}  // namespace korvel
