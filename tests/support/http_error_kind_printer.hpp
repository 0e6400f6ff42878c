#pragma once

#include <ostream>

#include "net/http_result.hpp"

namespace korvel {

/// Shows the kind by name in test failures.
inline void PrintTo(HttpErrorKind kind, std::ostream* out) { *out << to_string(kind); }

}  // namespace korvel
