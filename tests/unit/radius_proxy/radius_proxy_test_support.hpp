#pragma once

// Helpers of the RADIUS front-end tests: a logger that keeps its lines, the
// shipped dictionary, hex, and a plain UDP client on 127.0.0.1.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/abstract_logger.hpp"
#include "proto/radius/bytes.hpp"
#include "proto/radius/dictionary.hpp"
#include "proto/radius/md5.hpp"
#include "support/process.hpp"

namespace korvel::test {

/// Keeps every line; debug lines pass only when `debug` is on, as with a
/// configured logger.
class RecordingLogger : public AbstractLogger {
public:
    struct Line {
        LogLevel level;
        std::string message;
        bool operator==(const Line&) const = default;
    };

    explicit RecordingLogger(bool debug = true) : debug_(debug) {}

    void log(LogLevel level, std::string_view message) override {
        if (!is_enabled_for(level)) return;
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::string(message)});
    }
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr&) override {
        log(level, message);
    }
    bool is_enabled_for(LogLevel level) const override { return debug_ || level >= LogLevel::INFO; }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    /// The messages alone, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.message);
        return out;
    }
    bool has(LogLevel level, const std::string& message) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), Line{level, message}) != all.end();
    }
    /// Whether a line starts with `prefix`.
    bool has_prefix(const std::string& prefix) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const Line& l) { return l.message.starts_with(prefix); });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    bool debug_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

inline std::ostream& operator<<(std::ostream& out, const RecordingLogger::Line& line) {
    return out << static_cast<int>(line.level) << " " << line.message;
}

/// The shipped dictionary, packaging/radius_dictionary.
inline std::shared_ptr<const radius::Dictionary> shipped_dictionary() {
    static const auto dictionary = std::make_shared<const radius::Dictionary>(
        radius::Dictionary::load_file(source_root() / "packaging" / "radius_dictionary"));
    return dictionary;
}

inline radius::Bytes text_bytes(std::string_view text) { return radius::Bytes(text.begin(), text.end()); }

inline std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : data) {
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

/// A fixed Request Authenticator, 00 01 .. 0f plus `offset`.
inline radius::Authenticator fixed_authenticator(std::uint8_t offset = 0) {
    radius::Authenticator out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + offset);
    return out;
}

/// A UDP socket on 127.0.0.1 that sends datagrams and waits for replies.
class UdpClient {
public:
    UdpClient() : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {}

    boost::asio::ip::udp::endpoint local_endpoint() const { return socket_.local_endpoint(); }

    void send(std::span<const std::uint8_t> datagram, std::uint16_t port) {
        socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()),
                        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    }

    /// The next datagram, or absent when none comes within `limit`.
    std::optional<radius::Bytes> receive(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        socket_.non_blocking(true);
        std::vector<std::uint8_t> buffer(65536);
        while (true) {
            boost::system::error_code ec;
            boost::asio::ip::udp::endpoint from;
            const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (!ec) {
                last_sender_ = from;
                return radius::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const boost::asio::ip::udp::endpoint& last_sender() const { return last_sender_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint last_sender_;
};

}  // namespace korvel::test
