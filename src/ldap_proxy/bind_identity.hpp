#pragma once

// Bind names as the LDAP front end receives them: a DN, a user principal name
// or a down-level logon name, turned into the Entra ID name and the short
// user name for the MFA service.
//
// The parsing lives in utils/ because the configuration layer also uses it
// to check a configured Entra access user, and that layer sits below this
// one. This header is the front end's way in, and it includes the errors the
// parsing throws. Do not define these functions a second time here: one
// definition serves both layers.

#include "exceptions/ldap_proxy_exception.hpp"  // IWYU pragma: export
#include "utils/bind_identity.hpp"              // IWYU pragma: export
