#include "net/http_client.hpp"

#include "net/http_exchange.hpp"
#include "net/stream_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <exception>
#include <optional>

namespace korvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<HttpResponse> perform_or_fail(const HttpRequest& request) {
    HttpCall call = prepare_http_call(request);
    // not in one expression with the braced options below: GCC 12 destroys
    // such a temporary twice when the expression also holds a co_await
    const auto executor = co_await asio::this_coro::executor;
    StreamConnector connector(executor, call.url, {request.timeout, request.tls, false});
    if (connector.proxy()) call.proxy = &*connector.proxy();
    co_await connector.open();
    HttpExchangeState state;
    if (!call.url.is_https()) {
        beast::tcp_stream stream = connector.take_plain();
        co_return co_await http_exchange(stream, call, state);
    }
    StreamConnector::TlsStream stream = connector.take_tls();
    co_return co_await http_exchange(stream, call, state);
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
                       if (error) result = unexpected_http_failure(error);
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
