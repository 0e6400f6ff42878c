// Drives one LDAP proxy connection with arbitrary client octets: the proxy's
// own listener and per-connection wiring on a fresh io_context, a scripted
// directory as the upstream, a second factor that accepts, rejects or holds.
// The first two input octets choose the settings, the directory's and the
// second factor's behaviour and where the client's octets are split in two
// writes; the rest is what the client sends. The loop runs until it is idle
// after each step (first part, second part, late second-factor answers, the
// client's close). Whatever the proxy writes back must be whole, decodable
// LDAP messages; nothing may escape the loop.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "auth/handlers/abstract_auth_handler.hpp"
#include "config/model/ldap_auth_source_config.hpp"
#include "config/model/ldap_proxy_server_config.hpp"
#include "ldap_proxy/ldap_service.hpp"
#include "logging/abstract_logger.hpp"
#include "net/ldap_listener.hpp"
#include "proto/ldap/ldap_frame_reader.hpp"
#include "proto/ldap/ldap_message.hpp"
#include "support/scripted_ldap_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace korvel;
using namespace std::chrono_literals;

/// Takes every line, at every level, so that the text of each is built;
/// writes them to stderr when KORVEL_FUZZ_TRACE is set (to follow one input).
class FuzzLogger : public AbstractLogger {
public:
    void log(LogLevel, std::string_view message) override {
        if (trace_) std::fprintf(stderr, "proxy: %.*s\n", static_cast<int>(message.size()), message.data());
    }
    void log_with_trace(LogLevel level, std::string_view message, const std::exception_ptr&) override {
        log(level, message);
    }
    bool is_enabled_for(LogLevel) const override { return true; }

private:
    const bool trace_ = std::getenv("KORVEL_FUZZ_TRACE") != nullptr;
};

enum class Decision { ACCEPT, REJECT, HOLD };

/// The second factor: answers at once or keeps the replier for later.
class FuzzAuthHandler : public AbstractAuthHandler {
public:
    FuzzAuthHandler(LoggerPtr logger, Decision decision)
        : AbstractAuthHandler(std::move(logger)), decision_(decision) {}

    void authenticate(const ReplierPtr& replier) override {
        if (decision_ == Decision::ACCEPT) {
            replier->send_accept_response();
        } else if (decision_ == Decision::REJECT) {
            replier->send_reject_response();
        } else {
            held_.push_back(replier);
        }
    }

    /// Answers every held bind, alternately accepting and rejecting.
    void answer_held() {
        bool accept = true;
        for (const auto& replier : held_) {
            if (accept) {
                replier->send_accept_response();
            } else {
                replier->send_reject_response();
            }
            accept = !accept;
        }
        held_.clear();
    }

private:
    Decision decision_;
    std::vector<ReplierPtr> held_;
};

/// The listener service with its per-connection factory in reach: the
/// proxy's own wiring, on a listener of our own on a port the system picks.
class FuzzLdapService : public LDAPService {
public:
    using LDAPService::LDAPService;
    LdapListener::Accepted factory() { return build_server_factory(); }
};

/// How the scripted directory answers.
struct Directory {
    std::int32_t bind_code = 0;
    std::size_t entries = 1;
    /// Answer requests from this index on under a message ID never used.
    std::size_t stray_from = SIZE_MAX;
    /// Close the connection at this request.
    std::size_t close_at = SIZE_MAX;

    test::ScriptedReply answer(const ldap::LdapMessage& request, std::size_t index) const {
        test::ScriptedReply reply;
        if (index == close_at) {
            reply.close_after = true;
            return reply;
        }
        const std::int32_t id = index >= stray_from ? request.message_id + 1000 : request.message_id;
        const ldap::LdapResult success{0, "", "", std::nullopt};
        std::vector<ldap::LdapMessage> messages;
        if (request.is<ldap::BindRequest>()) {
            const bool anonymous = request.as<ldap::BindRequest>().name.empty();
            messages.push_back({id,
                                ldap::BindResponse{{anonymous ? 0 : bind_code, "", "diagnostic", std::nullopt},
                                                   std::nullopt},
                                {}});
        } else if (request.is<ldap::SearchRequest>()) {
            for (std::size_t i = 0; i < entries; ++i) {
                messages.push_back(
                    {id, ldap::SearchResultEntry{"uid=u" + std::to_string(i) + ",dc=test", {{"uid", {"user"}}}}, {}});
            }
            messages.push_back({id, ldap::SearchResultDone{success}, {{"1.2.840.113556.1.4.319", false, "c"}}});
        } else if (auto response = ldap::result_response_for(request.op, success)) {
            // StartTLS included: answered, never upgraded (the directory has no TLS)
            messages.push_back({id, std::move(*response), {}});
        }
        // one piece: every answer in one write
        ldap::Bytes piece;
        for (const auto& message : messages) {
            const ldap::Bytes octets = ldap::encode(message);
            piece.insert(piece.end(), octets.begin(), octets.end());
        }
        if (!piece.empty()) reply.pieces.push_back(std::move(piece));
        return reply;
    }
};

/// Reads what the proxy sends; every frame must decode.
struct ClientReader {
    explicit ClientReader(tcp::socket& socket) : socket(socket) {}

    void read(const std::shared_ptr<ClientReader>& self) {
        socket.async_read_some(asio::buffer(buffer), [self](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                self->ended = true;
                return;
            }
            try {
                self->frames.feed({self->buffer.data(), n});
                while (auto frame = self->frames.next()) (void)ldap::decode(*frame);
            } catch (const ldap::BerError& e) {
                std::fprintf(stderr, "the proxy wrote something that is not LDAP: %s\n", e.what());
                std::abort();
            }
            self->read(self);
        });
    }

    tcp::socket& socket;
    ldap::LdapFrameReader frames;
    std::array<std::uint8_t, 4096> buffer{};
    bool ended = false;
};

/// Runs the loop until it has nothing to do, within a bound. Every peer is
/// on this loop and loopback delivery happens within the sending call, so a
/// few polls that find nothing ready mean that nothing more is coming (no
/// timer is waited for).
void run_until_idle(asio::io_context& io, std::chrono::milliseconds bound = 200ms) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int quiet = 0;
    while (quiet < 3 && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        quiet = io.poll() == 0 ? quiet + 1 : 0;
    }
}

/// Says once per process that inputs are being skipped, and why.
int skipped(const std::string& why) {
    static bool said = false;
    if (!said) std::fprintf(stderr, "fuzz_ldap_proxy_connection: input skipped (%s); more may follow\n", why.c_str());
    said = true;
    return 0;
}

void write_all(tcp::socket& socket, std::span<const std::uint8_t> octets) {
    if (octets.empty()) return;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(octets.data(), octets.size()), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t settings_octet = data[0];
    const std::uint8_t behaviour_octet = data[1];
    const std::span<const std::uint8_t> stream(data + 2, size - 2);

    asio::io_context io;
    const auto logger = std::make_shared<FuzzLogger>();

    Directory directory;
    static constexpr std::int32_t BIND_CODES[] = {0, 0, 49, 8};
    directory.bind_code = BIND_CODES[behaviour_octet & 3];
    directory.entries = (behaviour_octet >> 2) % 3;
    switch ((behaviour_octet >> 4) & 3) {
        case 1: directory.stray_from = 1; break;
        case 2: directory.close_at = 1; break;
        default: break;
    }
    // the machine may be out of ports or descriptors for a moment (sockets of
    // earlier runs waiting out their close): such an input is skipped, not a finding
    std::optional<test::ScriptedLdapServer> upstream;
    try {
        upstream.emplace(io, [&directory](const ldap::LdapMessage& request, std::size_t index) {
            return directory.answer(request, index);
        });
    } catch (const boost::system::system_error& e) {
        return skipped(e.what());
    }

    auto source = std::make_shared<LdapAuthSourceConfig>();
    source->name = "directory";
    source->host = "127.0.0.1";
    source->port = upstream->port();
    source->timeout = 1;
    source->search_dn = "dc=test";
    source->username_attribute = "uid";
    source->access_user_dn = "cn=reader,dc=test";
    if (settings_octet & 0x40) source->security_group_dn = "cn=group,dc=test";

    auto config = std::make_shared<LdapProxyServerConfig>();
    config->type = ProxyType::LDAP;
    config->name = "fuzz";
    config->host = "127.0.0.1";
    config->port = 389;  // not listened on: the listener below is ours
    config->auth_sources = {source};
    config->allow_anonymous_bind = (settings_octet & 0x04) != 0;
    config->use_append_mode = (settings_octet & 0x08) != 0;

    static constexpr Decision DECISIONS[] = {Decision::ACCEPT, Decision::REJECT, Decision::HOLD, Decision::HOLD};
    auto handler = std::make_shared<FuzzAuthHandler>(logger, DECISIONS[settings_octet & 3]);
    std::vector<std::string> whitelist;
    if (settings_octet & 0x10) whitelist.push_back("10.0.0.1");
    const bool dev_debug = (settings_octet & 0x20) != 0;

    {
        FuzzLdapService service(io.get_executor(), config, handler, whitelist, logger, dev_debug);
        LdapListener listener(io.get_executor(), nullptr, false);
        tcp::endpoint endpoint;
        try {
            endpoint = listener.listen("127.0.0.1", 0);
        } catch (const boost::system::system_error& e) {
            return skipped(e.what());
        }
        listener.start(service.factory());

        tcp::socket client(io);
        boost::system::error_code connect_error;
        client.connect(endpoint, connect_error);
        if (connect_error) return skipped(connect_error.message());
        auto reader = std::make_shared<ClientReader>(client);
        reader->read(reader);

        // the split point: part of the input may arrive before the upstream connection is up
        const std::size_t split = stream.size() * (behaviour_octet >> 6) / 3;
        write_all(client, stream.subspan(0, split));
        run_until_idle(io);
        write_all(client, stream.subspan(split));
        run_until_idle(io);
        handler->answer_held();
        run_until_idle(io);

        boost::system::error_code ignored;
        if (settings_octet & 0x80) {
            // a reset instead of a clean end
            client.set_option(asio::socket_base::linger(true, 0), ignored);
        }
        client.close(ignored);
        run_until_idle(io);
        handler->answer_held();
        listener.stop();
        run_until_idle(io);
    }
    return 0;
}
