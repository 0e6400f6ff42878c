#include "net/http_result.hpp"

#include <algorithm>
#include <cctype>

namespace korvel {

const std::string* HttpResponse::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (field.size() == name.size() &&
            std::equal(field.begin(), field.end(), name.begin(), [](unsigned char a, unsigned char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return &value;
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
    return "HttpFailure";
}

}  // namespace korvel
