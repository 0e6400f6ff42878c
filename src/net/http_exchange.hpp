#pragma once

#include "net/http_proxy.hpp"
#include "net/http_request.hpp"
#include "net/http_result.hpp"
#include "net/http_url.hpp"
#include "net/stream_connector.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <exception>
#include <string>

namespace korvel {

/// One request, checked and ready to go on the wire.
struct HttpCall {
    const HttpRequest& request;
    HttpUrl url;
    /// The proxy the call goes through, if any (the connector's choice).
    const ProxyServer* proxy = nullptr;
};

/// Checks the caller's request before anything goes on the wire (the proxy
/// address is checked later, by the connector). Throws HttpFailed.
HttpCall prepare_http_call(const HttpRequest& request);

/// How one request and answer went on a connection, beyond the answer.
struct HttpExchangeState {
    /// In: the connection may be kept for a later call (no "Connection: close").
    bool keep_alive = false;
    /// Out: request bytes the stream took before the exchange ended.
    std::size_t bytes_written = 0;
    /// Out: the answer was complete, self-delimited and allows another
    /// request on the connection, and nothing followed it.
    bool reusable = false;
};

/// Sends the request and reads the answer; each write and each read has the
/// call's timeout. Throws HttpFailed with the error of the step that failed.
/// Without keep_alive, or when the answer is not reusable, the connection is
/// shut down afterwards.
boost::asio::awaitable<HttpResponse> http_exchange(boost::beast::tcp_stream& stream, const HttpCall& call,
                                                   HttpExchangeState& state);
boost::asio::awaitable<HttpResponse> http_exchange(StreamConnector::TlsStream& stream, const HttpCall& call,
                                                   HttpExchangeState& state);

/// The outcome of a call that ended with an error escaping the call itself
/// (not an HttpFailed): an HTTP failure naming it.
HttpResult unexpected_http_failure(const std::exception_ptr& error);

}  // namespace korvel
