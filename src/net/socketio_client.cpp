/*
 * Implements a Socket.IO client over Engine.IO 4, where a session starts on HTTP long-polling and
 * moves to a WebSocket if the server offers one. The client's methods act on the one current
 * Session in Shared; a session goes from handshake through joining to connected, and once closed
 * it is not used again. Outgoing packets gather in an outbox that flush() sends over the active
 * transport, while incoming ones from both transports meet in handle_packet(). Outcomes and events
 * are posted to the executor, so no callback runs inside the call that caused it. Nothing here
 * locks, so calls and handlers must not run concurrently.
 */
#include "net/socketio_client.hpp"

#include "exceptions/connection_failure.hpp"
#include "net/http_client.hpp"
#include "net/http_url.hpp"
#include "net/seconds_text.hpp"
#include "net/websocket_connection.hpp"
#include "proto/socketio/engineio_handshake.hpp"
#include "proto/socketio/engineio_packet.hpp"
#include "proto/socketio/json_text.hpp"
#include "proto/socketio/socketio_event.hpp"
#include "proto/socketio/socketio_packet.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <random>
#include <vector>

namespace korvel {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using socketio::EngineIoPacket;
using socketio::EngineIoPacketType;
using socketio::FrameError;
using socketio::SocketIoPacketType;

/// Where one server is reached, without the session id.
struct Endpoint {
    /// The address shown in messages: "http://host:port/path/".
    std::string display;
    /// "http(s)://host:port/path/?EIO=4&transport=polling".
    std::string polling;
    /// "ws(s)://host:port/path/?EIO=4&transport=websocket".
    std::string websocket;
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// signed char holds for octets above 0x7f.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<Endpoint> make_endpoint(const std::string& url, const std::string& path, std::string& reason) {
    const auto sep = url.find("://");
    const std::string scheme = sep == std::string::npos ? std::string() : lower(url.substr(0, sep));
    bool secure = false;
    if (scheme == "https" || scheme == "wss") {
        secure = true;
    } else if (scheme != "http" && scheme != "ws") {
        reason = "the address must start with http://, https://, ws:// or wss://";
        return std::nullopt;
    }
    // `sep` is a valid position here: without "://" the scheme is empty and was refused above. The
    // scheme is rewritten because ws and wss addresses are polled over http and https.
    const auto parsed = parse_http_url((secure ? "https" : "http") + url.substr(sep), &reason);
    if (!parsed) return std::nullopt;

    std::string mount = path.empty() ? "/socket.io" : path;
    // A "?" or "#" would end the path early, and the query appended below would land in the wrong
    // place. Spaces and control characters cannot stand in a request line.
    if (mount.find_first_of("?#") != std::string::npos ||
        std::any_of(mount.begin(), mount.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        reason = "the Engine.IO path must be a plain path";
        return std::nullopt;
    }
    // Slashes are evened out from here on: "chat", "/chat" and "/chat//" all become "/chat/", and
    // "/" stays as it is. front() is valid because an empty path was replaced above.
    if (mount.front() != '/') mount.insert(mount.begin(), '/');
    while (mount.size() > 1 && mount.back() == '/') mount.pop_back();
    // the reference server answers 404 without the slash before the query
    if (mount.back() != '/') mount += '/';

    const std::string authority = parsed->authority();
    Endpoint endpoint;
    endpoint.display = std::string(secure ? "https://" : "http://") + authority + mount;
    endpoint.polling = endpoint.display + "?EIO=4&transport=polling";
    endpoint.websocket = std::string(secure ? "wss://" : "ws://") + authority + mount + "?EIO=4&transport=websocket";
    return endpoint;
}

/// A query value as encodeURIComponent writes it.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // The unsigned value keeps the table indices in range: octet 0xC3 gives 12 and 3, so
        // "%C3", while a negative char would index before the table.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '!' || c == '*' ||
            c == '\'' || c == '(' || c == ')') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

/// Text from the server made safe for one log line: control characters
/// become "?", and long text is cut.
std::string printable(std::string_view text, std::size_t limit = 100) {
    std::string out;
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    // The dots come on top of the limit: 150 characters with a limit of 100 give 103.
    if (text.size() > limit) out += "...";
    return out;
}

// Digits come out lowest first, so each is inserted at the front: 71 gives "z" (35), then "1", so
// "1z". The do-while makes 0 come out as "0" and not as empty text.
std::string base36(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), digits[value % 36]);
        value /= 36;
    } while (value != 0);
    return out;
}

/// What the server said when it refused a request: the status, and the
/// "message" member of a JSON error body when there is one.
std::string refusal_text(const HttpResponse& response) {
    std::string text = "HTTP " + std::to_string(response.status_code);
    try {
        // An error body need not be JSON, so a FrameError from the parser is swallowed and the
        // text stays at the bare status.
        const auto body = socketio::parse_json_text(response.body);
        if (body.is_object() && body.contains("message") && body["message"].is_string())
            text += " (" + printable(body["message"].get<std::string>(), 200) + ")";
    } catch (const FrameError&) {
    }
    return text;
}

// The refusal's data may be plain text or an object with a "message" member; anything else,
// including no data, gives the fixed text. Both forms pass through printable() because the server
// chose them.
std::string connect_error_text(const std::optional<nlohmann::json>& data) {
    if (data && data->is_string()) return printable(data->get<std::string>(), 200);
    if (data && data->is_object() && data->contains("message") && (*data)["message"].is_string())
        return printable((*data)["message"].get<std::string>(), 200);
    return "no reason given";
}

EngineIoPacket message_packet(std::string text) { return EngineIoPacket{EngineIoPacketType::Message, std::move(text)}; }

}  // namespace

/// What the client and its sessions share: the settings, the callbacks and
/// the current session. Sessions hold it weakly: once the client is gone,
/// nothing is reported.
struct SocketIoClient::Shared {
    asio::any_io_executor executor;
    LoggerPtr logger;
    Options options;
    // The handlers are read when a posted report runs, not when it is posted, so replacing one
    // also affects reports already waiting.
    ConnectHandler on_connect;
    DisconnectHandler on_disconnect;
    EventHandler on_event;
    /// The connection (or attempt) under way; empty when disconnected.
    std::shared_ptr<Session> session;

    void debug(const std::string& message) const {
        if (logger) logger->debug(message);
    }
};

/// One Engine.IO session, from the handshake to its end. A new connect
/// makes a new session; an ended one only finishes its last requests.
class SocketIoClient::Session : public std::enable_shared_from_this<Session> {
public:
    // Phases only move forward. Handshaking waits for the answer to the first GET, Joining for the
    // server's Connect packet, and Closed can be reached from each of the others but is not left
    // again.
    enum class Phase { Handshaking, Joining, Connected, Closed };

    // Executor, logger and options are copied, so a closed session can still send its closing
    // packets after Shared is gone.
    Session(const std::shared_ptr<Shared>& shared, Endpoint endpoint)
        : shared_(shared),
          executor_(shared->executor),
          logger_(shared->logger),
          options_(shared->options),
          endpoint_(std::move(endpoint)),
          http_(shared->executor),
          deadline_(shared->executor),
          liveness_(shared->executor),
          probe_timer_(shared->executor) {
        // The random prefix keeps the request addresses of different sessions apart; the counter
        // in polling_request() does so within one session.
        std::random_device random;
        cache_prefix_ = base36(random()) + ".";
    }

    Phase phase() const { return phase_; }
    Transport transport() const {
        // Joining already counts as having a transport, because the Engine.IO session is open by
        // then.
        if (phase_ == Phase::Closed || phase_ == Phase::Handshaking) return Transport::None;
        return websocket_active_ ? Transport::WebSocket : Transport::Polling;
    }

    // Waiters are answered together, by report_connected() or fail_with(). A session dropped by
    // abandon() calls none of them.
    void add_waiter(ConnectDone on_done) { waiters_.push_back(std::move(on_done)); }

    // The session must already be owned by a shared_ptr, since the handlers keep it alive through
    // shared_from_this(); this is why the work cannot start in the constructor.
    void start() {
        debug("Connecting to " + endpoint_.display + " (long-polling)");
        // One deadline covers the handshake and the joining together, while each HTTP request has
        // its own timeout besides.
        deadline_.expires_after(options_.connect_timeout);
        deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
            // cancel() does not take back an expiry that is already queued, and that one arrives
            // without an error. The phase check stops it from failing a session that has just
            // connected.
            if (ec || self->phase_ == Phase::Connected || self->phase_ == Phase::Closed) return;
            self->fail_with(HttpErrorKind::Timeout, "timed out after " + seconds_text(self->options_.connect_timeout));
        });
        http_.async_request(polling_request("GET", {}, options_.request_timeout),
                            [self = shared_from_this()](HttpResult result) { self->handshake_done(std::move(result)); });
    }

    /// Sends one Socket.IO packet text; waits while the namespace is not joined yet.
    void send_message(std::string text, const std::string& name) {
        if (phase_ == Phase::Connected) {
            debug("Sending event '" + printable(name) + "'");
            queue(message_packet(std::move(text)));
        } else {
            debug("Event '" + printable(name) + "' waits for the connection");
            // These go to pending_ and not to outbox_, because the next flush() would send an
            // outbox entry before the server has confirmed the namespace.
            pending_.push_back(message_packet(std::move(text)));
        }
    }

    /// disconnect(): a clean close when connected, the end of the attempt otherwise.
    void close_by_client() {
        if (phase_ == Phase::Closed) return;
        if (phase_ != Phase::Connected) {
            // While Handshaking no session id is known, so there is no session a close packet
            // could be addressed to. The waiters get an error in both cases, and on_disconnect is
            // not called.
            if (phase_ == Phase::Joining) send_last_words({{EngineIoPacket{EngineIoPacketType::Close, {}}}});
            fail_with(HttpErrorKind::ConnectionFailure, "the connection attempt was cancelled");
            return;
        }
        debug("Disconnecting from " + endpoint_.display);
        // Packets still unsent go in front of "1", the namespace disconnect, so events emitted
        // just before disconnect() are not lost to the teardown. One queued event gives the
        // batches [event, "1"] and [close].
        std::vector<EngineIoPacket> leave(outbox_.begin(), outbox_.end());
        outbox_.clear();
        leave.push_back(message_packet("1"));
        send_last_words({std::move(leave), {EngineIoPacket{EngineIoPacketType::Close, {}}}});
        // Must come after send_last_words(), since teardown() empties the outbox and aborts ws_.
        // It leaves last_words_ alone, so batches still waiting for a POST go out afterwards.
        teardown();
        report_disconnect("io client disconnect");
    }

    /// Drops the session without a word to anybody.
    void abandon() {
        if (phase_ != Phase::Closed) teardown();
    }

private:
    // Opening waits for the WebSocket to open, Probing for the answer "3probe", and Pausing for
    // the polling requests under way. Done and Failed are final, so a session tries the upgrade at
    // most once.
    enum class Probe { None, Opening, Probing, Pausing, Done, Failed };

    // ---- long-polling -------------------------------------------------------

    HttpRequest polling_request(std::string method, std::string body, std::chrono::milliseconds timeout) {
        HttpRequest request;
        request.method = std::move(method);
        // The "t" value differs for each request so that no cache answers it: prefix "abc." gives
        // "abc.1", then "abc.2".
        request.url = endpoint_.polling + "&t=" + cache_prefix_ + base36(++request_count_);
        // The first GET goes without a sid, which is how it asks the server for a new session.
        if (!sid_param_.empty()) request.url += "&sid=" + sid_param_;
        request.timeout = timeout;
        request.tls = options_.tls;
        request.max_body_size = socketio::MAX_PAYLOAD_SIZE;
        if (request.method == "POST") {
            request.headers.emplace_back("Content-Type", "text/plain;charset=UTF-8");
            request.body = std::move(body);
        }
        return request;
    }

    void handshake_done(HttpResult result) {
        // The attempt may have timed out or been cancelled while the GET was under way; its answer
        // is then of no use.
        if (phase_ == Phase::Closed) return;
        if (!result.ok()) {
            fail_with(result.error().kind, result.error().message);
            return;
        }
        const auto& response = result.response();
        if (response.status_code != 200) {
            fail_with(HttpErrorKind::ConnectionFailure, "the server refused the connection: " + refusal_text(response));
            return;
        }
        std::vector<EngineIoPacket> packets;
        try {
            packets = socketio::decode_engineio_payload(response.body);
            // Thrown into the catch below, so that a wrong first packet ends the attempt in the
            // same way as an undecodable one.
            if (packets.front().type != EngineIoPacketType::Open)
                throw FrameError(socketio::FrameErrorReason::InvalidHandshake, "the answer is not an open packet");
            handshake_ = socketio::decode_engineio_handshake(packets.front().data);
        } catch (const FrameError& e) {
            fail_with(HttpErrorKind::HttpFailure, std::string("invalid handshake answer: ") + e.what());
            return;
        }
        sid_param_ = percent_encode(handshake_.sid);
        phase_ = Phase::Joining;
        debug("Engine.IO session opened (ping interval " + std::to_string(handshake_.ping_interval_ms) +
              " ms, ping timeout " + std::to_string(handshake_.ping_timeout_ms) + " ms)");
        arm_liveness();
        queue(message_packet("0"));
        // Packets may follow the open packet in the same answer. They are handled only now because
        // a Connect packet counts only in Joining. Each can end the session, hence the check in
        // the loop and the one after it.
        for (std::size_t i = 1; i < packets.size() && phase_ != Phase::Closed; ++i) handle_packet(packets[i]);
        if (phase_ == Phase::Closed) return;
        // The GET does not wait for the POST that carries "0", since polling brings the server's
        // answer to it through a GET.
        poll();
        if (options_.upgrade && handshake_.offers_websocket()) start_probe();
    }

    /// Keeps one GET waiting for the server's packets while polling is the transport.
    void poll() {
        // Calling this with a GET under way does nothing. In Pausing a new GET would hold up
        // maybe_finish_upgrade(), which needs both directions idle.
        if (phase_ == Phase::Closed || websocket_active_ || probe_ == Probe::Pausing || get_in_flight_) return;
        get_in_flight_ = true;
        // the server holds a GET for up to one ping interval
        const auto wait = std::chrono::milliseconds(std::max(handshake_.ping_interval_ms, handshake_.ping_timeout_ms)) +
                          options_.request_timeout;
        // With an interval of 25000 ms, a ping timeout of 20000 ms and a request timeout of 10 s,
        // the GET may take 35 s, so a server that is merely silent is not taken for a failed one.
        http_.async_request(polling_request("GET", {}, wait),
                            [self = shared_from_this()](HttpResult result) { self->poll_done(std::move(result)); });
    }

    /// Ends the session when a polling request failed or was refused.
    bool transport_failed(const HttpResult& result) {
        // A true result means that end() has already closed the session, so the caller must return
        // without touching the transport again.
        if (!result.ok()) {
            end("transport error", result.error().message, result.error().kind);
            return true;
        }
        if (result.response().status_code != 200) {
            end("transport error", "the server answered " + refusal_text(result.response()));
            return true;
        }
        return false;
    }

    void poll_done(HttpResult result) {
        // Cleared before anything else, because both poll() and maybe_finish_upgrade() refuse to
        // act while it is set.
        get_in_flight_ = false;
        if (phase_ == Phase::Closed) return;
        if (transport_failed(result)) return;
        std::vector<EngineIoPacket> packets;
        try {
            packets = socketio::decode_engineio_payload(result.response().body);
        } catch (const FrameError& e) {
            end("parse error", e.what());
            return;
        }
        for (const auto& packet : packets) {
            handle_packet(packet);
            // A packet can close the session; those behind it in the same payload are then
            // dropped.
            if (phase_ == Phase::Closed) return;
        }
        // While pausing, this GET may have been the last request the upgrade waited for. Otherwise
        // the next GET must follow, or the server has no way to send.
        if (probe_ == Probe::Pausing) maybe_finish_upgrade();
        else poll();
    }

    void queue(EngineIoPacket packet) {
        outbox_.push_back(std::move(packet));
        flush();
    }

    /// Sends what is queued: over the WebSocket one packet per message; over
    /// polling in one POST at a time, batched under the server's maxPayload,
    /// and not at all while polling pauses for the upgrade.
    void flush() {
        if (phase_ == Phase::Closed || outbox_.empty()) return;
        if (websocket_active_) {
            for (const auto& packet : outbox_) ws_->send(socketio::encode_engineio_packet(packet));
            outbox_.clear();
            return;
        }
        // A single POST at a time keeps the packets in order, as parallel requests could overtake
        // each other. What gathers meanwhile goes out when post_done() calls flush() again.
        if (probe_ == Probe::Pausing || post_in_flight_) return;
        std::vector<EngineIoPacket> batch;
        std::uint64_t size = 0;
        while (!outbox_.empty()) {
            // A packet costs its data plus one type character, and from the second on also a
            // separator: data of 10 and 20 octets count 11 + 22 = 33. The first is taken whatever
            // its size, so a large packet goes alone and does not block the queue.
            const std::uint64_t more = outbox_.front().data.size() + (batch.empty() ? 1 : 2);
            if (!batch.empty() && size + more > handshake_.max_payload) break;
            size += more;
            batch.push_back(std::move(outbox_.front()));
            outbox_.pop_front();
        }
        post_in_flight_ = true;
        http_.async_request(polling_request("POST", payload_of(batch), options_.request_timeout),
                            [self = shared_from_this()](HttpResult result) { self->post_done(std::move(result)); });
    }

    static std::string payload_of(const std::vector<EngineIoPacket>& packets) {
        try {
            return socketio::encode_engineio_payload(packets);
        } catch (const FrameError&) {
            // our packets are JSON text or fixed words and never hold the separator
            return {};
        }
    }

    void post_done(HttpResult result) {
        post_in_flight_ = false;
        // The session closed while this POST was under way, and its closing packets were held back
        // for it; they can go now.
        if (phase_ == Phase::Closed) {
            send_next_last_words();
            return;
        }
        if (transport_failed(result)) return;
        if (probe_ == Probe::Pausing) maybe_finish_upgrade();
        // If the upgrade has just finished, the outbox is empty or goes over the WebSocket; while
        // still pausing for the GET, this sends nothing.
        flush();
    }

    /// The packets that close the session, sent as soon as the transport
    /// allows; nobody waits for their answer. Over polling each batch is a
    /// POST of its own, one after the other: the server acts on a close
    /// packet at once but on a namespace packet only a moment later, so
    /// "41" and "1" in one body would look like a lost transport.
    void send_last_words(std::vector<std::vector<EngineIoPacket>> batches) {
        for (auto& batch : batches) {
            if (!batch.empty()) last_words_.push_back(std::move(batch));
        }
        if (websocket_active_ && ws_) {
            for (const auto& batch : last_words_) {
                for (const auto& packet : batch) ws_->send(socketio::encode_engineio_packet(packet));
            }
            last_words_.clear();
            // Closed and released here, after the sends, so that the teardown() that follows finds
            // no ws_ to abort with closing packets still on their way.
            ws_->close();
            ws_.reset();
            return;
        }
        send_next_last_words();
    }

    void send_next_last_words() {
        // A call that comes while a POST is under way does nothing; the completion of that POST
        // calls this again, which keeps the batches in sequence.
        if (post_in_flight_ || last_words_.empty()) return;
        const std::string body = payload_of(last_words_.front());
        last_words_.pop_front();
        post_in_flight_ = true;
        // The captured `self` keeps the closed session alive until its last batch is done, even
        // when the client is gone. A failed request does not stop the next batch.
        http_.async_request(polling_request("POST", body, options_.request_timeout),
                            [self = shared_from_this()](HttpResult) {
                                self->post_in_flight_ = false;
                                self->send_next_last_words();
                            });
    }

    // ---- packets ------------------------------------------------------------

    void handle_packet(const EngineIoPacket& packet) {
        switch (packet.type) {
            case EngineIoPacketType::Ping:
                // Of all packets only a ping restarts the timer. In Engine.IO 4 the server pings
                // and the client answers, so other traffic does not count as a sign of life here.
                arm_liveness();
                queue(EngineIoPacket{EngineIoPacketType::Pong, {}});
                break;
            case EngineIoPacketType::Close:
                end("transport close", "the server closed the session");
                break;
            case EngineIoPacketType::Message:
                handle_message(packet.data);
                break;
            // These need no reaction of their own. A Noop still has an effect by arriving: it
            // completes the waiting GET, which lets a paused upgrade go on.
            case EngineIoPacketType::Open:
            case EngineIoPacketType::Pong:
            case EngineIoPacketType::Upgrade:
            case EngineIoPacketType::Noop:
                break;
        }
    }

    void handle_message(const std::string& text) {
        socketio::SocketIoPacket packet;
        try {
            // An undecodable Socket.IO packet is only logged and the session goes on, whereas an
            // undecodable Engine.IO payload ends it.
            packet = socketio::decode_socketio_packet(text);
        } catch (const FrameError& e) {
            debug(std::string("Ignored a Socket.IO packet: ") + e.what());
            return;
        }
        if (packet.nsp != socketio::DEFAULT_NAMESPACE) return;
        switch (packet.type) {
            case SocketIoPacketType::Connect:
                // A repeated Connect is ignored, or the connection would be reported twice.
                if (phase_ != Phase::Joining) return;
                // contains() is false for JSON that is not an object, so data such as an array or
                // a string is refused here as well.
                if (!packet.data || !packet.data->contains("sid") || !(*packet.data)["sid"].is_string()) {
                    fail_with(HttpErrorKind::HttpFailure, "the namespace was joined without a socket id");
                    return;
                }
                joined();
                break;
            case SocketIoPacketType::ConnectError:
                if (phase_ == Phase::Joining)
                    fail_with(HttpErrorKind::ConnectionFailure,
                              "the server refused the connection: " + connect_error_text(packet.data));
                break;
            case SocketIoPacketType::Disconnect:
                end("io server disconnect", "the server closed the namespace");
                break;
            case SocketIoPacketType::Event:
                if (phase_ != Phase::Connected) return;
                try {
                    auto event = socketio::event_from_packet(packet);
                    debug("Received event '" + printable(event.name) + "'");
                    // The report is only posted, so an exception from the user's handler does not
                    // end up in the catch below.
                    report_event(std::move(event));
                } catch (const FrameError& e) {
                    debug(std::string("Ignored an event: ") + e.what());
                }
                break;
            default:
                break;
        }
    }

    void joined() {
        phase_ = Phase::Connected;
        deadline_.cancel();
        debug(std::string("Connected to ") + endpoint_.display + " (" +
              (websocket_active_ ? "websocket" : "long-polling") + ")");
        // Events that waited are appended in the order they were emitted and flushed together, so
        // over polling they can share one POST.
        outbox_.insert(outbox_.end(), pending_.begin(), pending_.end());
        pending_.clear();
        flush();
        report_connected();
    }

    /// The server pings every interval; no ping for interval + timeout means a dead connection.
    void arm_liveness() {
        // The first operand is widened so that the sum is taken in 64 bits. An interval of 25000
        // and a timeout of 20000 give 45000 ms, which the error text shows as "45 s".
        const auto limit = std::chrono::milliseconds(std::uint64_t{handshake_.ping_interval_ms} + handshake_.ping_timeout_ms);
        liveness_.expires_after(limit);
        // Re-arming cancels the previous wait, but an expiry already queued still arrives without
        // an error. The number marks it as outdated: a handler armed as 4 finds 5 after the next
        // ping and does nothing.
        liveness_.async_wait([self = shared_from_this(), seq = ++liveness_seq_, limit](const error_code& ec) {
            if (ec || seq != self->liveness_seq_ || self->phase_ == Phase::Closed) return;
            self->end("ping timeout", "no ping from the server within " + seconds_text(limit));
        });
    }

    // ---- upgrade --------------------------------------------------------------

    void start_probe() {
        // Polling carries on beside the probe until the server has answered it.
        probe_ = Probe::Opening;
        WebSocketConnection::Options ws_options;
        ws_options.timeout = options_.request_timeout;
        ws_options.tls = options_.tls;
        ws_options.max_message_size = socketio::MAX_PACKET_SIZE;
        ws_ = WebSocketConnection::create(executor_, ws_options);

        // The limit spans the opening, the probe's answer and the pause, since the timer is
        // cancelled only when the upgrade finishes or fails. A request timeout of 10 s gives 20 s.
        const auto limit = 2 * options_.request_timeout;
        probe_timer_.expires_after(limit);
        probe_timer_.async_wait([self = shared_from_this(), limit](const error_code& ec) {
            if (ec) return;
            self->probe_failed("no answer to the probe within " + seconds_text(limit));
        });

        // The session owns ws_, so strong references in its callbacks could tie the two into a
        // cycle that keeps both alive.
        std::weak_ptr<Session> weak = shared_from_this();
        ws_->open(
            endpoint_.websocket + "&sid=" + sid_param_,
            [weak](std::optional<HttpError> error) {
                if (auto self = weak.lock()) self->probe_opened(error);
            },
            [weak](std::string text) {
                if (auto self = weak.lock()) self->websocket_message(text);
            },
            [weak](bool error, std::string reason) {
                if (auto self = weak.lock()) self->websocket_closed(error, reason);
            });
    }

    void probe_opened(const std::optional<HttpError>& error) {
        // The probe may have timed out before the WebSocket reported; its state is then Failed and
        // the late report is ignored.
        if (phase_ == Phase::Closed || probe_ != Probe::Opening) return;
        // the WebSocket leg failing TLS is no missing upgrade: the session ends as a TLS failure
        if (error && error->kind == HttpErrorKind::TlsFailure) {
            end("transport error", error->message, HttpErrorKind::TlsFailure);
            return;
        }
        if (error) {
            probe_failed(error->message);
            return;
        }
        probe_ = Probe::Probing;
        // This goes out as "2probe", a ping with data; the matching pong is the "3probe" that
        // websocket_message() expects.
        ws_->send(socketio::encode_engineio_packet({EngineIoPacketType::Ping, "probe"}));
    }

    void websocket_message(const std::string& text) {
        if (phase_ == Phase::Closed) return;
        // Once the upgrade is done each message is one Engine.IO packet and is handled like those
        // from polling; before that, only the probe's answer counts.
        if (websocket_active_) {
            EngineIoPacket packet;
            try {
                packet = socketio::decode_engineio_packet(text);
            } catch (const FrameError& e) {
                end("parse error", e.what());
                return;
            }
            handle_packet(packet);
            return;
        }
        if (probe_ != Probe::Probing) return;
        if (text != "3probe") {
            probe_failed("unexpected answer to the probe");
            return;
        }
        // polling stops taking new requests; the upgrade waits for those under way
        probe_ = Probe::Pausing;
        // Tried at once, as no polling request may be under way. Otherwise poll_done() or
        // post_done() tries again when its request has finished.
        maybe_finish_upgrade();
    }

    void websocket_closed(bool error, const std::string& reason) {
        if (phase_ == Phase::Closed) return;
        // Until the upgrade is done polling carries the session, so losing the WebSocket costs
        // only the probe; afterwards it costs the connection.
        if (websocket_active_) end(error ? "transport error" : "transport close", reason);
        else probe_failed(reason);
    }

    void maybe_finish_upgrade() {
        // Both directions must be idle: a GET may still bring packets, and a POST may hold packets
        // that messages on the WebSocket would overtake.
        if (phase_ == Phase::Closed || probe_ != Probe::Pausing || get_in_flight_ || post_in_flight_) return;
        probe_timer_.cancel();
        probe_ = Probe::Done;
        websocket_active_ = true;
        // Sent directly and ahead of flush(), so the upgrade packet precedes whatever gathered in
        // the outbox during the pause.
        ws_->send(socketio::encode_engineio_packet({EngineIoPacketType::Upgrade, {}}));
        debug("Upgraded to WebSocket");
        flush();
    }

    void probe_failed(const std::string& reason) {
        if (probe_ != Probe::Opening && probe_ != Probe::Probing && probe_ != Probe::Pausing) return;
        // Remembered before the state changes, because only Pausing held polling back and only
        // then must it be started again. Failed is set before poll() and flush(), which both
        // refuse to send while pausing.
        const bool was_pausing = probe_ == Probe::Pausing;
        probe_ = Probe::Failed;
        probe_timer_.cancel();
        if (ws_) {
            ws_->abort();
            ws_.reset();
        }
        debug("WebSocket upgrade failed, staying on long-polling: " + reason);
        if (was_pausing) {
            poll();
            flush();
        }
    }

    // ---- ends -----------------------------------------------------------------

    /// The one way out for a fault: a failed attempt before the namespace is
    /// joined, a lost connection afterwards.
    void end(const std::string& reason, const std::string& detail,
             HttpErrorKind kind = HttpErrorKind::ConnectionFailure) {
        // One loss can show up several times, for instance in the GET and in the POST. The first
        // report closes the session and the later ones stop here.
        if (phase_ == Phase::Closed) return;
        if (phase_ != Phase::Connected) {
            fail_with(kind, detail);
            return;
        }
        debug("Connection lost (" + reason + "): " + detail);
        // This empties the client's session slot before the report is posted, so a disconnect
        // handler that calls connect() no longer meets this session.
        teardown();
        report_disconnect(reason);
    }

    void fail_with(HttpErrorKind kind, const std::string& detail) {
        const std::string message = "Cannot connect to " + endpoint_.display + ": " + detail;
        debug(message);
        // A TLS failure keeps its own exception type so that callers can tell it apart; the other
        // kinds all become a ConnectionFailure.
        const auto error = kind == HttpErrorKind::TlsFailure ? std::make_exception_ptr(TlsFailure(message))
                                                              : std::make_exception_ptr(ConnectionFailure(message));
        teardown();
        post_to_client([waiters = std::move(waiters_), error](Shared&) {
            for (const auto& waiter : waiters) {
                if (waiter) waiter(error);
            }
        });
        waiters_.clear();
    }

    void teardown() {
        // Closed is set before anything is cancelled, so callbacks that still arrive find a
        // finished session. HTTP requests under way are not cancelled; their completions check the
        // phase. post_in_flight_ and last_words_ stay untouched for send_next_last_words().
        phase_ = Phase::Closed;
        deadline_.cancel();
        liveness_.cancel();
        probe_timer_.cancel();
        if (ws_) {
            ws_->abort();
            ws_.reset();
        }
        outbox_.clear();
        pending_.clear();
        // the client may hold the last reference: keep this object alive to the end of the call
        const auto self = shared_from_this();
        // The comparison makes a session clear only its own entry and leave a different one in
        // place.
        if (const auto shared = shared_.lock(); shared && shared->session == self) shared->session.reset();
    }

    // ---- reports (always posted) ---------------------------------------------

    template <typename Fn>
    void post_to_client(Fn fn) {
        // Posting keeps user code out of the session's own steps, where a call to connect() or
        // disconnect() would change state halfway. The lock is taken when the report runs: a
        // client destroyed meanwhile gets no call, and Shared outlives the handler even if that
        // destroys the client.
        asio::post(executor_, [weak = shared_, fn = std::move(fn)]() mutable {
            if (const auto shared = weak.lock()) fn(*shared);
        });
    }

    void report_connected() {
        post_to_client([waiters = std::move(waiters_)](Shared& shared) {
            // Called through a copy, so that the handler may replace itself with on_connect()
            // while it runs. It comes before the waiters of connect().
            const auto handler = shared.on_connect;
            if (handler) handler();
            for (const auto& waiter : waiters) {
                if (waiter) waiter(nullptr);
            }
        });
        // A moved-from vector has no specified content; clearing it makes sure no waiter is called
        // twice.
        waiters_.clear();
    }

    void report_disconnect(const std::string& reason) {
        post_to_client([reason](Shared& shared) {
            const auto handler = shared.on_disconnect;
            if (handler) handler(reason);
        });
    }

    void report_event(socketio::SocketIoEvent event) {
        post_to_client([event = std::move(event)](Shared& shared) {
            const auto handler = shared.on_event;
            if (handler) handler(event.name, event.args);
        });
    }

    void debug(const std::string& message) const {
        if (logger_) logger_->debug(message);
    }

    // Weak because Shared holds the session strongly; two strong references would keep each other
    // alive.
    std::weak_ptr<Shared> shared_;
    asio::any_io_executor executor_;
    LoggerPtr logger_;
    Options options_;
    Endpoint endpoint_;
    HttpClient http_;
    asio::steady_timer deadline_;     ///< the limit of the attempt
    asio::steady_timer liveness_;     ///< no ping within interval + timeout
    asio::steady_timer probe_timer_;  ///< the limit of the WebSocket probe
    std::uint64_t liveness_seq_ = 0;

    Phase phase_ = Phase::Handshaking;
    socketio::EngineIoHandshake handshake_;
    std::string sid_param_;  ///< the Engine.IO session id as a query value
    std::string cache_prefix_;
    std::uint64_t request_count_ = 0;

    bool get_in_flight_ = false;
    bool post_in_flight_ = false;
    std::deque<EngineIoPacket> outbox_;       ///< packets for the server, in order
    std::vector<EngineIoPacket> pending_;     ///< events emitted before the namespace was joined
    std::deque<std::vector<EngineIoPacket>> last_words_;  ///< the closing packets still to send
    std::vector<ConnectDone> waiters_;

    Probe probe_ = Probe::None;
    bool websocket_active_ = false;  ///< the upgrade is done: everything goes over ws_
    std::shared_ptr<WebSocketConnection> ws_;
};

SocketIoClient::SocketIoClient(boost::asio::any_io_executor executor, LoggerPtr logger, Options options)
    : shared_(std::make_shared<Shared>()) {
    shared_->executor = std::move(executor);
    shared_->logger = std::move(logger);
    shared_->options = std::move(options);
}

SocketIoClient::SocketIoClient(boost::asio::io_context& context, LoggerPtr logger, Options options)
    : SocketIoClient(context.get_executor(), std::move(logger), std::move(options)) {}

SocketIoClient::~SocketIoClient() {
    // The local copy holds the session while teardown() resets the one in Shared. No closing
    // packets are sent, and reports still queued find Shared gone.
    if (const auto session = shared_->session) session->abandon();
}

void SocketIoClient::on_connect(ConnectHandler handler) { shared_->on_connect = std::move(handler); }

void SocketIoClient::on_disconnect(DisconnectHandler handler) { shared_->on_disconnect = std::move(handler); }

void SocketIoClient::on_event(EventHandler handler) { shared_->on_event = std::move(handler); }

void SocketIoClient::connect(const std::string& url, const std::string& path, ConnectDone on_done) {
    auto session = shared_->session;
    if (session && session->phase() == Session::Phase::Connected) {
        // A live connection is kept whatever `url` and `path` say. The success is posted, so
        // `on_done` does not run before connect() has returned.
        asio::post(shared_->executor, [weak = std::weak_ptr<Shared>(shared_), on_done = std::move(on_done)] {
            if (weak.lock() && on_done) on_done(nullptr);
        });
        return;
    }
    if (session) {
        // The call joins the attempt under way and shares its outcome; its own address is not
        // looked at.
        session->add_waiter(std::move(on_done));
        return;
    }
    std::string reason;
    auto endpoint = make_endpoint(url, path, reason);
    if (!endpoint) {
        const std::string message = "Cannot connect to the Socket.IO server: " + reason;
        shared_->debug(message);
        asio::post(shared_->executor, [weak = std::weak_ptr<Shared>(shared_), on_done = std::move(on_done),
                                       error = std::make_exception_ptr(ConnectionFailure(message))] {
            if (weak.lock() && on_done) on_done(error);
        });
        return;
    }
    session = std::make_shared<Session>(shared_, std::move(*endpoint));
    // The session is stored and given its waiter before start(), so that a failure can clear the
    // entry and reach the waiter.
    shared_->session = session;
    session->add_waiter(std::move(on_done));
    session->start();
}

bool SocketIoClient::emit(const std::string& name, nlohmann::json args) {
    const auto session = shared_->session;
    if (!session) {
        shared_->debug("Not connected: event '" + printable(name) + "' not sent");
        return false;
    }
    // An array is the list of arguments, and anything else becomes a single one: {"a":1} turns
    // into [{"a":1}]. To send one array as a single argument, the caller wraps it: [[1,2]].
    if (!args.is_array()) args = nlohmann::json::array({std::move(args)});
    std::string text;
    try {
        text = socketio::encode_socketio_packet(socketio::event_packet({name, std::move(args)}));
    } catch (const FrameError& e) {
        shared_->debug("Event '" + printable(name) + "' not sent: " + e.what());
        return false;
    }
    session->send_message(std::move(text), name);
    // True means accepted, not delivered: an event still waiting for the namespace is dropped if
    // the attempt fails.
    return true;
}

void SocketIoClient::disconnect() {
    // The copy keeps the session alive through the call, as teardown() drops the reference in
    // Shared.
    if (const auto session = shared_->session) session->close_by_client();
}

SocketIoClient::State SocketIoClient::state() const {
    const auto& session = shared_->session;
    if (!session) return State::Disconnected;
    switch (session->phase()) {
        case Session::Phase::Connected: return State::Connected;
        case Session::Phase::Closed: return State::Disconnected;
        // Handshaking and Joining look the same from outside; transport() tells them apart, giving
        // None for the first.
        default: return State::Connecting;
    }
}

SocketIoClient::Transport SocketIoClient::transport() const {
    return shared_->session ? shared_->session->transport() : Transport::None;
}

}  // namespace korvel
