// The reply cache for retransmitted requests and the limiter of drop lines:
// both plain tables driven with explicit times.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "radius_proxy/drop_log_limiter.hpp"
#include "radius_proxy/radius_reply_cache.hpp"
#include "unit/radius_proxy/radius_proxy_test_support.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Match = RadiusReplyCache::Match;

// Exercises two in-memory tables that take the current time as an argument, so the tests step
// through lifetimes by adding offsets to a fixed start and never sleep. In the reply cache a
// request is looked up, marked with begin(), and then either answered with store() or given up
// with abandon(); a repeat of it is told apart by what find() returns. The drop limiter lets the
// first line of a kind and address through, counts the repeats, and reports the count when
// expire() is called after the window.
const RadiusReplyCache::Clock::time_point T0{};

// The defaults give one fixed key, so a test names only the parts that differ. The last argument
// is the offset for fixed_authenticator(), not an authenticator itself.
RadiusRequestKey key(const std::string& address = "10.0.0.1", unsigned short port = 40000, std::uint8_t id = 7,
                     std::uint8_t authenticator = 0) {
    return RadiusRequestKey::of(udp::endpoint(make_address(address), port), id, test::fixed_authenticator(authenticator));
}

// The first octet tells one reply from another; size has to be at least 1 because that octet is
// always written.
std::vector<std::uint8_t> bytes(std::uint8_t first, std::size_t size = 38) {
    std::vector<std::uint8_t> out(size, 0xAB);
    out[0] = first;
    return out;
}

/// What the cache says of `k` at `now`, and the kept reply.
std::pair<Match, std::vector<std::uint8_t>> look(RadiusReplyCache& cache, const RadiusRequestKey& k,
                                                 RadiusReplyCache::Clock::time_point now) {
    // find() hands the reply out as a view, so the octets are copied here and the result stays
    // valid whatever the test does to the cache next.
    std::span<const std::uint8_t> reply;
    const Match match = cache.find(k, now, reply);
    return {match, std::vector<std::uint8_t>(reply.begin(), reply.end())};
}

TEST(RadiusReplyCache, ARequestIsInProgressThenAnsweredWithTheSameBytes) {
    RadiusReplyCache cache(30s, 100);
    EXPECT_EQ(look(cache, key(), T0).first, Match::None);
    ASSERT_TRUE(cache.begin(key()));
    EXPECT_EQ(look(cache, key(), T0 + 1s).first, Match::InProgress);
    cache.store(key(), bytes(2), T0 + 2s);
    EXPECT_EQ(look(cache, key(), T0 + 3s), std::make_pair(Match::Answered, bytes(2)));
    // store() also ends the in-progress mark set by begin(), so the request is not counted in both
    // tables.
    EXPECT_EQ(cache.in_progress(), 0u);
}

// Identifiers are only 8 bits wide and soon reused, so a match on part of the key could hand a
// client the answer to a different request. The IPv4-mapped form of the address counts as a
// different client here.
TEST(RadiusReplyCache, EveryPartOfTheKeyTellsRequestsApart) {
    RadiusReplyCache cache(30s, 100);
    cache.store(key(), bytes(2), T0);
    struct Row {
        const char* what;
        RadiusRequestKey other;
    };
    const std::vector<Row> rows = {
        {"another Request Authenticator", key("10.0.0.1", 40000, 7, 1)},
        {"another Identifier", key("10.0.0.1", 40000, 8)},
        {"another port", key("10.0.0.1", 40001)},
        {"another address", key("10.0.0.2")},
        {"the same address over IPv6", key("::ffff:10.0.0.1")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(look(cache, row.other, T0).first, Match::None);
    }
    EXPECT_EQ(look(cache, key(), T0).first, Match::Answered);
}

// The lifetime excludes its last instant: a reply stored at 0 s is found at 29 s and gone at 30 s.
// The one stored at 10 s lives until 40 s, so one reply is left in the count.
TEST(RadiusReplyCache, RepliesExpireAfterTheirLifetime) {
    RadiusReplyCache cache(30s, 100);
    cache.store(key("10.0.0.1"), bytes(2), T0);
    cache.store(key("10.0.0.2"), bytes(3), T0 + 10s);
    EXPECT_EQ(look(cache, key("10.0.0.1"), T0 + 29s).first, Match::Answered);
    EXPECT_EQ(look(cache, key("10.0.0.1"), T0 + 30s).first, Match::None);
    EXPECT_EQ(look(cache, key("10.0.0.2"), T0 + 30s).first, Match::Answered);
    EXPECT_EQ(cache.replies(), 1u);
}

// Five replies go into room for three, so 0 and 1 are dropped and 2, 3 and 4 stay. All carry the
// same time, so the order of storing decides which is oldest.
TEST(RadiusReplyCache, TheOldestReplyGoesFirstWhenFull) {
    RadiusReplyCache cache(30s, 3);
    for (std::uint8_t i = 0; i < 5; ++i) cache.store(key("10.0.0.1", 40000, i), bytes(i), T0);
    EXPECT_EQ(cache.replies(), 3u);
    for (std::uint8_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(int{i});
        EXPECT_EQ(look(cache, key("10.0.0.1", 40000, i), T0).first, i < 2 ? Match::None : Match::Answered);
    }
}

// Without abandon() the request would stay in progress, and its retransmissions would not be taken
// as new.
TEST(RadiusReplyCache, AnAbandonedRequestIsNewAgain) {
    RadiusReplyCache cache(30s, 100);
    cache.begin(key());
    cache.abandon(key());
    EXPECT_EQ(look(cache, key(), T0).first, Match::None);
}

TEST(RadiusReplyCache, AReplySentAgainReplacesTheKeptOne) {
    RadiusReplyCache cache(30s, 2);
    cache.store(key(), bytes(2), T0);
    cache.store(key(), bytes(3), T0 + 20s);
    // At 40 s the first reply would have expired at 30 s, but the second, stored at 20 s, lasts
    // until 50 s. The new store therefore restarts the lifetime as well as replacing the octets.
    EXPECT_EQ(look(cache, key(), T0 + 40s), std::make_pair(Match::Answered, bytes(3)));
    // the replaced entry leaves without taking the index of the new one along
    cache.store(key("10.0.0.9"), bytes(4), T0 + 41s);
    EXPECT_EQ(look(cache, key(), T0 + 41s).first, Match::Answered);
    EXPECT_EQ(look(cache, key(), T0 + 50s).first, Match::None);
}

// Stores twice the capacity, so the second 10,000 replies push out the first. Host and port
// together are unique for each i, although the Identifier wraps around after 256.
TEST(RadiusReplyCache, ManyRepliesStayFindable) {
    RadiusReplyCache cache(30s, 10'000);
    for (int i = 0; i < 20'000; ++i) {
        cache.store(key("10.0.0." + std::to_string(i % 200), static_cast<unsigned short>(1000 + i / 200),
                        static_cast<std::uint8_t>(i)),
                    bytes(static_cast<std::uint8_t>(i)), T0);
    }
    EXPECT_EQ(cache.replies(), 10'000u);
    // A step of 97 shares no factor with the 200 hosts, so the samples move across hosts and ports
    // instead of hitting the same few.
    for (int i = 0; i < 20'000; i += 97) {
        const auto k = key("10.0.0." + std::to_string(i % 200), static_cast<unsigned short>(1000 + i / 200),
                           static_cast<std::uint8_t>(i));
        const auto [match, reply] = look(cache, k, T0);
        EXPECT_EQ(match, i < 10'000 ? Match::None : Match::Answered) << i;
        if (match == Match::Answered) {
            EXPECT_EQ(reply, bytes(static_cast<std::uint8_t>(i)));
        }
    }
}

using Kind = DropLogLimiter::Kind;
const DropLogLimiter::Clock::time_point L0{};

TEST(DropLogLimiter, ABurstFromOneAddressIsOneLineAndOneSummary) {
    DropLogLimiter limiter;
    EXPECT_TRUE(limiter.admit(Kind::InvalidPacket, "10.0.0.1", L0));
    // The repeats run from 1 ms to 500 ms, all inside the one-second window opened by the first
    // line, and each is counted instead of logged.
    for (int i = 1; i <= 500; ++i) EXPECT_FALSE(limiter.admit(Kind::InvalidPacket, "10.0.0.1", L0 + i * 1ms));
    EXPECT_EQ(limiter.next_summary_at(), L0 + 1s);
    EXPECT_TRUE(limiter.expire(L0 + 999ms).empty());

    const auto summaries = limiter.expire(L0 + 1s);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(DropLogLimiter::summary_text(summaries[0]),
              "Suppressed 500 similar log lines (invalid packet from 10.0.0.1) in the last second.");
    // With nothing left to report there is no next time, so a caller has no timer to set.
    EXPECT_FALSE(limiter.next_summary_at());
    // after the window the next drop is logged again
    EXPECT_TRUE(limiter.admit(Kind::InvalidPacket, "10.0.0.1", L0 + 1500ms));
}

// Each pair of kind and address has its own window, so a noisy client does not hide the first line
// of another one or of a different fault.
TEST(DropLogLimiter, OtherAddressesAndKindsAreLoggedOnTheirOwn) {
    DropLogLimiter limiter;
    EXPECT_TRUE(limiter.admit(Kind::InvalidPacket, "10.0.0.1", L0));
    EXPECT_TRUE(limiter.admit(Kind::InvalidPacket, "10.0.0.2", L0));
    EXPECT_TRUE(limiter.admit(Kind::NotAccessRequest, "10.0.0.1", L0));
    EXPECT_TRUE(limiter.admit(Kind::MissingMessageAuthenticator, "10.0.0.1", L0));
    EXPECT_TRUE(limiter.admit(Kind::InvalidMessageAuthenticator, "10.0.0.1", L0));
    EXPECT_TRUE(limiter.admit(Kind::NotWhitelisted, "10.0.0.1", L0));
    // a single drop leaves nothing to report
    EXPECT_TRUE(limiter.expire(L0 + 2s).empty());
}

// The window closes with expire(), not with the clock alone. The drop at 1200 ms comes after the
// second is over but before the summary, so it is counted with the one at 10 ms, which makes two.
TEST(DropLogLimiter, RepeatsAfterTheWindowBeforeItsSummaryJoinTheSummary) {
    DropLogLimiter limiter;
    limiter.admit(Kind::NotWhitelisted, "10.0.0.1", L0);
    limiter.admit(Kind::NotWhitelisted, "10.0.0.1", L0 + 10ms);
    // the summary timer has not run yet
    EXPECT_FALSE(limiter.admit(Kind::NotWhitelisted, "10.0.0.1", L0 + 1200ms));
    const auto summaries = limiter.expire(L0 + 1300ms);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].suppressed, 2u);
}

TEST(DropLogLimiter, AFloodFromManyAddressesIsBoundedToo) {
    DropLogLimiter limiter;
    int logged = 0;
    for (int i = 0; i < 10'000; ++i) {
        // Splitting i by 250 gives 10,000 different addresses, and at 50 microseconds apart they
        // all fall within half a second, so no window ends during the loop.
        const std::string source = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        logged += limiter.admit(Kind::InvalidPacket, source, L0 + i * 50us) ? 1 : 0;
    }
    // one line per tracked address, and one for all the others
    EXPECT_EQ(logged, static_cast<int>(DropLogLimiter::MAX_SOURCES) + 1);
    const auto summaries = limiter.expire(L0 + 2s);
    // Each tracked address had a single drop and so has nothing to report; only the shared entry
    // for the remaining addresses has suppressed lines.
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(DropLogLimiter::summary_text(summaries[0]),
              "Suppressed " + std::to_string(10'000 - DropLogLimiter::MAX_SOURCES - 1) +
                  " similar log lines (invalid packet from other addresses) in the last second.");
    // the addresses of the first second make room for new ones
    EXPECT_TRUE(limiter.admit(Kind::InvalidPacket, "10.9.9.9", L0 + 3s));
}

}  // namespace
}  // namespace korvel
