#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvel {

/// The calling thread's buffer for reads whose octets are taken out at once.
inline std::span<std::uint8_t> read_scratch() {
    thread_local std::array<std::uint8_t, 64 * 1024> buffer;
    return buffer;
}

/// Waits until `socket` (set non-blocking) can be read, then reads what is
/// there into the thread's scratch buffer and hands it to `handler(ec, octets)`,
/// which must take the octets out before it returns. An idle connection thus
/// holds no read buffer of its own.
template <typename Handler>
void async_read_available(boost::asio::ip::tcp::socket& socket, Handler handler) {
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                      [&socket, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                          if (ec) {
                              handler(ec, std::span<const std::uint8_t>{});
                              return;
                          }
                          const auto scratch = read_scratch();
                          boost::system::error_code read_ec;
                          const std::size_t n =
                              socket.read_some(boost::asio::buffer(scratch.data(), scratch.size()), read_ec);
                          if (read_ec == boost::asio::error::would_block || read_ec == boost::asio::error::try_again) {
                              async_read_available(socket, std::move(handler));
                              return;
                          }
                          handler(read_ec, std::span<const std::uint8_t>(scratch.data(), n));
                      });
}

}  // namespace korvel
