// The RADIUS first-factor source against a scripted upstream on loopback:
// the plain exchange and its refusals, request proxying and its relays and
// drops, and the hand-over to the second factor (MFA emulator).
#include "auth/authenticators/radius_authenticator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "auth/handlers/two_factor_auth_handler.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/primary_auth_exception.hpp"
#include "proto/radius/password.hpp"
#include "unit/auth/scripted_radius_upstream.hpp"
#include "support/second_factor_fixture.hpp"

namespace korvel::test {
namespace {

// The two secrets differ so that a check made under the wrong one fails. Plain requests are hidden
// and signed with SOURCE_SECRET from the settings. Forwarded ones stay under FRONT_SECRET, the
// secret of the client's own request.
constexpr const char* SOURCE_SECRET = "source-secret";
constexpr const char* FRONT_SECRET = "front-secret";

using Attributes = std::vector<std::pair<std::string, radius::AttributeValue>>;

/// A RADIUS replier over a real client request, as the front end makes it:
/// records the accept attributes and every relayed reply (encoded as the
/// front end would send it).
class ForwardingReplier : public RecordingReplier {
public:
    // The base class is initialised before packet_, so User-Name is read from the parameter while
    // it still holds the packet, and the packet is moved into the member afterwards. Handing it to
    // the base by move would leave packet_ without its contents.
    ForwardingReplier(radius::Packet packet, std::string password)
        : RecordingReplier(text_of(packet, "User-Name"), std::move(password)), packet_(std::move(packet)) {}

    const radius::Packet& request_packet() const override { return packet_; }
    const std::string& request_secret() const override { return secret_; }
    // Rewrites User-Password inside packet_ under the front secret, so a later request_packet()
    // returns the shortened password. The forwarding tests see the effect of this at the upstream.
    void replace_password(const std::string& password) override { packet_.set_password(password, secret_); }
    void set_accept_attribute(std::string name, std::vector<radius::AttributeValue> values) override {
        accept_attrs.emplace_back(std::move(name), std::move(values));
    }
    // Keeps the encoded bytes instead of the packet, because the Response Authenticator and the
    // Message-Authenticator can be checked only on the form that goes over the wire.
    void send_response(radius::Packet reply) override { relayed.push_back(reply.encode(secret_)); }

    // Entries stay in call order, with one entry per attribute name and that name's values
    // together, so a test can check both the order of names and the number of values.
    std::vector<std::pair<std::string, std::vector<radius::AttributeValue>>> accept_attrs;
    std::vector<radius::Bytes> relayed;

private:
    // Static because it runs while the base is being initialised, before this class's own members
    // exist. A missing attribute gives an empty string, while a value that is not text makes
    // std::get throw.
    static std::string text_of(const radius::Packet& packet, const char* name) {
        const auto value = packet.get_first(name);
        return value ? std::get<std::string>(*value) : std::string();
    }

    radius::Packet packet_;
    std::string secret_ = FRONT_SECRET;
};

class RadiusAuthenticatorTest : public SecondFactorTest {
protected:
    // Short timings keep failing cases quick. The retries value counts sends in total, first one
    // included, as the silent upstream test shows with 3, so 2 here allows one resend. Tests that
    // hold an answer back must raise the timeout, or resends will disturb their request counts.
    RadiusClientSettings settings(std::uint16_t port) const {
        RadiusClientSettings settings;
        settings.host = "127.0.0.1";
        settings.port = port;
        settings.secret = SOURCE_SECRET;
        settings.timeout = 200ms;
        settings.retries = 2;
        return settings;
    }

    std::shared_ptr<RadiusAuthenticator> make_source(RadiusClientSettings settings, bool proxy_requests = false) {
        return std::make_shared<RadiusAuthenticator>(shipped_dictionary(), std::move(settings),
                                                     proxy_requests, korvel, logger);
    }

    // A null error alone does not mean success, since it is also the starting state; read it
    // together with done. The email is filled in by the plain check and stays empty for logins
    // begun with start_2fa.
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
        std::string email;
    };

    /// Runs the plain check of `source` to its end.
    Outcome check(RadiusAuthenticator& source, const std::string& username, const std::string& password) {
        // The callback holds its own shared_ptr, so a completion that arrives after the wait below
        // has given up still writes to live memory and not to a dead stack frame.
        auto outcome = std::make_shared<Outcome>();
        on_loop([&] {
            source.authenticate(username, password, [outcome](std::exception_ptr error, std::string email) {
                *outcome = {true, std::move(error), std::move(email)};
            });
        });
        // This has to be EXPECT_TRUE, because the ASSERT macros need a function returning void.
        // After a timeout the caller therefore gets an Outcome with done still false and no error
        // set.
        EXPECT_TRUE(run_until([&] { return outcome->done; })) << logger->dump();
        return *outcome;
    }

    /// A client's Access-Request as the front end decodes it.
    static radius::Packet client_request(const std::string& username, const std::optional<std::string>& password,
                                         const Attributes& extra = {}) {
        // The request is encoded and decoded again so that tests work on a packet in its received
        // form, with the password hidden and the signature filled in. Passing no password leaves
        // User-Password out, which the CHAP case relies on.
        radius::Packet request(radius::ACCESS_REQUEST, 77, radius::random_authenticator(),
                               shipped_dictionary());
        request.add_message_authenticator();
        request.add("User-Name", username);
        if (password) request.set_password(*password, FRONT_SECRET);
        for (const auto& [name, value] : extra) request.add(name, value);
        return radius::Packet::decode(request.encode(FRONT_SECRET), shipped_dictionary());
    }

    /// Starts a login through `source`; the completion is recorded in `outcome`.
    std::shared_ptr<Outcome> start_2fa(RadiusAuthenticator& source, const RadiusReplierPtr& replier,
                                       const AppendMode& append_mode) {
        // Returns without waiting for completion. The caller has to run the loop and choose its
        // own end condition, since a login may end in an accept, a relayed reply or a dropped one.
        auto outcome = std::make_shared<Outcome>();
        on_loop([&] {
            source.authenticate_with_2fa(replier, append_mode, nullptr, [outcome](std::exception_ptr error) {
                outcome->done = true;
                outcome->error = std::move(error);
            });
        });
        return outcome;
    }

    // An exception_ptr can be examined only by rethrowing it, hence the try block. Null maps to
    // the empty string, which the row tables use to mean success. An exception not derived from
    // std::exception would pass through to the caller.
    static std::string error_kind_name(const std::exception_ptr& error) {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return korvel::error_kind(e);
        }
        return "";
    }

    // The member has the same name as the namespace. Calls such as korvel::error_kind still
    // compile inside the fixture, because name lookup before a double colon ignores variables.
    std::shared_ptr<KorvelAuthenticator> korvel = make_authenticator();
    // Runs on the base fixture's loop. Being a derived member, it is built after that loop and
    // destroyed before it. Its secret must match the one protecting the request, so the proxying
    // tests replace it before their first exchange.
    ScriptedRadiusUpstream upstream{loop.context(), SOURCE_SECRET};
};

TEST_F(RadiusAuthenticatorTest, PlainExchangeReducesTheReplyToAnAddressOrARefusal) {
    // MISSING asks the upstream to leave the attribute out, while BAD builds a signed reply first
    // and then spoils it.
    enum class Mac { GOOD, MISSING, BAD };
    struct Row {
        std::string name;
        std::string username;
        std::uint8_t code;
        Attributes attributes;
        Mac mac;
        bool force;
        bool username_as_email;
        std::string error;  ///< kind, or empty for success
        std::string email;
        std::pair<LogLevel, std::string> line;
    };
    const std::string incorrect = " tried to log in with incorrect credentials.";
    const std::vector<Row> rows = {
        {"accept", "ann", radius::ACCESS_ACCEPT, {{"Korvel-Email", "ann@corp.example"}}, Mac::GOOD, true, false, "",
         "ann@corp.example", {LogLevel::INFO, "User ann successfully completed primary authentication."}},
        {"first of several values", "bea", radius::ACCESS_ACCEPT,
         {{"Korvel-Email", "one@corp.example"}, {"Korvel-Email", "two@corp.example"}}, Mac::GOOD, true, false, "",
         "one@corp.example", {LogLevel::INFO, "User bea started authentication."}},
        {"no address", "cid", radius::ACCESS_ACCEPT, {}, Mac::GOOD, true, false, "", "",
         {LogLevel::INFO, "User cid successfully completed primary authentication."}},
        {"user name as address", "dee@corp.example", radius::ACCESS_ACCEPT, {{"Korvel-Email", "x@corp.example"}},
         Mac::GOOD, true, true, "", "dee@corp.example", {LogLevel::INFO, "User dee@corp.example started authentication."}},
        {"user name no address", "eve", radius::ACCESS_ACCEPT, {{"Korvel-Email", "eve@corp.example"}}, Mac::GOOD,
         true, true, "", "eve@corp.example", {LogLevel::INFO, "Cannot use username: eve as an email address."}},
        {"reject", "fay", radius::ACCESS_REJECT, {}, Mac::GOOD, true, false, "InvalidCredentialsException", "",
         {LogLevel::INFO, "User fay" + incorrect}},
        {"challenge counts as refusal", "gus", radius::ACCESS_CHALLENGE, {{"State", "abc"}}, Mac::GOOD, true, false,
         "InvalidCredentialsException", "", {LogLevel::INFO, "User gus" + incorrect}},
        {"no Message-Authenticator, forced", "hal", radius::ACCESS_ACCEPT, {}, Mac::MISSING, true, false,
         "NoMessageAuthenticatorException", "",
         {LogLevel::WARNING,
          "Received no Message-Authenticator in the response from the RADIUS server. Rejecting access as "
          "`force_message_authenticator` is set to true."}},
        {"no Message-Authenticator, not forced", "ida", radius::ACCESS_ACCEPT, {{"Korvel-Email", "ida@corp.example"}},
         Mac::MISSING, false, false, "", "ida@corp.example",
         {LogLevel::DEBUG,
          "Received no Message-Authenticator in the response from the RADIUS server. Continuing as "
          "force_message_authenticator is set to false."}},
        {"address not UTF-8", "joy", radius::ACCESS_ACCEPT, {{"Korvel-Email", radius::Bytes{'j', 0xff, '@', 'x'}}},
         Mac::GOOD, true, false, "UnexpectedStateException", "",
         {LogLevel::INFO, "User joy successfully completed primary authentication."}},
        {"bad Message-Authenticator", "jon", radius::ACCESS_ACCEPT, {}, Mac::BAD, false, false,
         "InvalidMessageAuthenticatorException", "",
         {LogLevel::WARNING,
          "Received invalid Message-Authenticator in the response from the RADIUS server. Rejecting access."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a line logged for an earlier row could satisfy the expectation of a later
        // one.
        logger->clear();
        upstream.respond([&](const radius::Packet& request) {
            auto datagram = upstream.reply(request, row.code, row.attributes, row.mac != Mac::MISSING);
            // The row expects the signature error and not a connection failure, so the spoiled
            // datagram must still carry a matching Response Authenticator. A reply with a wrong
            // one is ignored, and the exchange would run into its timeout instead.
            if (row.mac == Mac::BAD) datagram = upstream.with_bad_message_authenticator(datagram, request);
            return std::vector<radius::Bytes>{datagram};
        });
        auto config = settings(upstream.port());
        config.force_message_authenticator = row.force;
        config.use_username_as_email = row.username_as_email;
        auto source = make_source(config);
        const Outcome outcome = check(*source, row.username, "pa55word");
        EXPECT_EQ(error_kind_name(outcome.error), row.error);
        EXPECT_EQ(outcome.email, row.email);
        EXPECT_TRUE(has(row.line.first, row.line.second)) << logger->dump();
        EXPECT_TRUE(logger->has_containing(LogLevel::DEBUG, "Sending authentication request."));
    }
}

TEST_F(RadiusAuthenticatorTest, PlainRequestCarriesUserPasswordNasAddressAndItsOwnMessageAuthenticator) {
    // A reject is enough, as this test looks at the request and ignores the result of check. Some
    // answer is needed, though: silence would cause a resend and break the count of one request.
    upstream.respond([&](const radius::Packet& request) {
        return std::vector<radius::Bytes>{upstream.reply(request, radius::ACCESS_REJECT)};
    });
    for (const auto& nas_ip : {std::optional<std::string>(), std::optional<std::string>("10.1.2.3")}) {
        SCOPED_TRACE(nas_ip.value_or("no NAS address"));
        upstream.requests.clear();
        auto config = settings(upstream.port());
        config.nas_ip = nas_ip;
        auto source = make_source(config);
        check(*source, "kim", "s3cret ünïcode");
        ASSERT_EQ(upstream.requests.size(), 1u);
        const radius::Packet& request = upstream.requests.front();
        EXPECT_EQ(request.code(), radius::ACCESS_REQUEST);
        EXPECT_EQ(std::get<std::string>(*request.get_first("User-Name")), "kim");
        // In UTF-8 this password is 6 + 1 + 9 = 16 bytes, exactly one block of User-Password
        // hiding, so it covers multi-byte characters as well as a block with no padding.
        EXPECT_EQ(request.password(SOURCE_SECRET), "s3cret ünïcode");
        EXPECT_EQ(request.check_message_authenticator(SOURCE_SECRET), radius::MessageAuthenticatorCheck::Valid);
        const auto nas = request.get("NAS-IP-Address");
        ASSERT_EQ(nas.size(), nas_ip ? 1u : 0u);
        if (nas_ip) {
            EXPECT_EQ(std::get<std::string>(nas.front()), *nas_ip);
        }
        EXPECT_FALSE(logger->has_containing(LogLevel::DEBUG, "s3cret")) << "a password reached the log";
    }
}

// No script is installed, so the upstream stays silent and three sends 100 ms apart end in
// failure. Comparing raw bytes proves that a resend reuses the identifier and the Request
// Authenticator, by which a server can recognise a duplicate instead of handling a new login.
TEST_F(RadiusAuthenticatorTest, SilentUpstreamGetsTheSameBytesRetriesTimesThenConnectionFailure) {
    auto config = settings(upstream.port());
    config.retries = 3;
    config.timeout = 100ms;
    auto source = make_source(config);
    const Outcome outcome = check(*source, "lee", "pw");
    EXPECT_EQ(error_kind_name(outcome.error), "ConnectionFailure");
    EXPECT_EQ(korvel::error_message(outcome.error), "Radius: Connection failed due to exceeded timeout.");
    ASSERT_EQ(upstream.raw_requests.size(), 3u);
    EXPECT_EQ(upstream.raw_requests[1], upstream.raw_requests[0]);
    EXPECT_EQ(upstream.raw_requests[2], upstream.raw_requests[0]);
}

TEST_F(RadiusAuthenticatorTest, DatagramsThatAreNotTheReplyAreIgnored) {
    // answers in order: wrong identifier, wrong Response Authenticator, garbage, the reply
    upstream.respond([&](const radius::Packet& request) {
        // The decoys are rejects while the real reply is an accept, so taking either of them for
        // the answer would show up as an error and an empty address.
        auto wrong_id = upstream.reply(request, radius::ACCESS_REJECT);
        // Octet 1 of a RADIUS header is the identifier. Flipping its lowest bit gives a
        // neighbouring value that no pending request is using.
        wrong_id[1] ^= 0x01;
        auto wrong_authenticator = upstream.reply(request, radius::ACCESS_REJECT);
        // Octets 4 to 19 hold the Response Authenticator, so index 5 alters its second octet and
        // leaves code, identifier and length intact.
        wrong_authenticator[5] ^= 0x01;
        return std::vector<radius::Bytes>{wrong_id, wrong_authenticator, radius::Bytes{1, 2, 3},
                                          upstream.reply(request, radius::ACCESS_ACCEPT,
                                                         {{"Korvel-Email", "mo@corp.example"}})};
    });
    auto source = make_source(settings(upstream.port()));
    const Outcome outcome = check(*source, "mo", "pw");
    EXPECT_EQ(error_kind_name(outcome.error), "");
    EXPECT_EQ(outcome.email, "mo@corp.example");
    // A single request shows that the stray datagrams neither ended the exchange nor set off a
    // resend.
    EXPECT_EQ(upstream.requests.size(), 1u);
}

TEST_F(RadiusAuthenticatorTest, ASilentSourceDoesNotHoldUpLoginsOfAnotherSource) {
    ScriptedRadiusUpstream silent(loop.context(), SOURCE_SECRET);
    upstream.respond([&](const radius::Packet& request) {
        return std::vector<radius::Bytes>{upstream.reply(request, radius::ACCESS_ACCEPT)};
    });
    // One send with a two second wait gives the other source ample time to finish its 50 logins
    // before this one fails.
    auto slow_config = settings(silent.port());
    slow_config.timeout = 2s;
    slow_config.retries = 1;
    auto slow = make_source(slow_config);
    auto quick = make_source(settings(upstream.port()));

    auto slow_outcome = std::make_shared<Outcome>();
    int quick_done = 0;
    // The silent login is started first and in the same loop callback, so if waiting for it
    // blocked the loop, none of the quick logins could complete ahead of it.
    on_loop([&] {
        slow->authenticate("stuck", "pw", [slow_outcome](std::exception_ptr error, std::string) {
            *slow_outcome = {true, std::move(error), {}};
        });
        for (int i = 0; i < 50; ++i) {
            quick->authenticate("quick" + std::to_string(i), "pw", [&](std::exception_ptr error, std::string) {
                if (!error) ++quick_done;
            });
        }
    });
    // Waiting for either event lets the test go on as soon as the order is decided, and the two
    // checks below then tell which side finished first.
    ASSERT_TRUE(run_until([&] { return quick_done == 50 || slow_outcome->done; }));
    EXPECT_EQ(quick_done, 50);
    EXPECT_FALSE(slow_outcome->done) << "the silent source ended before the others";
    ASSERT_TRUE(run_until([&] { return slow_outcome->done; }));
    EXPECT_EQ(error_kind_name(slow_outcome->error), "ConnectionFailure");
}

// A RADIUS identifier is one octet, so a socket can tell at most 256 pending requests apart. With
// 300 logins, 256 fit on the first socket and 44 spill over, which gives the expected count of
// two.
TEST_F(RadiusAuthenticatorTest, MoreThan256OutstandingExchangesUseAnotherSocketWithUniqueIdentifiers) {
    constexpr int LOGINS = 300;
    auto config = settings(upstream.port());
    // The upstream withholds its answers until the last request has arrived. With the default 200
    // ms, resends would add to the request list and the wait for exactly 300 entries could miss
    // its mark.
    config.timeout = 10s;
    auto source = make_source(config);
    // nothing is answered until every request is in
    int done = 0;
    on_loop([&] {
        for (int i = 0; i < LOGINS; ++i) {
            source->authenticate("many" + std::to_string(i), "pw", [&](std::exception_ptr error, std::string) {
                if (!error) ++done;
            });
        }
    });
    ASSERT_TRUE(run_until([&] { return upstream.requests.size() == LOGINS; })) << upstream.requests.size();
    EXPECT_EQ(source->radius_client->socket_count(), 2u);
    // The key is the sender's port with the identifier, because the same identifier may appear on
    // different sockets. The map has 300 keys only if no pair occurs twice; a single reuse would
    // leave 299.
    std::map<std::pair<std::uint16_t, int>, int> used;
    for (std::size_t i = 0; i < upstream.requests.size(); ++i) {
        ++used[{upstream.senders[i].port(), upstream.requests[i].identifier()}];
    }
    EXPECT_EQ(used.size(), static_cast<std::size_t>(LOGINS)) << "an identifier was used twice on one socket";
    for (std::size_t i = 0; i < upstream.requests.size(); ++i) {
        upstream.answer(i, upstream.reply(upstream.requests[i], radius::ACCESS_ACCEPT));
    }
    EXPECT_TRUE(run_until([&] { return done == LOGINS; })) << done;
    // Answered exchanges must give their identifiers back, or a long-running source would keep
    // opening sockets.
    EXPECT_EQ(source->radius_client->outstanding(), 0u);
}

TEST_F(RadiusAuthenticatorTest, AcceptedPlainLoginHandsTheAddressToTheSecondFactor) {
    upstream.respond([&](const radius::Packet& request) {
        return std::vector<radius::Bytes>{
            upstream.reply(request, radius::ACCESS_ACCEPT, {{"Korvel-Email", "nia@corp.example"}})};
    });
    auto source = make_source(settings(upstream.port()));
    // With append mode on, the text is split at the comma: "pw" goes to the upstream as the first
    // factor and "push" is left for the second.
    auto replier = RecordingReplier::make("nia", "pw,push");
    const auto outcome = start_2fa(*source, replier, AppendMode("pw,push", ",", true));
    ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
    EXPECT_TRUE(outcome->done);
    EXPECT_TRUE(replier->accepted_once());
    // the upstream got the password without the appended method
    EXPECT_EQ(upstream.requests.at(0).password(SOURCE_SECRET), "pw");
    const auto inits = emulator().requests("/api/transaction/init");
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits.back()["body"]["userEmail"], "nia@corp.example") << inits.dump();
}

// --- request proxying ---------------------------------------------------------

TEST_F(RadiusAuthenticatorTest, ForwardedRequestKeepsTheClientsPacketButForNamedFields) {
    // A forwarded packet stays under the client's secret even though the source's settings still
    // hold SOURCE_SECRET, so the scripted upstream has to switch to read the request and sign its
    // reply.
    upstream.secret = FRONT_SECRET;
    upstream.respond([&](const radius::Packet& request) {
        return std::vector<radius::Bytes>{upstream.reply(request, radius::ACCESS_REJECT)};
    });
    struct Row {
        std::string name;
        bool append_mode;
        bool chap;
        std::optional<std::string> nas_ip;
        std::string upstream_password;  ///< for PAP
    };
    // The same input "pw,123456" reaches the upstream whole without append mode and as "pw" with
    // it. The CHAP row switches append mode on as well, to show that a password which cannot be
    // read is passed on unchanged.
    const std::vector<Row> rows = {
        {"PAP as is", false, false, std::nullopt, "pw,123456"},
        {"PAP with the code cut", true, false, std::nullopt, "pw"},
        {"NAS address replaced", false, false, "192.0.2.7", "pw,123456"},
        {"CHAP untouched", true, true, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logger->clear();
        upstream.requests.clear();
        upstream.raw_requests.clear();
        // Two addresses tell replacing from adding: without nas_ip both must survive, and with it
        // the single configured value must stand in place of both.
        Attributes extra = {{"NAS-IP-Address", "10.0.0.1"}, {"NAS-IP-Address", "10.0.0.2"},
                            {"Proxy-State", radius::Bytes{'p', '1'}}};
        // CHAP-Password is 17 octets long, one for the CHAP identifier and 16 for the response.
        // The filler need not be a valid response, as nothing here verifies it.
        if (row.chap) extra.push_back({"CHAP-Password", radius::Bytes(17, 0x42)});
        const auto packet = client_request("oli", row.chap ? std::nullopt : std::optional<std::string>("pw,123456"),
                                           extra);
        auto replier = std::make_shared<ForwardingReplier>(packet, row.chap ? "" : "pw,123456");
        auto config = settings(upstream.port());
        config.nas_ip = row.nas_ip;
        auto source = make_source(config, true);
        start_2fa(*source, replier, AppendMode(row.chap ? "" : "pw,123456", ",", row.append_mode));
        ASSERT_TRUE(run_until([&] { return !replier->relayed.empty(); })) << logger->dump();

        ASSERT_EQ(upstream.requests.size(), 1u);
        const radius::Packet& forwarded = upstream.requests.front();
        EXPECT_EQ(forwarded.identifier(), packet.identifier());
        // The hidden User-Password is computed from the Request Authenticator, and CHAP may use it
        // as the challenge, so a new value would make the client's credentials unreadable or
        // unverifiable upstream.
        EXPECT_EQ(forwarded.authenticator(), packet.authenticator());
        EXPECT_EQ(forwarded.check_message_authenticator(FRONT_SECRET), radius::MessageAuthenticatorCheck::Valid);
        const auto nas = forwarded.get("NAS-IP-Address");
        if (row.nas_ip) {
            ASSERT_EQ(nas.size(), 1u);
            EXPECT_EQ(std::get<std::string>(nas.front()), *row.nas_ip);
        } else {
            EXPECT_EQ(nas.size(), 2u);
        }
        EXPECT_EQ(forwarded.get_raw("Proxy-State").size(), 1u);
        if (row.chap) {
            EXPECT_EQ(forwarded.get("CHAP-Password"), packet.get("CHAP-Password"));
            EXPECT_FALSE(forwarded.has("User-Password"));
            EXPECT_TRUE(has(LogLevel::DEBUG,
                            "Korvel Authentication Proxy received non-PAP request. Unable to use AppendMode."));
        } else {
            EXPECT_EQ(forwarded.password(FRONT_SECRET), row.upstream_password);
        }
        EXPECT_TRUE(logger->has_containing(LogLevel::DEBUG,
                                           "PROXY_REQUESTS set to true. Proxying the request from user: oli"));
    }
}

TEST_F(RadiusAuthenticatorTest, UpstreamAnswersOtherThanAcceptAreRelayedOrDropped) {
    upstream.secret = FRONT_SECRET;
    enum class Mac { GOOD, MISSING, BAD };
    struct Row {
        std::string name;
        std::uint8_t code;
        Mac mac;
        bool force;
        bool relayed;
        std::pair<LogLevel, std::string> line;
    };
    const std::string missing = "Received no Message-Authenticator in the response from the RADIUS server. ";
    // The reject with a bad signature is dropped even though force is off: that setting governs a
    // missing signature, not a wrong one. In the missing but not forced case the client still gets
    // a signed reply, because the relay adds the attribute itself.
    const std::vector<Row> rows = {
        {"reject relayed", radius::ACCESS_REJECT, Mac::GOOD, true, true,
         {LogLevel::INFO, "User pat tried to login with incorrect credentials."}},
        {"challenge relayed", radius::ACCESS_CHALLENGE, Mac::GOOD, true, true,
         {LogLevel::DEBUG, "PROXY_REQUESTS set to true. Proxying the request from user: pat"}},
        {"missing, forced: dropped", radius::ACCESS_CHALLENGE, Mac::MISSING, true, false,
         {LogLevel::DEBUG, missing + "Dropping the packet, as force_message_authenticator is set to true."}},
        {"missing, not forced: relayed with one", radius::ACCESS_CHALLENGE, Mac::MISSING, false, true,
         {LogLevel::DEBUG, missing + "Continuing as force_message_authenticator is set to false."}},
        {"bad: dropped", radius::ACCESS_REJECT, Mac::BAD, false, false,
         {LogLevel::DEBUG,
          "Received Invalid Message-Authenticator in the response from the RADIUS server. Dropping the packet"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logger->clear();
        upstream.respond([&](const radius::Packet& request) {
            auto datagram = upstream.reply(request, row.code,
                                           {{"State", radius::Bytes{'s', '1'}},
                                            {"Reply-Message", "Enter the code from your token"},
                                            {"Proxy-State", radius::Bytes{'p', '1'}}},
                                           row.mac != Mac::MISSING);
            if (row.mac == Mac::BAD) datagram = upstream.with_bad_message_authenticator(datagram, request);
            return std::vector<radius::Bytes>{datagram};
        });
        const auto packet = client_request("pat", "pw", {{"Proxy-State", radius::Bytes{'p', '1'}}});
        auto replier = std::make_shared<ForwardingReplier>(packet, "pw");
        auto config = settings(upstream.port());
        config.force_message_authenticator = row.force;
        auto source = make_source(config, true);
        const auto outcome = start_2fa(*source, replier, AppendMode("pw", ",", false));
        // Waits for completion and not for a relayed packet, since the dropped rows produce none.
        // Completion carries no error in both cases, so a drop is visible only in the log and in
        // the empty relay list.
        ASSERT_TRUE(run_until([&] { return outcome->done; })) << logger->dump();
        EXPECT_EQ(outcome->error, nullptr);
        EXPECT_TRUE(logger->has_containing(row.line.first, row.line.second)) << logger->dump();
        // The source has already dealt with the client, so the replier must not give an answer of
        // its own, nor may the second factor start.
        EXPECT_FALSE(replier->answered());
        EXPECT_TRUE(emulator().requests("/api/transaction/init").empty());
        ASSERT_EQ(replier->relayed.size(), row.relayed ? 1u : 0u);
        if (!row.relayed) continue;
        // what the client receives: the upstream's answer, signed for the client's request
        const auto relayed = radius::Packet::decode(replier->relayed.front(), shipped_dictionary());
        EXPECT_EQ(relayed.code(), row.code);
        EXPECT_EQ(relayed.identifier(), packet.identifier());
        // Signatures in a reply cover the authenticator of the request being answered, so
        // verification uses the client's packet. This is the same check the client makes before it
        // takes the reply.
        EXPECT_TRUE(radius::verify_response_authenticator(replier->relayed.front(), packet.authenticator(),
                                                          FRONT_SECRET));
        EXPECT_EQ(radius::check_message_authenticator(replier->relayed.front(), FRONT_SECRET,
                                                      &packet.authenticator()),
                  radius::MessageAuthenticatorCheck::Valid);
        ASSERT_GT(relayed.attribute_count(), 0u);
        EXPECT_EQ(relayed.attribute(0).type, radius::MESSAGE_AUTHENTICATOR) << "the signature comes first";
        // The client has to return State with its next request for a challenge to continue, so it
        // must survive the relay. A count of one for Proxy-State rules out both losing it and
        // adding it twice.
        EXPECT_EQ(relayed.get_raw("State").size(), 1u);
        EXPECT_EQ(relayed.get_raw("Proxy-State").size(), 1u);
    }
}

TEST_F(RadiusAuthenticatorTest, UpstreamAcceptAttributesGoToTheFinalAcceptWithoutProxyState) {
    upstream.secret = FRONT_SECRET;
    upstream.respond([&](const radius::Packet& request) {
        return std::vector<radius::Bytes>{upstream.reply(request, radius::ACCESS_ACCEPT,
                                                         {{"Class", radius::Bytes{'g', 'o', 'l', 'd'}},
                                                          {"Korvel-Email", "quin@corp.example"},
                                                          {"Reply-Message", "one"},
                                                          {"Reply-Message", "two"},
                                                          {"Proxy-State", radius::Bytes{'p', '1'}}})};
    });
    const auto packet = client_request("quin@corp.example", "pw", {{"Proxy-State", radius::Bytes{'p', '1'}}});
    auto replier = std::make_shared<ForwardingReplier>(packet, "pw");
    auto config = settings(upstream.port());
    config.use_username_as_email = true;  // plays no part when requests are forwarded
    auto source = make_source(config, true);
    start_2fa(*source, replier, AppendMode("pw", ",", false));
    ASSERT_TRUE(run_until([&] { return replier->answered(); })) << logger->dump();
    EXPECT_TRUE(replier->accepted_once());
    EXPECT_TRUE(has(LogLevel::INFO, "User quin@corp.example successfully completed primary authentication."));
    std::vector<std::string> names;
    for (const auto& [name, values] : replier->accept_attrs) names.push_back(name);
    // The upstream's copy of Proxy-State must not be among the collected attributes. The two
    // Reply-Message values share one entry, which is why five attributes come down to three names.
    EXPECT_EQ(names, (std::vector<std::string>{"Class", "Korvel-Email", "Reply-Message"}));
    EXPECT_EQ(replier->accept_attrs[2].second.size(), 2u);
    const auto inits = emulator().requests("/api/transaction/init");
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits.back()["body"]["userEmail"], "quin@corp.example");
}

// --- the user's gate ----------------------------------------------------------

TEST_F(RadiusAuthenticatorTest, RetransmissionDuringTheUpstreamExchangeStartsNoSecondExchange) {
    // the upstream answers only when the test says so
    auto config = settings(upstream.port());
    // Long enough that the first exchange stays pending without a resend of its own, so a second
    // request at the upstream could come only from the repeated login.
    config.timeout = 5s;
    auto source = make_source(config);
    auto handler = std::make_shared<TwoFactorAuthHandler>(
        logger, AbstractAuthHandler::PrimaryAuthenticators{{"upstream", source}}, korvel, false, ",");
    auto first = RecordingReplier::make("ray", "pw");
    auto again = RecordingReplier::make("ray", "pw");
    on_loop([&] { handler->authenticate(first); });
    ASSERT_TRUE(run_until([&] { return upstream.requests.size() == 1; }));
    on_loop([&] { handler->authenticate(again); });
    // Gives the repeated login time to reach the upstream if the gate let it through; answering at
    // once could hide a second exchange.
    run_for(100ms);
    upstream.answer(0, upstream.reply(upstream.requests[0], radius::ACCESS_ACCEPT,
                                      {{"Korvel-Email", "ray@corp.example"}}));
    ASSERT_TRUE(run_until([&] { return first->answered(); })) << logger->dump();
    // Keeps the loop running after the first login has finished, so that a late answer to the
    // repeated one would be caught. That attempt is expected to end without a reply, leaving only
    // a log line.
    run_for(200ms);
    EXPECT_TRUE(first->accepted_once());
    EXPECT_FALSE(again->answered());
    EXPECT_EQ(upstream.requests.size(), 1u);
    EXPECT_TRUE(logger->has_containing(LogLevel::INFO, "User ray is currently undergoing authentication."));
}

}  // namespace
}  // namespace korvel::test
