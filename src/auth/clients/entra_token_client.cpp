/*
 * Sends OAuth2 token requests as form posts and returns the JSON object that comes back. Each
 * grant builds its field list, form_body encodes the values, and post_form_ adds the settings
 * shared by both grants and hands the request to the executor's connection pool. An OAuth2 refusal
 * is a result here, not an error, so callers must look inside the object.
 */
#include "auth/clients/entra_token_client.hpp"

#include <stdexcept>

#include "net/http_client.hpp"
#include "net/http_connection_pool.hpp"

namespace korvel {
namespace {

// Only values are encoded; names go in as written and must need no encoding. An empty value still
// yields "name=".
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += name;
        body += '=';
        body += form_encode(value);
    }
    return body;
}

}  // namespace

std::string form_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        // Without the cast a byte above 127 could be negative and the shift below would index
        // before the table. With it, byte 0xC3 gives 12 and 3, written as "%C3"; a space becomes
        // "%20", not "+".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

EntraTokenClient::EntraTokenClient(boost::asio::any_io_executor executor, EntraTokenClientSettings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)) {
    // Works on a copy, so settings() still shows the authority as configured. "host/tenant//" and
    // "host/tenant" give the same URL.
    std::string authority = settings_.authority;
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    token_url_ = authority + "/oauth2/v2.0/token";
}

void EntraTokenClient::async_password_grant(const std::string& username, const std::string& password,
                                            Completion done) const {
    post_form_(form_body({{"grant_type", "password"},
                          {"client_id", settings_.client_id},
                          {"client_secret", settings_.client_secret},
                          {"username", username},
                          {"password", password},
                          {"scope", settings_.scope}}),
               std::move(done));
}

void EntraTokenClient::async_client_credentials_grant(Completion done) const {
    post_form_(form_body({{"grant_type", "client_credentials"},
                          {"client_id", settings_.client_id},
                          {"client_secret", settings_.client_secret},
                          {"scope", settings_.scope}}),
               std::move(done));
}

void EntraTokenClient::post_form_(std::string body, Completion done) const {
    HttpRequest request;
    request.method = "POST";
    request.url = token_url_;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.body = std::move(body);
    request.timeout = settings_.timeout;
    request.tls = settings_.tls;
    request.max_body_size = MAX_ANSWER_SIZE;
    // The callback captures done alone, so the answer can be delivered after this client object is
    // gone.
    HttpConnectionPool::of(executor_).async_request(std::move(request), [done = std::move(done)](HttpResult result) {
        if (!result.ok()) {
            const HttpError& error = result.error();
            done(std::make_exception_ptr(std::runtime_error(std::string(to_string(error.kind)) + ": " + error.message)),
                 nullptr);
            return;
        }
        const HttpResponse& response = result.response();
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so
        // falls into the same branch as an array or a bare string. The status only enters the
        // error text: a 400 with an object is passed on as a result.
        nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
        if (!answer.is_object()) {
            done(std::make_exception_ptr(std::runtime_error("The token endpoint answered HTTP " +
                                                            std::to_string(response.status_code) +
                                                            " without a JSON object")),
                 nullptr);
            return;
        }
        done(nullptr, std::move(answer));
    });
}

}  // namespace korvel
