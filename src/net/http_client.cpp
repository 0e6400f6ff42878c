#include "net/http_client.hpp"

#include "net/ascii_text.hpp"
#include "net/http_proxy.hpp"
#include "net/http_url.hpp"
#include "net/seconds_text.hpp"
#include "net/stream_connector.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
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

/// What one call works with.
struct Call {
    const HttpRequest& request;
    HttpUrl url;
    /// The proxy the call goes through, if any (the connector's choice).
    const ProxyServer* proxy = nullptr;

    std::string timeout_text() const { return seconds_text(request.timeout); }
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

bool is_http_error(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

/// Checks the caller's request before anything goes on the wire (the
/// proxy address is checked next, by the connector).
Call prepare(const HttpRequest& request) {
    std::string reason;
    auto url = parse_http_url(request.url, &reason);
    // the address is masked in case it carries credentials
    if (!url)
        throw_http_error(HttpErrorKind::HttpFailure, "Invalid URL '" + mask_proxy_url(request.url) + "': " + reason);
    if (!is_token(request.method))
        throw_http_error(HttpErrorKind::HttpFailure, "Invalid request method '" + request.method + "'");
    for (const auto& [name, value] : request.headers) {
        // the value is not shown: it may be a secret
        if (!is_token(name) || !is_field_value(value))
            throw_http_error(HttpErrorKind::HttpFailure, "Invalid request header '" + name + "'");
    }
    if (request.timeout.count() <= 0)
        throw_http_error(HttpErrorKind::HttpFailure, "Invalid request: the timeout must be positive");
    return Call{request, std::move(*url)};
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
            throw_http_error(HttpErrorKind::Timeout, "Write timed out. (write timeout=" + call.timeout_text() + ")");
        if (is_tls_error(ec))
            throw_http_error(HttpErrorKind::TlsFailure, "TLS error while sending the request: " + ec.message());
        if (ec) throw_http_error(HttpErrorKind::ConnectionFailure, "Connection aborted: " + ec.message());
    }

    beast::flat_buffer buffer;
    for (int interim = 0;; ++interim) {
        if (interim > MAX_INTERIM_ANSWERS)
            throw_http_error(HttpErrorKind::HttpFailure, "Invalid HTTP answer: too many interim answers");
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
            if (ec) throw HttpFailed{read_failure(ec, parser.got_some(), call)};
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
    Call call = prepare(request);
    // not in one expression with the braced options below: GCC 12 destroys
    // such a temporary twice when the expression also holds a co_await
    const auto executor = co_await asio::this_coro::executor;
    StreamConnector connector(executor, call.url, {request.timeout, request.tls, false});
    if (connector.proxy()) call.proxy = &*connector.proxy();
    co_await connector.open();
    if (!call.url.is_https()) {
        beast::tcp_stream stream = connector.take_plain();
        co_return co_await exchange(stream, call);
    }
    StreamConnector::TlsStream stream = connector.take_tls();
    co_return co_await exchange(stream, call);
}

asio::awaitable<HttpResult> perform(HttpRequest request) {
    try {
        co_return HttpResult(co_await perform_or_fail(request));
    } catch (const HttpFailed& failed) {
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
