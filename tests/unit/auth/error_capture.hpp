#pragma once

// An error reduced to what tests compare: its kind name and its message.

#include <exception>
#include <functional>
#include <ostream>
#include <string>

#include "exceptions/base_error.hpp"

namespace korvel::test {

struct Failure {
    std::string kind;  ///< empty when there was no error
    std::string message;
    bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Failure& f) {
    return out << (f.kind.empty() ? "no error" : f.kind + "('" + f.message + "')");
}

inline Failure failure_of(const std::exception_ptr& error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return {error_kind(e), e.what()};
    } catch (...) {
        return {"<not a std::exception>", ""};
    }
}

/// What `call` throws, or no error.
inline Failure failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return failure_of(std::current_exception());
    }
    return {};
}

}  // namespace korvel::test
