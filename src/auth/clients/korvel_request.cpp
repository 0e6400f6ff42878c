/*
 * Builds signed POST requests for the MFA service and turns each result into either a JSON object
 * or an exception. Request::http_request signs the very text it then sends. process_answer checks
 * in stages: transport error, decodable object, 5xx status, error named in the result, transaction
 * status, overall status. The first stage that fails decides the exception type, so reordering the
 * stages changes what callers catch.
 */
#include "auth/clients/korvel_request.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "exceptions/connection_failure.hpp"
#include "environment.hpp"
#include "exceptions/api_exceptions.hpp"
#include "exceptions/connection_failure.hpp"
#include "version.hpp"

namespace korvel {
namespace {

using Json = nlohmann::json;

/// Answers nested deeper than this are refused as undecodable: rendering or
/// copying a value recurses once per level.
constexpr int MAX_ANSWER_DEPTH = 64;

// Thrown out of the parser callback to abandon a parse midway. It does not derive from
// Json::exception, so decode_object needs a separate catch for it.
struct TooDeep {};

/// The answer body as a JSON object, or absent when it is not one.
std::optional<Json> decode_object(const std::string& body) {
    // The callback runs while the text is being parsed, so an answer that is too deep is dropped
    // before the rest of it is built. Returning true keeps the value just parsed.
    const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_ANSWER_DEPTH) throw TooDeep{};
        return true;
    };
    try {
        Json answer = Json::parse(body, limit_depth);
        // Valid JSON of another kind, such as an array or a number, falls through to the same
        // empty result as malformed text.
        if (answer.is_object()) return answer;
    } catch (const Json::exception&) {
    } catch (const TooDeep&) {
    }
    return std::nullopt;
}

/// A value as it appears inside a message: text as written, anything else
/// as compact JSON, nothing for an absent member.
std::string as_text(const Json* value) {
    if (value == nullptr) return {};
    if (value->is_string()) return value->get<std::string>();
    // The replace handler keeps dump() from throwing on invalid UTF-8 while an error message is
    // being put together.
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Gives a pointer into `object`, usable only while that object lives unchanged. An absent member
// gives nullptr, whereas a member holding JSON null gives a valid pointer to that null.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

/// Maps the "exception" member of an object "result"; names outside the
/// table raise nothing.
void raise_mapped_exception(const Json& result) {
    const Json* exception = member(result, "exception");
    if (exception == nullptr || !exception->is_string()) return;
    const auto& name = exception->get_ref<const std::string&>();
    const std::string error_message = as_text(member(result, "errorMessage"));

    if (name == KorvelUserBypassedException::get_name()) throw KorvelUserBypassedException("User bypassed.");
    if (name == KorvelTransactionExpiredException::get_name())
        throw KorvelTransactionExpiredException("Transaction expired.");
    if (name == KorvelMissingFieldException::get_name())
        throw KorvelMissingFieldException(error_message + ": " + as_text(member(result, "name")) +
                                          ". Make sure you set \"Authentication Proxy\" as an application type in "
                                          "Admin Console.");
    // a push that cannot be sent is an API error so that the next method is tried
    if (name == KorvelSendPushException::get_name())
        throw KorvelApiException("Unable to send a push notification. Probably no app was configured by the user.");
    if (name == KorvelApplicationNotFoundException::get_name())
        throw KorvelApplicationNotFoundException("Application not found, please verify your korvel_token");
    if (name == KorvelInvalidSignatureException::get_name())
        throw KorvelInvalidSignatureException("Invalid signature, please verify your korvel_secret");
    if (name == KorvelUnsupportedVersionException::get_name())
        throw KorvelUnsupportedVersionException("Your current version of Korvel Authentication Proxy (" +
                                                std::string(VERSION) + ") is no longer supported.");
    // a refused security-key password is reported like a wrong code
    if (name == KorvelPasscodeException::get_name() || name == KorvelSecurityKeyException::get_name())
        throw KorvelPasscodeException(error_message);
}

[[noreturn]] void raise_network_error(const HttpError& error) {
    switch (error.kind) {
        case HttpErrorKind::TlsFailure:
            throw TlsFailure(
                "SSL error occurred. File ca-bundle.pem might be invalid. If the error persists, please reinstall the "
                "Korvel Authentication Proxy or contact support at " +
                support_url() +
                ". For immediate results you can remove the ca-bundle.pem file from config directory, but this will "
                "reduce the security level. Do it at your own risk. Reason: " +
                error.message);
        case HttpErrorKind::Timeout:
            throw ConnectionFailure("Korvel request timed out.");
        case HttpErrorKind::ConnectionFailure:
            throw ConnectionFailure("Unable to contact the Korvel API server. " + error.message);
        // Leaves the switch for the throw at the end, so the function never returns whatever the
        // kind is.
        case HttpErrorKind::HttpFailure:
            break;
    }
    throw HttpFailure(error.message);
}

}  // namespace

// Takes the body by value so that the text signed and the text sent are one and the same string;
// serialising it again in between could break the signature.
HttpRequest Request::http_request(std::string body) const {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {
        {"Accept", "application/json, text/javascript, */*; q=0.01"},
        {"Content-Type", "application/json"},
        {std::string(SIGNATURE_HEADER), korvel_signature(secret, body)},
    };
    // The move has to stay after the headers are filled, because korvel_signature reads `body`
    // there and a moved-from string would give a signature for different content.
    request.body = std::move(body);
    // Zero and negative timeouts both select the default.
    request.timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(DEFAULT_KORVEL_TIMEOUT);
    request.tls.verify = environment_switches().verify_ssl;
    if (ca_certs_bundle) request.tls.ca_bundle_file = ca_certs_bundle->string();
    return request;
}

// Computes HMAC-SHA256 over the body with the secret as key and returns it as 64 lowercase hex
// characters, two for each of the 32 digest bytes.
std::string korvel_signature(std::string_view secret, std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // OpenSSL reads a null key as "no key": empty texts are passed as a real, empty buffer
    static const unsigned char empty = 0;
    const void* key = secret.empty() ? &empty : static_cast<const void*>(secret.data());
    const auto* data = body.empty() ? &empty : reinterpret_cast<const unsigned char*>(body.data());
    if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, body.size(), digest, &length) == nullptr)
        throw std::runtime_error("HMAC-SHA256 is not available");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte goes first: 0xa7 is written as "a7".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

// Returns the whole answer object, not just its "result", once all checks have passed; every
// failure leaves as an exception.
Json process_answer(const HttpResult& result) {
    if (!result.ok()) raise_network_error(result.error());
    const HttpResponse& response = result.response();
    const auto status_code = static_cast<int>(response.status_code);

    // Decoding precedes the status check, so a 502 with an HTML page as its body raises
    // KorvelApiException with the status in its text, not KorvelApiServerError.
    auto decoded = decode_object(response.body);
    if (!decoded)
        throw KorvelApiException("Cannot decode the response from the Korvel API. Response status: " +
                                 std::to_string(status_code));
    Json& answer = *decoded;

    // Only 5xx codes are rejected by number. A 4xx answer with a JSON object is judged by its
    // content below.
    if (status_code >= 500 && status_code <= 599)
        throw KorvelApiServerError(status_code, "Korvel responded with " + std::to_string(status_code) +
                                                    " status code. Error message: " +
                                                    as_text(member(answer, "message")));

    // An answer without "result" is returned at once and its "status" is not looked at. A "result"
    // that is JSON null still goes through the final check.
    const Json* result_value = member(answer, "result");
    if (result_value == nullptr) return answer;

    if (result_value->is_object()) {
        // Runs before the overall status is tested, so that a known error name keeps its specific
        // exception type instead of ending in the general one below. An unknown name returns and
        // the checks go on.
        raise_mapped_exception(*result_value);
        // This is the status inside "result", separate from the outer one read later. Values other
        // than "waiting" and "denied" pass, so callers still have to look at the returned object.
        if (const Json* status = member(*result_value, "status"); status != nullptr && status->is_string()) {
            if (*status == "waiting") throw KorvelUserNotApprovedException("User not approved by admin.");
            if (*status == "denied") throw KorvelUserDeniedException("Access denied.");
        }
    }

    const Json* status = member(answer, "status");
    // A missing, non-string or differently spelled status counts as failure. With "result" set to
    // "bad tid" and "status" set to "FAIL", the message begins "Korvel responded with error: bad
    // tid".
    if (status == nullptr || *status != "OK")
        throw KorvelApiException("Korvel responded with error: " + as_text(result_value) +
                                 ". Make sure you provided valid Korvel token and secret inside your config file and "
                                 "try again.");
    return answer;
}

}  // namespace korvel
