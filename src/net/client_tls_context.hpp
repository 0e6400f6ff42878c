#pragma once

#include "net/http_request.hpp"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace korvel {

/// The client TLS context for `options`, shared by every call with the same
/// options: loading a trust store costs far more than one call, so contexts
/// are kept (keyed by the verify switch and the CA file's path, size and
/// modification time). With `ca_bundle_file` the file is the only trust
/// source; otherwise the system's default trust store is used. No value and
/// `error` set when the CA file cannot be loaded. Safe from any thread.
std::shared_ptr<boost::asio::ssl::context> client_tls_context(const HttpTlsOptions& options, std::string& error);

}  // namespace korvel
