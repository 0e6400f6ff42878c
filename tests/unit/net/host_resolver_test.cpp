#include "net/host_resolver.hpp"

#include "support/run_until.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using error_code = boost::system::error_code;

/// A lookup whose answers the test gives by hand; it records what was asked.
struct ScriptedLookup {
    struct Asked {
        std::string host;
        std::string service;
        HostResolver::Handler handler;
    };
    std::vector<Asked> asked;

    HostResolver::Lookup lookup() {
        return [this](const std::string& host, const std::string& service, HostResolver::Handler handler) {
            asked.push_back({host, service, std::move(handler)});
        };
    }

    /// Answers the lookup `index` with 127.0.0.1, or with `ec`.
    void answer(std::size_t index, error_code ec = {}) {
        const auto& a = asked.at(index);
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                     static_cast<unsigned short>(std::stoi(a.service)));
        a.handler(ec, ec ? HostResolver::Results() : HostResolver::Results::create(endpoint, a.host, a.service));
    }
};

class HostResolverTest : public ::testing::Test {
protected:
    /// Starts a resolution; its outcome lands in the returned slot.
    std::shared_ptr<std::optional<error_code>> resolve(HostResolver& resolver, const std::string& host) {
        auto outcome = std::make_shared<std::optional<error_code>>();
        resolver.async_resolve(host, "443", [outcome](const error_code& ec, HostResolver::Results results) {
            *outcome = ec;
            if (!ec) EXPECT_EQ(results.begin()->endpoint().port(), 443);
        });
        return outcome;
    }

    void wait(std::chrono::milliseconds duration) {
        boost::asio::steady_timer timer(io, duration);
        bool done = false;
        timer.async_wait([&](const error_code&) { done = true; });
        test::run_until(io, [&] { return done; });
    }

    boost::asio::io_context io;
    ScriptedLookup script;
};

TEST_F(HostResolverTest, ConcurrentLookupsOfOneNameAreShared) {
    HostResolver resolver(io.get_executor(), script.lookup());
    const auto first = resolve(resolver, "api.example.test");
    const auto second = resolve(resolver, "api.example.test");
    const auto other = resolve(resolver, "other.example.test");
    ASSERT_EQ(script.asked.size(), 2u);
    EXPECT_EQ(resolver.lookups_started(), 2u);
    script.answer(0);
    EXPECT_EQ(*first, error_code());
    EXPECT_EQ(*second, error_code());
    EXPECT_FALSE(other->has_value());
}

TEST_F(HostResolverTest, AnswersAreKeptUntilTheyExpire) {
    HostResolver resolver(io.get_executor(), script.lookup(), 100ms);
    resolve(resolver, "api.example.test");
    script.answer(0);

    const auto cached = resolve(resolver, "api.example.test");
    // a kept answer still comes later, never inside the call
    EXPECT_FALSE(cached->has_value());
    test::run_until(io, [&] { return cached->has_value(); });
    EXPECT_EQ(*cached, error_code());
    EXPECT_EQ(script.asked.size(), 1u);

    wait(150ms);
    resolve(resolver, "api.example.test");
    EXPECT_EQ(script.asked.size(), 2u);
}

TEST_F(HostResolverTest, FailuresAreNotKept) {
    HostResolver resolver(io.get_executor(), script.lookup());
    const auto failed = resolve(resolver, "api.example.test");
    script.answer(0, boost::asio::error::host_not_found);
    EXPECT_EQ(*failed, boost::asio::error::host_not_found);
    resolve(resolver, "api.example.test");
    EXPECT_EQ(script.asked.size(), 2u);
}

TEST_F(HostResolverTest, AddressesAreNeverLookedUp) {
    HostResolver resolver(io.get_executor(), script.lookup());
    const auto v4 = resolve(resolver, "127.0.0.1");
    const auto v6 = resolve(resolver, "::1");
    test::run_until(io, [&] { return v4->has_value() && v6->has_value(); });
    EXPECT_EQ(*v4, error_code());
    EXPECT_EQ(*v6, error_code());
    EXPECT_TRUE(script.asked.empty());
}

TEST_F(HostResolverTest, SystemResolverFindsLocalhost) {
    HostResolver resolver(io.get_executor());
    const auto outcome = resolve(resolver, "localhost");
    test::run_until(io, [&] { return outcome->has_value(); });
    EXPECT_EQ(*outcome, error_code());
}

}  // namespace
}  // namespace korvel
