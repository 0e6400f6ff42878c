/*
 * Turns an Entra ID token answer into a verdict on a user's password. The constructors copy the
 * configured source into the settings of one token client, and verify sends the user's name and
 * password through it. The answer is read in a fixed order: a transport error first, then an
 * access token, then the error code, so a login ends in success, InvalidCredentialsException or
 * ConnectionFailure.
 */
#include "auth/clients/entra_ropc_auth_source.hpp"

#include "environment.hpp"
#include "exceptions/connection_failure.hpp"
#include "exceptions/primary_auth_exception.hpp"

namespace korvel {
namespace {

HttpTlsOptions default_tls() {
    HttpTlsOptions tls;
    tls.verify = environment_switches().verify_ssl;
    return tls;
}

EntraTokenClientSettings client_settings(const EntraAuthSourceConfig& source, HttpTlsOptions tls) {
    EntraTokenClientSettings settings;
    settings.authority = source.authority_or_default();
    settings.client_id = source.client_id;
    settings.client_secret = source.client_secret;
    settings.scope = source.graph_default_scope();
    settings.timeout = std::chrono::seconds(source.http_timeout_seconds);
    settings.tls = std::move(tls);
    return settings;
}

// An absent member and one that is not a string both read as empty, so verify needs one test for
// either; an "error" of 7 ends as "unknown_error".
std::string text_member(const nlohmann::json& result, const char* name) {
    const auto found = result.find(name);
    return found != result.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

EntraROPCAuthSource::EntraROPCAuthSource(boost::asio::any_io_executor executor, const EntraAuthSourceConfig& source,
                                         LoggerPtr logger)
    : EntraROPCAuthSource(std::move(executor), source, std::move(logger), default_tls()) {}

// The given TLS options are used as they are; only the shorter constructor consults the
// environment switch, through default_tls.
EntraROPCAuthSource::EntraROPCAuthSource(boost::asio::any_io_executor executor, const EntraAuthSourceConfig& source,
                                         LoggerPtr logger, HttpTlsOptions tls)
    : tenant_id(source.tenant_id),
      client_id(source.client_id),
      logger_(std::move(logger)),
      client_(std::move(executor), client_settings(source, std::move(tls))) {}

void EntraROPCAuthSource::verify(const std::string& username, const std::string& password, Done done) const {
    // The callback keeps its own copies of the name and logger and no pointer to this object,
    // which may be gone when the answer comes.
    client_.async_password_grant(username, password, [username, logger = logger_, done = std::move(done)](
                                                         std::exception_ptr error, nlohmann::json result) {
        if (error) {
            std::string text;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            }
            logger->warning("Entra ID transport error for user " + username + ": " + text);
            done(std::make_exception_ptr(ConnectionFailure("Entra ID: transport error: " + text)));
            return;
        }
        if (!text_member(result, "access_token").empty()) {
            logger->info("User " + username + " successfully completed primary authentication.");
            done(nullptr);
            return;
        }
        std::string code = text_member(result, "error");
        if (code.empty()) code = "unknown_error";
        std::string description = text_member(result, "error_description");
        if (description.empty()) description = code;
        logger->debug("Entra ID auth failed for " + username + ": " + code + " - " + description);
        // Only this code blames the credentials. Any other, say "invalid_client", becomes a
        // ConnectionFailure, so the user's password is not reported as wrong.
        if (code == "invalid_grant") {
            logger->info("User " + username + " tried to log in with incorrect credentials.");
            done(std::make_exception_ptr(InvalidCredentialsException()));
            return;
        }
        logger->error("Entra ID error for " + username + ": " + code + " - " + description);
        done(std::make_exception_ptr(ConnectionFailure("Entra ID: " + description)));
    });
}

}  // namespace korvel
