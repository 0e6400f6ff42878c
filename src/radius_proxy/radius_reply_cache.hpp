#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_set>

#include "proto/radius/md5.hpp"

namespace korvel {

/// What identifies one RADIUS request among the retransmissions of a client
/// (RFC 5080 section 2.2.2): the client's address and port, the Identifier
/// and the Request Authenticator.
struct RadiusRequestKey {
    std::array<std::uint8_t, 16> address{};  ///< IPv4 in the first 4 octets, or IPv6
    std::uint16_t port = 0;
    bool v6 = false;
    std::uint8_t identifier = 0;
    radius::Authenticator authenticator{};

    static RadiusRequestKey of(const boost::asio::ip::udp::endpoint& source, std::uint8_t identifier,
                               const radius::Authenticator& authenticator);

    bool operator==(const RadiusRequestKey&) const = default;
};

struct RadiusRequestKeyHash {
    std::size_t operator()(const RadiusRequestKey& key) const noexcept;
};

/// The replies a RADIUS proxy server sent, kept for a while so that a client
/// which lost one and retransmits its request gets the same datagram again
/// instead of a second login, and the requests still being processed, whose
/// retransmissions are dropped.
///
/// Replies are kept for `lifetime` after they were sent and at most
/// `max_replies` of them, the oldest dropped first. Loop thread only; the
/// caller passes the time, so the cache itself never reads a clock.
class RadiusReplyCache {
public:
    using Clock = std::chrono::steady_clock;

    /// How long a reply is kept: longer than any RADIUS client goes on
    /// retransmitting one request.
    static constexpr std::chrono::seconds DEFAULT_LIFETIME{30};
    /// Replies kept at most: 30 seconds of about 3,000 logins a second.
    static constexpr std::size_t DEFAULT_MAX_REPLIES = 100'000;

    enum class Match {
        None,        ///< a new request
        InProgress,  ///< a retransmission of a request still being processed
        Answered,    ///< a retransmission of a request already answered
    };

    explicit RadiusReplyCache(std::chrono::milliseconds lifetime = DEFAULT_LIFETIME,
                              std::size_t max_replies = DEFAULT_MAX_REPLIES);
    RadiusReplyCache(const RadiusReplyCache&) = delete;
    RadiusReplyCache& operator=(const RadiusReplyCache&) = delete;

    /// What `key` is; for `Answered`, `reply` is set to the kept datagram,
    /// valid until the cache is next changed.
    Match find(const RadiusRequestKey& key, Clock::time_point now, std::span<const std::uint8_t>& reply);

    /// Marks a request as being processed. False when the table of requests
    /// in progress is full; the request then goes untracked.
    bool begin(const RadiusRequestKey& key);
    /// Keeps the reply sent to a request (and ends its processing).
    void store(const RadiusRequestKey& key, std::span<const std::uint8_t> reply, Clock::time_point now);
    /// Ends the processing of a request that got no reply.
    void abandon(const RadiusRequestKey& key);

    std::size_t replies() const noexcept { return entries_.size(); }
    std::size_t in_progress() const noexcept { return in_progress_.size(); }

private:
    struct Entry {
        RadiusRequestKey key;
        std::uint16_t size = 0;
        Clock::time_point expires;
        std::unique_ptr<std::uint8_t[]> bytes;
    };

    // The index holds sequence numbers of entries; hashing and comparing look
    // at the entry itself, so a key is stored once.
    struct IndexHash {
        using is_transparent = void;
        const RadiusReplyCache* cache;
        std::size_t operator()(std::uint64_t sequence) const noexcept;
        std::size_t operator()(const RadiusRequestKey& key) const noexcept;
    };
    struct IndexEqual {
        using is_transparent = void;
        const RadiusReplyCache* cache;
        bool operator()(std::uint64_t a, std::uint64_t b) const noexcept { return a == b; }
        bool operator()(const RadiusRequestKey& key, std::uint64_t sequence) const noexcept;
        bool operator()(std::uint64_t sequence, const RadiusRequestKey& key) const noexcept;
    };

    const Entry& entry_(std::uint64_t sequence) const { return entries_[sequence - first_sequence_]; }
    void expire_(Clock::time_point now);
    void drop_oldest_();

    std::chrono::milliseconds lifetime_;
    std::size_t max_replies_;
    // oldest first; all replies live equally long, so this is also expiry order
    std::deque<Entry> entries_;
    std::uint64_t first_sequence_ = 0;
    std::unordered_set<std::uint64_t, IndexHash, IndexEqual> index_;
    std::unordered_set<RadiusRequestKey, RadiusRequestKeyHash> in_progress_;
};

}  // namespace korvel
