// Memory and time of the RADIUS reply cache that answers retransmissions.
//
//   bench_reply_cache [--replies 100000] [--size 38]
//
// Fills a cache with the given number of replies of the given size (38
// octets: an Access-Reject with Message-Authenticator; an Access-Accept with
// Class and Reply-Message is about 60) from many client addresses and ports,
// and prints the heap it holds per reply (mallinfo2) and the time of a store
// and of a look-up.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "radius_proxy/radius_reply_cache.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::RadiusReplyCache;
using korvel::RadiusRequestKey;

RadiusRequestKey key_of(std::size_t i) {
    korvel::radius::Authenticator authenticator{};
    for (std::size_t b = 0; b < authenticator.size(); ++b)
        authenticator[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (b % 4 * 8));
    const auto address = boost::asio::ip::make_address_v4(static_cast<std::uint32_t>(0x0A000000u + i / 200));
    return RadiusRequestKey::of(boost::asio::ip::udp::endpoint(address, static_cast<unsigned short>(1024 + i % 200)),
                                static_cast<std::uint8_t>(i), authenticator);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t replies = 100'000;
    std::size_t size = 38;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--replies") == 0) replies = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--size") == 0) size = std::strtoul(argv[i + 1], nullptr, 10);
    }
    std::vector<RadiusRequestKey> keys;
    keys.reserve(replies);
    for (std::size_t i = 0; i < replies; ++i) keys.push_back(key_of(i));
    const std::vector<std::uint8_t> reply(size, 0x02);

    const auto heap_before = mallinfo2().uordblks;
    {
        RadiusReplyCache cache(std::chrono::seconds(30), replies);
        const auto now = RadiusReplyCache::Clock::now();
        const auto store_started = Clock::now();
        for (const auto& key : keys) {
            cache.begin(key);
            cache.store(key, reply, now);
        }
        const auto store_time = Clock::now() - store_started;
        const auto heap_after = mallinfo2().uordblks;

        std::size_t found = 0;
        const auto find_started = Clock::now();
        for (const auto& key : keys) {
            std::span<const std::uint8_t> kept;
            found += cache.find(key, now, kept) == RadiusReplyCache::Match::Answered ? 1 : 0;
        }
        const auto find_time = Clock::now() - find_started;

        const auto ns = [&](auto duration) {
            return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()) /
                   static_cast<double>(replies);
        };
        std::printf("%zu replies of %zu octets: %.1f bytes of heap per kept reply (reply octets included)\n",
                    cache.replies(), size, static_cast<double>(heap_after - heap_before) / static_cast<double>(replies));
        std::printf("begin+store %.0f ns, find %.0f ns per request (%zu found)\n", ns(store_time), ns(find_time),
                    found);
    }
    return 0;
}
