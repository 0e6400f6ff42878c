#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvel::ldap {

/// LDIF text that cannot be read. `what()` reads "LDIF line {n}: {reason}";
/// the whole text is refused, never a part of it.
class LdifError : public std::runtime_error {
public:
    LdifError(std::size_t line, const std::string& reason)
        : std::runtime_error("LDIF line " + std::to_string(line) + ": " + reason), line_(line) {}

    /// The 1-based number of the line where reading stopped.
    std::size_t line() const noexcept { return line_; }

private:
    std::size_t line_;
};

}  // namespace korvel::ldap
