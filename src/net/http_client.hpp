#pragma once

#include "net/http_request.hpp"
#include "net/http_result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>

namespace korvel {

/// Asynchronous HTTP/1.1 calls on one executor: one connection per call
/// ("Connection: close"), redirects not followed (a 3xx answer is an answer
/// like any other), the proxy of the process environment applied at the time
/// of the call (https:// through a CONNECT tunnel, http:// in absolute form).
class HttpClient {
public:
    /// Receives the outcome of one call.
    using Completion = std::function<void(HttpResult)>;

    /// Calls run on `executor`, and their completions are posted to it.
    explicit HttpClient(boost::asio::any_io_executor executor);
    explicit HttpClient(boost::asio::io_context& context);

    /// Starts one call. `handler` runs exactly once, on the executor, never
    /// inside this function, with the answer or an error; it does not run if
    /// the executor's context is stopped and destroyed first.
    void async_request(HttpRequest request, Completion handler) const;

    const boost::asio::any_io_executor& executor() const { return executor_; }

private:
    boost::asio::any_io_executor executor_;
};

/// The same call for a thread that is not the event loop: drives a private
/// io_context on the calling thread until the call ends and never touches
/// the service's loop. Blocks for as long as the call takes.
HttpResult http_request_blocking(const HttpRequest& request);

}  // namespace korvel
