#pragma once

#include <cstddef>
#include <string>

#include "logging/abstract_logger.hpp"
#include "net/ldap_server_connection.hpp"

namespace korvel {

/// Closes `client` when more than `limit` octets of answers wait for it to
/// read them, with a warning naming `client_ip`: a client that does not read
/// its answers cannot make the server hold them all. Whether it closed.
bool close_if_backlogged(LdapServerConnection& client, std::size_t limit, const std::string& client_ip,
                         AbstractLogger& logger);

}  // namespace korvel
