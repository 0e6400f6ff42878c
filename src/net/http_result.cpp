/*
 * Searches an answer's header fields and turns error kinds into fixed text.
 */
#include "net/http_result.hpp"

#include "net/ascii_text.hpp"

namespace korvel {

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        // The pointer leads into headers, so it holds only until that vector changes.
        if (ascii_iequals(field, name)) return &value;
    }
    return nullptr;
}

std::string_view to_string(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::ConnectionFailure: return "ConnectionFailure";
        case HttpErrorKind::Timeout: return "Timeout";
        case HttpErrorKind::TlsFailure: return "TlsFailure";
        case HttpErrorKind::HttpFailure: return "HttpFailure";
    }
    // Reached only for a value outside the enumeration.
    return "HttpFailure";
}

}  // namespace korvel
