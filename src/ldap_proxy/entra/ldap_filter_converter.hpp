#pragma once

#include <string>
#include <string_view>

#include "logging/abstract_logger.hpp"
#include "proto/ldap/filter.hpp"

namespace korvel {

/// Turns the search filter a client sent (as the codec decoded it) into its
/// RFC 4515 text, which is what the directory tree evaluates.
class LdapFilterConverter {
public:
    explicit LdapFilterConverter(LoggerPtr logger);

    /// The filter's text: attribute descriptions decoded as text, assertion
    /// values decoded and escaped ("*", "(", ")", "\" and NUL as \2a, \28,
    /// \29, \5c, \00). Failures are logged and raised as LdapResultError
    /// unwillingToPerform (53) "Cannot convert filter to text: {e}".
    std::string convert_filter_to_text(const ldap::Filter& filter) const;

    /// The text of one octet string of a filter: UTF-8, with U+FFFD in place
    /// of every byte that is not part of a well-formed sequence.
    static std::string decode_ber_value(std::string_view octets);

private:
    LoggerPtr logger_;
};

}  // namespace korvel
