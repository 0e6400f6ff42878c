/*
 * Checks a caller's request, writes it to a connected stream and reads back the answer, for plain
 * TCP and TLS alike. prepare_http_call comes first and throws on bad input; its HttpCall then goes
 * to http_exchange, where one template builds the message, writes it piece by piece and reads
 * until a final answer is parsed. The HttpExchangeState tells the caller, even after a throw, how
 * many bytes went out and whether the connection can carry another request.
 */
#include "net/http_exchange.hpp"

#include "net/ascii_text.hpp"
#include "net/seconds_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>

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

std::string timeout_text(const HttpCall& call) { return seconds_text(call.request.timeout); }

bool is_token(std::string_view text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
    });
}

// The explicit length 3 keeps the NUL in the searched set; without it the literal would end at
// that NUL. An empty value passes.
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

http::request<http::string_body> build_message(const HttpCall& call, bool keep_alive) {
    const HttpRequest& request = call.request;
    http::request<http::string_body> message;
    if (const auto verb = http::string_to_verb(request.method); verb != http::verb::unknown) message.method(verb);
    else message.method_string(request.method);
    // Plain http through a proxy puts the full URL in the request line, so the proxy knows where
    // to forward it; other calls send the target alone.
    const bool absolute = call.proxy && !call.url.is_https();
    message.target(absolute ? call.url.absolute_form() : call.url.target);
    message.version(11);
    message.set(http::field::host, call.url.authority());
    for (const auto& [name, value] : request.headers) {
        // insert adds a field even when its name is already present, so repeated names go out side
        // by side; set would keep just the last.
        if (!is_reserved_field(name)) message.insert(name, value);
    }
    // set runs after the caller's fields, so it replaces a Proxy-Authorization given among them.
    if (absolute && call.proxy->has_credentials())
        message.set(http::field::proxy_authorization, call.proxy->basic_authorization());
    message.body() = request.body;
    const auto verb = message.method();
    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch)
        message.content_length(request.body.size());
    // HTTP/1.1 keeps a connection open unless told otherwise
    if (!keep_alive) message.set(http::field::connection, "close");
    return message;
}

/// The error for a failed read of the answer.
HttpError read_failure(const error_code& ec, bool got_some, const HttpCall& call) {
    // The order counts: end_of_stream, partial_message, body_limit and header_limit belong to the
    // category that is_http_error tests, so they must be matched before it to get their own text.
    if (ec == beast::error::timeout)
        return {HttpErrorKind::Timeout, "Read timed out. (read timeout=" + timeout_text(call) + ")"};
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
    // For other errors, such as a connection reset, it matters whether part of an answer had
    // arrived: if so the answer is broken, if not the connection failed.
    if (got_some) return {HttpErrorKind::HttpFailure, "Connection broken: " + ec.message()};
    return {HttpErrorKind::ConnectionFailure, "Connection aborted: " + ec.message()};
}

template <typename Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, const HttpCall& call, HttpExchangeState& state) {
    auto& socket = beast::get_lowest_layer(stream);
    auto message = build_message(call, state.keep_alive);
    const bool head = message.method() == http::verb::head;
    // Reset before the first wait, so a throw further down leaves reusable false and no count from
    // an earlier exchange.
    state.bytes_written = 0;
    state.reusable = false;

    http::request_serializer<http::string_body> serializer(message);
    while (!serializer.is_done()) {
        // Renewed for each partial write, so a long body may take longer than the timeout in total
        // while bytes keep moving.
        socket.expires_after(call.request.timeout);
        auto [ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
        // Added before the error checks, so bytes reported along with an error count too.
        state.bytes_written += n;
        if (ec == beast::error::timeout)
            throw_http_error(HttpErrorKind::Timeout, "Write timed out. (write timeout=" + timeout_text(call) + ")");
        if (is_tls_error(ec))
            throw_http_error(HttpErrorKind::TlsFailure, "TLS error while sending the request: " + ec.message());
        if (ec) throw_http_error(HttpErrorKind::ConnectionFailure, "Connection aborted: " + ec.message());
    }

    // Shared by the rounds below: one read can bring an interim answer and the start of the next,
    // and what a parser leaves here is where the next parser begins.
    beast::flat_buffer buffer;
    for (int interim = 0;; ++interim) {
        // Rounds 0 to 15 may each read an interim answer and round 16 the final one; if round 16
        // reads yet another interim answer, round 17 throws.
        if (interim > MAX_INTERIM_ANSWERS)
            throw_http_error(HttpErrorKind::HttpFailure, "Invalid HTTP answer: too many interim answers");
        http::response_parser<http::string_body> parser;
        parser.header_limit(ANSWER_HEADER_LIMIT);
        parser.body_limit(call.request.max_body_size);
        // An answer to HEAD may state a Content-Length yet has no body; without skip the parser
        // would wait for bytes that never come.
        if (head) parser.skip(true);
        while (!parser.is_done()) {
            socket.expires_after(call.request.timeout);
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
            if (ec == ssl::error::stream_truncated) {
                // a TLS peer that closes without close_notify: an end of
                // stream, which completes an answer that runs until the close
                ec = http::error::end_of_stream;
                // With nothing received, end_of_stream stays and becomes a connection failure.
                // Otherwise put_eof decides: an answer without a stated length is complete, while
                // one cut short of its Content-Length becomes partial_message.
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
        // keep_alive() is false for HTTP/1.0 without keep-alive, for
        // "Connection: close" and for an answer that runs until the close;
        // bytes after the answer were never asked for
        state.reusable = state.keep_alive && parser.keep_alive() && buffer.size() == 0 &&
                         answer.result_int() != 101 && socket.socket().is_open();
        if (!state.reusable) {
            error_code ignored;
            socket.socket().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            // Clears the deadline of the last read, which could otherwise expire during a later
            // use of the kept connection.
            socket.expires_never();
        }
        co_return response;
    }
}

}  // namespace

HttpCall prepare_http_call(const HttpRequest& request) {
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
    // The HttpCall refers to the caller's request instead of copying it, so the request must
    // outlive the call.
    return HttpCall{request, std::move(*url)};
}

asio::awaitable<HttpResponse> http_exchange(beast::tcp_stream& stream, const HttpCall& call,
                                            HttpExchangeState& state) {
    // The coroutine starts when the result is awaited and works on references, so stream, call and
    // state must live until it ends.
    return exchange(stream, call, state);
}

asio::awaitable<HttpResponse> http_exchange(StreamConnector::TlsStream& stream, const HttpCall& call,
                                            HttpExchangeState& state) {
    return exchange(stream, call, state);
}

// The pointer must not be null, as rethrow_exception needs an exception. One not derived from
// std::exception yields the fixed text alone.
HttpResult unexpected_http_failure(const std::exception_ptr& error) {
    std::string message = "Unexpected error during the HTTP call";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message += ": " + std::string(e.what());
    } catch (...) {
    }
    return HttpResult(HttpError{HttpErrorKind::HttpFailure, std::move(message)});
}

}  // namespace korvel
