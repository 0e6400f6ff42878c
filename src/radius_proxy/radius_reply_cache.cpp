#include "radius_proxy/radius_reply_cache.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace korvel {

RadiusRequestKey RadiusRequestKey::of(const boost::asio::ip::udp::endpoint& source, std::uint8_t identifier,
                                      const radius::Authenticator& authenticator) {
    RadiusRequestKey key;
    const auto address = source.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), key.address.begin());
    } else {
        key.address = address.to_v6().to_bytes();
        key.v6 = true;
    }
    key.port = source.port();
    key.identifier = identifier;
    key.authenticator = authenticator;
    return key;
}

std::size_t RadiusRequestKeyHash::operator()(const RadiusRequestKey& key) const noexcept {
    // the Request Authenticator is random per request; the rest tells apart
    // clients that happen to draw the same one
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, key.authenticator.data(), sizeof a);
    std::memcpy(&b, key.authenticator.data() + sizeof a, sizeof b);
    const std::size_t address = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.address.data()), key.address.size()));
    std::uint64_t h = a ^ (b * 0x9E3779B97F4A7C15ULL) ^ address;
    h ^= (static_cast<std::uint64_t>(key.port) << 8 | key.identifier) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

std::size_t RadiusReplyCache::IndexHash::operator()(std::uint64_t sequence) const noexcept {
    return RadiusRequestKeyHash{}(cache->entry_(sequence).key);
}

std::size_t RadiusReplyCache::IndexHash::operator()(const RadiusRequestKey& key) const noexcept {
    return RadiusRequestKeyHash{}(key);
}

bool RadiusReplyCache::IndexEqual::operator()(const RadiusRequestKey& key, std::uint64_t sequence) const noexcept {
    return cache->entry_(sequence).key == key;
}

bool RadiusReplyCache::IndexEqual::operator()(std::uint64_t sequence, const RadiusRequestKey& key) const noexcept {
    return cache->entry_(sequence).key == key;
}

RadiusReplyCache::RadiusReplyCache(std::chrono::milliseconds lifetime, std::size_t max_replies)
    : lifetime_(lifetime),
      max_replies_(std::max<std::size_t>(max_replies, 1)),
      index_(0, IndexHash{this}, IndexEqual{this}) {}

RadiusReplyCache::Match RadiusReplyCache::find(const RadiusRequestKey& key, Clock::time_point now,
                                               std::span<const std::uint8_t>& reply) {
    expire_(now);
    if (in_progress_.contains(key)) return Match::InProgress;
    const auto found = index_.find(key);
    if (found == index_.end()) return Match::None;
    const Entry& entry = entry_(*found);
    reply = std::span<const std::uint8_t>(entry.bytes.get(), entry.size);
    return Match::Answered;
}

bool RadiusReplyCache::begin(const RadiusRequestKey& key) {
    // requests in progress are bounded by the handlers' own tables; this only
    // keeps the cache from growing without limit should they not be
    if (in_progress_.size() >= max_replies_) return false;
    in_progress_.insert(key);
    return true;
}

void RadiusReplyCache::store(const RadiusRequestKey& key, std::span<const std::uint8_t> reply, Clock::time_point now) {
    in_progress_.erase(key);
    expire_(now);
    // a reply that was sent again (a relayed one, say) replaces the kept one
    if (const auto found = index_.find(key); found != index_.end()) {
        // the old entry stays in the queue without an index and expires there
        index_.erase(found);
    }
    if (reply.size() > UINT16_MAX) return;
    while (entries_.size() >= max_replies_) drop_oldest_();

    Entry entry;
    entry.key = key;
    entry.size = static_cast<std::uint16_t>(reply.size());
    entry.expires = now + lifetime_;
    entry.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(reply.size());
    std::copy(reply.begin(), reply.end(), entry.bytes.get());
    entries_.push_back(std::move(entry));
    index_.insert(first_sequence_ + entries_.size() - 1);
}

void RadiusReplyCache::abandon(const RadiusRequestKey& key) { in_progress_.erase(key); }

void RadiusReplyCache::expire_(Clock::time_point now) {
    while (!entries_.empty() && entries_.front().expires <= now) drop_oldest_();
}

void RadiusReplyCache::drop_oldest_() {
    const std::uint64_t sequence = first_sequence_;
    // only when the index points at this entry: a replaced one has no index
    if (const auto found = index_.find(entries_.front().key); found != index_.end() && *found == sequence) {
        index_.erase(found);
    }
    entries_.pop_front();
    ++first_sequence_;
}

}  // namespace korvel
