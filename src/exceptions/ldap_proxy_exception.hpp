#pragma once

#include "exceptions/base_error.hpp"

namespace korvel {

/// Root of the LDAP front end's error family: bind-name parsing, SASL binds,
/// a missing active source.
KORVEL_DECLARE_ERROR(LdapProxyException, BaseError);

/// A user search against the upstream directory that failed.
KORVEL_DECLARE_ERROR(LdapProxySearchFailedException, LdapProxyException);

/// StartTLS asked of an upstream connection that has no TLS context.
KORVEL_DECLARE_ERROR(LdapProxyStartTLSFailed, LdapProxyException);

/// An Entra bind name without a domain when no append domain is configured.
KORVEL_DECLARE_ERROR(EntraBindDomainRequiredException, LdapProxyException);

}  // namespace korvel
