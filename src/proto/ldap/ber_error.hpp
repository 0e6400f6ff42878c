#pragma once

#include <stdexcept>
#include <string>

namespace korvel::ldap {

/// Why BER octets (or an LDAP message built from them) were refused.
enum class BerErrorReason {
    Truncated,           ///< the input ends inside an identifier or a length
    LengthPastEnd,       ///< a length runs past the end of its enclosing data
    IndefiniteLength,    ///< the 0x80 indefinite form, which LDAP forbids
    UnsupportedTag,      ///< a multi-octet tag number (LDAP uses none)
    WrongTag,            ///< an element other than the one the grammar expects here
    BadBoolean,          ///< a BOOLEAN whose content is not exactly one octet
    BadInteger,          ///< an INTEGER or ENUMERATED with no content or more than eight octets
    IntegerOutOfRange,   ///< an INTEGER or ENUMERATED outside the range its field allows
    BadNull,             ///< a NULL with content
    TrailingData,        ///< octets left after the last element a structure allows
    MessageTooLarge,     ///< a message over MAX_LDAP_MESSAGE_SIZE
    NestingTooDeep,      ///< filters nested deeper than MAX_FILTER_DEPTH
    InvalidValue,        ///< a well-formed element whose value the grammar does not allow
};

/// A BER or LDAP decoding failure; `what()` is a one-line reason for a log.
class BerError : public std::runtime_error {
public:
    BerError(BerErrorReason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    BerErrorReason reason() const noexcept { return reason_; }

private:
    BerErrorReason reason_;
};

}  // namespace korvel::ldap
