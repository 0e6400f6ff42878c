#pragma once

#include <memory>
#include <string>

#include "auth/append_mode.hpp"
#include "auth/handlers/abstract_replier.hpp"

namespace korvel {

/// The replier of an LDAP bind held back for the second factor: its accept
/// is a bind success, its reject invalid credentials.
class AbstractLdapReplier : public AbstractReplier {
public:
    /// The bind password parsed for an appended method or code.
    virtual const AppendMode& append_mode() const = 0;
    /// The user principal name that Entra ID checks; the user name elsewhere.
    virtual const std::string& entra_username() const = 0;
};

using LdapReplierPtr = std::shared_ptr<AbstractLdapReplier>;

}  // namespace korvel
