/*
 * Closes a client whose unread answers exceed a limit; a backlog of exactly the limit is still
 * allowed.
 */
#include "ldap_proxy/client_backlog.hpp"

namespace korvel {

bool close_if_backlogged(LdapServerConnection& client, std::size_t limit, const std::string& client_ip,
                         AbstractLogger& logger) {
    if (client.pending_write() <= limit) return false;
    // The division drops fractions: a limit of 1572864 octets is reported as 1 MiB.
    logger.warning("Closing the connection with " + client_ip + ": more than " + std::to_string(limit / (1024 * 1024)) +
                   " MiB of answers are waiting for it to read them.");
    client.close();
    return true;
}

}  // namespace korvel
