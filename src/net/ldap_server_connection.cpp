/*
 * Runs one client's LDAP session, plain or TLS, as a chain of asynchronous steps. Octets go from
 * read_some() to on_read(), which cuts them into frames, decodes them and calls the message
 * handler; answers are queued by send() and drained by pump(). Once the queue is empty, pump()
 * also decides what comes next: closing, the StartTLS handshake or a paused read. These steps
 * share unlocked flags, so they must run on one thread. Pending operations hold a shared pointer,
 * so a shared pointer must own the object before start().
 */
#include "net/ldap_server_connection.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <optional>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "exceptions/connection_failure.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "net/socket_reads.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t READ_CHUNK = 16 * 1024;
/// Messages handed to one write at most.
constexpr std::size_t MAX_GATHERED_WRITES = 64;

}  // namespace

class LdapServerConnection::Stream {
public:
    explicit Stream(tcp::socket socket) : socket(std::move(socket)) {}
    tcp::socket socket;
    // Refers to the socket above, which must therefore be declared first, to outlive it, and must
    // not move while TLS is in use.
    std::optional<ssl::stream<tcp::socket&>> tls;
};

struct LdapServerConnection::Reader {
    ldap::LdapFrameReader frames;
    /// Only while TLS is up: a plain connection reads into the thread's scratch buffer.
    std::unique_ptr<std::array<std::uint8_t, READ_CHUNK>> tls_buffer;
};

LdapServerConnection::LdapServerConnection(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                           bool tls_from_start)
    : stream_(std::make_unique<Stream>(std::move(socket))),
      tls_context_(std::move(tls)),
      tls_from_start_(tls_from_start),
      reader_(std::make_unique<Reader>()) {
    error_code ec;
    const auto endpoint = stream_->socket.remote_endpoint(ec);
    // If the client has already gone, the address stays empty. An IPv4 client seen through an IPv6
    // socket is written in plain IPv4 form, so its text is the same on either kind of listener.
    if (!ec) {
        const auto address = endpoint.address();
        peer_address_ = address.is_v6() && address.to_v6().is_v4_mapped()
                            ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                            : address.to_string();
    }
    stream_->socket.set_option(tcp::no_delay(true), ec);
    stream_->socket.non_blocking(true, ec);
}

LdapServerConnection::~LdapServerConnection() = default;

boost::asio::any_io_executor LdapServerConnection::executor() { return stream_->socket.get_executor(); }

// The TLS stream exists from the first handshake step, so handshaking_ is what keeps this false in
// the meantime.
bool LdapServerConnection::tls_active() const { return stream_->tls.has_value() && !handshaking_; }

void LdapServerConnection::start(MessageHandler on_message, CloseHandler on_close) {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    if (tls_from_start_) {
        handshake();
        return;
    }
    read_some();
}

void LdapServerConnection::handshake() {
    if (!tls_context_) {
        finish(std::make_exception_ptr(TlsFailure("LDAP: No TLS context is set for this listener.")));
        return;
    }
    stream_->tls.emplace(stream_->socket, *tls_context_);
    handshaking_ = true;
    stream_->tls->async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
        self->handshaking_ = false;
        // finish() has already reported the end if the connection closed during the handshake.
        if (self->closed_) return;
        if (ec) {
            self->finish(std::make_exception_ptr(TlsFailure("LDAP: TLS handshake with the client failed: " +
                                                            ec.message())));
            return;
        }
        // Answers queued during the handshake were held back by pump(), so they are sent now. If
        // that closes the connection, read_some() returns at once.
        self->pump();
        self->read_some();
    });
}

void LdapServerConnection::read_some() {
    // Allows one read at a time, and none while a StartTLS upgrade waits: a plain read would
    // swallow the first octets of the client's handshake.
    if (closed_ || reading_ || handshaking_ || upgrade_pending_) return;
    // Exactly 1048576 waiting octets still allow a read; one more pauses it. The pause lasts until
    // the queue is empty, not just until it is back under the limit.
    if (pending_write_ > MAX_PENDING_WRITE) {
        read_paused_ = true;  // resumed once the answers have gone out
        return;
    }
    read_paused_ = false;
    reading_ = true;
    if (stream_->tls) {
        if (!reader_->tls_buffer) reader_->tls_buffer = std::make_unique<std::array<std::uint8_t, READ_CHUNK>>();
        stream_->tls->async_read_some(asio::buffer(*reader_->tls_buffer),
                                      [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                          self->reading_ = false;
                                          self->on_read(ec, std::span<const std::uint8_t>(
                                                                self->reader_->tls_buffer->data(), n));
                                      });
        return;
    }
    async_read_available(stream_->socket,
                         [self = shared_from_this()](const error_code& ec, std::span<const std::uint8_t> octets) {
                             // Cleared before on_read(), which may start the next read or the
                             // handshake; both are refused while this is set.
                             self->reading_ = false;
                             self->on_read(ec, octets);
                         });
}

void LdapServerConnection::on_read(const error_code& ec, std::span<const std::uint8_t> octets) {
    if (closed_) return;
    if (ec) {
        // The end is clean only between messages: a client that leaves halfway through one is
        // reported as a ConnectionFailure. A TLS peer that drops the TCP connection without a
        // close_notify gives stream_truncated, which is treated like a plain end of file.
        const bool clean = (ec == asio::error::eof || ec == ssl::error::stream_truncated) &&
                           reader_->frames.buffered() == 0;
        finish(clean ? nullptr : std::make_exception_ptr(ConnectionFailure("LDAP: " + ec.message())));
        return;
    }
    try {
        reader_->frames.feed(octets);
        // One read may hold several messages or just part of one; an incomplete rest stays in the
        // frame reader for the next read.
        while (auto frame = reader_->frames.next()) {
            // called on a copy: a handler that closes the connection lets go of itself
            MessageHandler handler = on_message_;
            handler(ldap::decode(*frame), frame->size());
            // the handler may have closed the connection or asked for TLS
            if (closed_) return;
            // Leaves whatever followed the StartTLS request in the frame reader, where the check
            // below finds it.
            if (upgrade_pending_) break;
        }
    } catch (const ldap::BerError& e) {
        // RFC 4511: a message that cannot be read ends the session, with a notice
        send({0,
              ldap::ExtendedResponse{{ldap::result_code::PROTOCOL_ERROR, "", "Malformed LDAP message.", std::nullopt},
                                     std::string(ldap::NOTICE_OF_DISCONNECTION_OID), std::nullopt},
              {}});
        // Must follow the notice, since send() ignores messages once this is set. The close
        // handler is then taken out and told the decoding error now, perhaps while the notice is
        // still being written; the later finish() finds no handler and does not report a second
        // end.
        close_after_writes();
        if (on_close_) {
            auto handler = std::exchange(on_close_, nullptr);
            handler(std::make_exception_ptr(
                LdapProtocolError(std::string("LDAP: The client sent a message that cannot be read: ") + e.what())));
        }
        return;
    }
    if (upgrade_pending_) {
        // Octets sent in the clear after the StartTLS request must not count as part of the
        // protected session, so they end the connection.
        if (reader_->frames.buffered() != 0) {
            finish(std::make_exception_ptr(LdapProtocolError("LDAP: The client sent data before StartTLS ended.")));
            return;
        }
        pump();  // the handshake starts once the StartTLS response is written
        return;
    }
    read_some();
}

void LdapServerConnection::send(const ldap::LdapMessage& message) {
    if (closed_ || close_after_writes_) return;
    send_encoded(ldap::encode(message));
}

void LdapServerConnection::send_encoded(ldap::Bytes octets) {
    if (closed_ || close_after_writes_ || octets.empty()) return;
    pending_write_ += octets.size();
    write_queue_.push_back(std::move(octets));
    pump();
}

// Queue the StartTLS response before calling this: the write in progress is what holds the
// handshake back.
void LdapServerConnection::start_tls() {
    if (closed_) return;
    upgrade_pending_ = true;
    pump();
}

void LdapServerConnection::pump() {
    // Only one write may be in progress, or the octets of two could interleave on the wire. Calls
    // made meanwhile just leave their message in the queue, and the write's completion calls
    // pump() again.
    if (closed_ || writing_ || handshaking_) return;
    if (write_queue_.empty()) {
        if (close_after_writes_) {
            close();
            return;
        }
        // With a read still pending the upgrade waits; on_read() calls pump() again when that read
        // is done.
        if (upgrade_pending_ && !reading_) {
            upgrade_pending_ = false;
            handshake();
            return;
        }
        if (read_paused_) read_some();
        return;
    }
    writing_ = true;
    // everything queued goes out in one write: a search's entries and its done in one segment
    std::vector<asio::const_buffer> buffers;
    // With 150 messages sent in a row from one handler, the first goes out alone, since its send()
    // starts a write at once; the other 149 follow as 64, 64 and 21.
    const std::size_t count = std::min(write_queue_.size(), MAX_GATHERED_WRITES);
    buffers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) buffers.push_back(asio::buffer(write_queue_[i]));
    // The count is captured because the queue may grow during the write. Appending to a deque does
    // not move its elements, so the buffers stay valid.
    auto handler = [self = shared_from_this(), count](const error_code& ec, std::size_t) {
        self->writing_ = false;
        if (self->closed_) return;
        if (ec) {
            self->finish(std::make_exception_ptr(ConnectionFailure("LDAP: " + ec.message())));
            return;
        }
        for (std::size_t i = 0; i < count; ++i) {
            // Subtracted only after the write, so octets in flight still count towards the read
            // limit.
            self->pending_write_ -= self->write_queue_.front().size();
            self->write_queue_.pop_front();
        }
        self->pump();
    };
    if (stream_->tls) {
        asio::async_write(*stream_->tls, buffers, std::move(handler));
    } else {
        asio::async_write(stream_->socket, buffers, std::move(handler));
    }
}

void LdapServerConnection::close_after_writes() {
    if (closed_) return;
    // With nothing queued or being written, pump() closes the connection right here.
    close_after_writes_ = true;
    pump();
}

void LdapServerConnection::close() { finish(nullptr); }

void LdapServerConnection::finish(std::exception_ptr reason) {
    if (closed_) return;
    // Set before the close handler runs, so a close() or send() from inside it does nothing.
    closed_ = true;
    error_code ignored;
    stream_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    stream_->socket.close(ignored);
    write_queue_.clear();
    pending_write_ = 0;
    if (auto handler = std::exchange(on_close_, nullptr)) handler(std::move(reason));
    // Releases whatever the message handler captured, which may include a shared pointer to this
    // connection that would keep it alive.
    on_message_ = nullptr;
}

}  // namespace korvel
