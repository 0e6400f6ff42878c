#include "net/http_client.hpp"

#include "net/ascii_text.hpp"
#include "net/client_tls_context.hpp"
#include "net/http_proxy.hpp"
#include "net/http_url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

/// Largest answer header (status line and fields) accepted.
constexpr std::uint32_t ANSWER_HEADER_LIMIT = 64 * 1024;

/// Interim answers (1xx) accepted before the final one; a server that sends
/// them without end gets an error instead of holding the call for ever.
constexpr int MAX_INTERIM_ANSWERS = 16;

/// Thrown inside a call to end it with an error; caught at the top of the call.
struct CallFailed {
    HttpError error;
};

[[noreturn]] void fail(HttpErrorKind kind, std::string message) {
    throw CallFailed{HttpError{kind, std::move(message)}};
}

/// What one call works with.
struct Call {
    const HttpRequest& request;
    HttpUrl url;
    std::optional<ProxyServer> proxy;

    std::string timeout_text() const {
        const auto ms = request.timeout.count();
        if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
        char text[32];
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
        return text;
    }
};

bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view text) {
    // a line break would let the value start a header field of its own
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

/// Fields the client sets itself.
bool is_reserved_field(std::string_view name) {
    return ascii_iequals(name, "Host") || ascii_iequals(name, "Content-Length") ||
           ascii_iequals(name, "Transfer-Encoding") || ascii_iequals(name, "Connection");
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

bool is_http_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool is_tls_error(const error_code& ec) {
    return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

/// Checks the caller's request before anything goes on the wire.
Call prepare(const HttpRequest& request) {
    std::string reason;
    auto url = parse_http_url(request.url, &reason);
    // the address is masked in case it carries credentials
    if (!url) fail(HttpErrorKind::HttpFailure, "Invalid URL '" + mask_proxy_url(request.url) + "': " + reason);
    if (!is_token(request.method)) fail(HttpErrorKind::HttpFailure, "Invalid request method '" + request.method + "'");
    for (const auto& [name, value] : request.headers) {
        // the value is not shown: it may be a secret
        if (!is_token(name) || !is_field_value(value))
            fail(HttpErrorKind::HttpFailure, "Invalid request header '" + name + "'");
    }
    if (request.timeout.count() <= 0) fail(HttpErrorKind::HttpFailure, "Invalid request: the timeout must be positive");

    Call call{request, std::move(*url), std::nullopt};
    if (const auto proxy_url = proxy_url_from_environment(call.url.scheme, call.url.host)) {
        call.proxy = parse_proxy_url(*proxy_url, &reason);
        if (!call.proxy)
            fail(HttpErrorKind::ConnectionFailure,
                 "Unable to connect to proxy " + mask_proxy_url(*proxy_url) + ": " + reason);
    }
    return call;
}

http::request<http::string_body> build_message(const Call& call) {
    const HttpRequest& request = call.request;
    http::request<http::string_body> message;
    if (const auto verb = http::string_to_verb(request.method); verb != http::verb::unknown) message.method(verb);
    else message.method_string(request.method);
    const bool absolute = call.proxy && !call.url.is_https();
    message.target(absolute ? call.url.absolute_form() : call.url.target);
    message.version(11);
    message.set(http::field::host, call.url.authority());
    for (const auto& [name, value] : request.headers) {
        if (!is_reserved_field(name)) message.insert(name, value);
    }
    if (absolute && call.proxy->has_credentials())
        message.set(http::field::proxy_authorization, call.proxy->basic_authorization());
    message.body() = request.body;
    const auto verb = message.method();
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch)
        message.content_length(request.body.size());
    message.set(http::field::connection, "close");
    return message;
}

/// Name resolution and TCP connection to the server or the proxy, within
/// one timeout.
asio::awaitable<void> connect(beast::tcp_stream& stream, const Call& call) {
    const std::string& host = call.proxy ? call.proxy->host : call.url.host;
    const std::uint16_t port = call.proxy ? call.proxy->port : call.url.port;
    const std::string peer = call.proxy ? "proxy " + call.proxy->masked_url : bracket_ipv6(host) + ":" + std::to_string(port);
    const auto deadline = std::chrono::steady_clock::now() + call.request.timeout;
    auto executor = co_await asio::this_coro::executor;

    // The system resolver cannot be interrupted, so its outcome goes to a
    // shared record and the call waits on a timer that the outcome cancels;
    // a resolution still running at the deadline is left behind.
    struct Resolution {
        explicit Resolution(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
        tcp::resolver resolver;
        asio::steady_timer wake;
        bool done = false;
        error_code ec;
        tcp::resolver::results_type results;
    };
    auto resolution = std::make_shared<Resolution>(executor);
    resolution->wake.expires_at(deadline);
    resolution->resolver.async_resolve(
        host, std::to_string(port), [resolution](const error_code& ec, tcp::resolver::results_type results) {
            if (resolution->done) return;
            resolution->done = true;
            resolution->ec = ec;
            resolution->results = std::move(results);
            resolution->wake.cancel();
        });
    co_await resolution->wake.async_wait(use_tuple);
    if (!resolution->done) {
        resolution->done = true;
        resolution->resolver.cancel();
        fail(HttpErrorKind::Timeout, "Connection to " + peer + " timed out. (connect timeout=" + call.timeout_text() + ")");
    }
    if (resolution->ec) {
        const std::string what = call.proxy ? "Unable to connect to proxy " + call.proxy->masked_url
                                            : "Failed to resolve '" + host + "'";
        fail(HttpErrorKind::ConnectionFailure, what + ": " + resolution->ec.message());
    }

    stream.expires_at(deadline);
    auto [ec, endpoint] = co_await stream.async_connect(resolution->results, use_tuple);
    if (ec == beast::error::timeout)
        fail(HttpErrorKind::Timeout, "Connection to " + peer + " timed out. (connect timeout=" + call.timeout_text() + ")");
    if (ec) {
        const std::string what = call.proxy ? "Unable to connect to proxy " + call.proxy->masked_url
                                            : "Failed to establish a new connection to " + peer;
        fail(HttpErrorKind::ConnectionFailure, what + ": " + ec.message());
    }
}

/// Asks the proxy for a tunnel to the server (CONNECT host:port).
asio::awaitable<void> open_tunnel(beast::tcp_stream& stream, const Call& call) {
    const ProxyServer& proxy = *call.proxy;
    const std::string where = " (proxy " + proxy.masked_url + ")";
    http::request<http::empty_body> message{http::verb::connect, call.url.host_port(), 11};
    message.set(http::field::host, call.url.host_port());
    if (proxy.has_credentials()) message.set(http::field::proxy_authorization, proxy.basic_authorization());

    stream.expires_after(call.request.timeout);
    auto [write_ec, written] = co_await http::async_write(stream, message, use_tuple);
    if (write_ec == beast::error::timeout)
        fail(HttpErrorKind::Timeout, "Tunnel connection timed out" + where + ". (timeout=" + call.timeout_text() + ")");
    if (write_ec) fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + write_ec.message() + where);

    http::response_parser<http::empty_body> parser;
    parser.header_limit(ANSWER_HEADER_LIMIT);
    parser.skip(true);  // an answer to CONNECT has no body we read
    beast::flat_buffer buffer;
    while (!parser.is_header_done()) {
        stream.expires_after(call.request.timeout);
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        if (ec == beast::error::timeout)
            fail(HttpErrorKind::Timeout, "Tunnel connection timed out" + where + ". (timeout=" + call.timeout_text() + ")");
        if (ec) fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + ec.message() + where);
    }
    const auto& answer = parser.get();
    if (answer.result_int() / 100 != 2)
        fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: " + std::to_string(answer.result_int()) + " " +
                                                   std::string(answer.reason()) + where);
    // bytes after the answer would be taken for the server's TLS records
    if (buffer.size() != 0)
        fail(HttpErrorKind::ConnectionFailure, "Tunnel connection failed: unexpected data after the answer" + where);
}

/// The error for a failed read of the answer.
HttpError read_failure(const error_code& ec, bool got_some, const Call& call) {
    if (ec == beast::error::timeout)
        return {HttpErrorKind::Timeout, "Read timed out. (read timeout=" + call.timeout_text() + ")"};
    if (ec == http::error::end_of_stream)
        return {HttpErrorKind::ConnectionFailure, "Connection aborted: the server closed the connection without answering"};
    if (ec == http::error::partial_message)
        return {HttpErrorKind::HttpFailure, "Connection broken: the answer ended before it was complete"};
    if (ec == http::error::body_limit)
        return {HttpErrorKind::HttpFailure,
                "The answer body is larger than the limit of " + std::to_string(call.request.max_body_size) + " bytes"};
    if (ec == http::error::header_limit)
        return {HttpErrorKind::HttpFailure,
                "The answer header is larger than the limit of " + std::to_string(ANSWER_HEADER_LIMIT) + " bytes"};
    if (is_http_error(ec)) return {HttpErrorKind::HttpFailure, "Invalid HTTP answer: " + ec.message()};
    if (is_tls_error(ec)) return {HttpErrorKind::TlsFailure, "TLS error while reading the answer: " + ec.message()};
    if (got_some) return {HttpErrorKind::HttpFailure, "Connection broken: " + ec.message()};
    return {HttpErrorKind::ConnectionFailure, "Connection aborted: " + ec.message()};
}

/// Sends the request and reads the answer; each write and each read has
/// the call's timeout.
template <typename Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, const Call& call) {
    auto& socket = beast::get_lowest_layer(stream);
    auto message = build_message(call);
    const bool head = message.method() == http::verb::head;

    http::request_serializer<http::string_body> serializer(message);
    while (!serializer.is_done()) {
        socket.expires_after(call.request.timeout);
        auto [ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
        if (ec == beast::error::timeout)
            fail(HttpErrorKind::Timeout, "Write timed out. (write timeout=" + call.timeout_text() + ")");
        if (is_tls_error(ec)) fail(HttpErrorKind::TlsFailure, "TLS error while sending the request: " + ec.message());
        if (ec) fail(HttpErrorKind::ConnectionFailure, "Connection aborted: " + ec.message());
    }

    beast::flat_buffer buffer;
    for (int interim = 0;; ++interim) {
        if (interim > MAX_INTERIM_ANSWERS) fail(HttpErrorKind::HttpFailure, "Invalid HTTP answer: too many interim answers");
        http::response_parser<http::string_body> parser;
        parser.header_limit(ANSWER_HEADER_LIMIT);
        parser.body_limit(call.request.max_body_size);
        if (head) parser.skip(true);
        while (!parser.is_done()) {
            socket.expires_after(call.request.timeout);
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
            if (ec == ssl::error::stream_truncated) {
                // a TLS peer that closes without close_notify: an end of
                // stream, which completes an answer that runs until the close
                ec = http::error::end_of_stream;
                if (parser.got_some()) {
                    error_code eof_ec;
                    parser.put_eof(eof_ec);
                    ec = eof_ec ? error_code(http::error::partial_message) : error_code();
                }
            }
            if (ec) throw CallFailed{read_failure(ec, parser.got_some(), call)};
        }
        auto& answer = parser.get();
        // interim answers (100 Continue and the like) precede the real one
        if (answer.result_int() / 100 == 1 && answer.result_int() != 101) continue;

        HttpResponse response;
        response.status_code = answer.result_int();
        for (const auto& field : answer)
            response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        response.body = std::move(answer.body());
        error_code ignored;
        socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return response;
    }
}

asio::awaitable<HttpResponse> perform_or_fail(const HttpRequest& request) {
    const Call call = prepare(request);
    auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream socket(executor);
    co_await connect(socket, call);

    if (!call.url.is_https()) co_return co_await exchange(socket, call);

    std::string reason;
    const auto context = client_tls_context(request.tls, reason);
    if (!context) fail(HttpErrorKind::TlsFailure, reason);
    if (call.proxy) co_await open_tunnel(socket, call);

    ssl::stream<beast::tcp_stream> stream(std::move(socket), *context);
    SSL* handle = stream.native_handle();
    const bool ip_host = is_ip_literal(call.url.host);
    // server name indication carries host names only, never addresses
    if (!ip_host && SSL_set_tlsext_host_name(handle, call.url.host.c_str()) != 1)
        fail(HttpErrorKind::TlsFailure, "Cannot set the TLS server name '" + call.url.host + "'");
    if (request.tls.verify) {
        const int set = ip_host ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), call.url.host.c_str())
                                : SSL_set1_host(handle, call.url.host.c_str());
        if (set != 1) fail(HttpErrorKind::TlsFailure, "Cannot set the expected TLS host name '" + call.url.host + "'");
        SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }

    beast::get_lowest_layer(stream).expires_after(request.timeout);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (ec == beast::error::timeout)
        fail(HttpErrorKind::Timeout, "TLS handshake with " + call.url.host_port() + " timed out. (timeout=" +
                                         call.timeout_text() + ")");
    if (ec) {
        const long verify_result = SSL_get_verify_result(handle);
        const std::string why = request.tls.verify && verify_result != X509_V_OK
                                    ? std::string("certificate verify failed: ") +
                                          X509_verify_cert_error_string(verify_result)
                                    : ec.message();
        fail(HttpErrorKind::TlsFailure, "TLS handshake with " + call.url.host_port() + " failed: " + why);
    }
    co_return co_await exchange(stream, call);
}

asio::awaitable<HttpResult> perform(HttpRequest request) {
    try {
        co_return HttpResult(co_await perform_or_fail(request));
    } catch (const CallFailed& failed) {
        co_return HttpResult(failed.error);
    }
}

}  // namespace

HttpClient::HttpClient(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

HttpClient::HttpClient(boost::asio::io_context& context) : executor_(context.get_executor()) {}

void HttpClient::async_request(HttpRequest request, Completion handler) const {
    // the call's own strand keeps its timers and socket in order even when
    // several threads run the context
    asio::co_spawn(asio::make_strand(executor_), perform(std::move(request)),
                   [executor = executor_, handler = std::move(handler)](std::exception_ptr error,
                                                                        HttpResult result) mutable {
                       if (error) {
                           std::string message = "Unexpected error during the HTTP call";
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               message += ": " + std::string(e.what());
                           } catch (...) {
                           }
                           result = HttpResult(HttpError{HttpErrorKind::HttpFailure, std::move(message)});
                       }
                       asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                           handler(std::move(result));
                       });
                   });
}

HttpResult http_request_blocking(const HttpRequest& request) {
    asio::io_context context;
    std::optional<HttpResult> outcome;
    HttpClient(context).async_request(request, [&outcome, &context](HttpResult result) {
        outcome = std::move(result);
        // a name resolution left behind by a timeout must not hold the caller
        context.stop();
    });
    context.run();
    if (!outcome) return HttpResult(HttpError{HttpErrorKind::HttpFailure, "The HTTP call ended without an outcome"});
    return std::move(*outcome);
}

}  // namespace korvel
