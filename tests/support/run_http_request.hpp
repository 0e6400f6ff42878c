#pragma once

#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "net/http_client.hpp"
#include "support/run_until.hpp"

namespace korvel::test {

/// Sends `request` through an HttpClient on `io`, runs `io` (and whatever
/// test peers live on it) until the answer comes, and returns it; an
/// HttpFailure when it does not come within the bound of run_until.
inline HttpResult run_http_request(boost::asio::io_context& io, HttpRequest request) {
    std::optional<HttpResult> outcome;
    HttpClient(io).async_request(std::move(request), [&](HttpResult result) { outcome = std::move(result); });
    run_until(io, [&] { return outcome.has_value(); });
    if (!outcome) return HttpResult(HttpError{HttpErrorKind::HttpFailure, "test: the call did not end"});
    return std::move(*outcome);
}

}  // namespace korvel::test
