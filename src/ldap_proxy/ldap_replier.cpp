/*
 * Turns a login decision into a single bind result delivered on the loop. Accepting and rejecting
 * both build a result and go through send_response, where an atomic flag lets the first caller
 * pass and drops later ones. That caller moves the completion and the meter out, so a meter has to
 * be attached before an answer can come.
 */
#include "ldap_proxy/ldap_replier.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "utils/username_from_dn.hpp"

namespace korvel {

// bind_name_ is declared before username_, and username_ before entra_username_, so each default
// reads a member that is already set.
LdapReplier::LdapReplier(boost::asio::any_io_executor executor, Completion completion, std::string bind_name,
                         AppendMode append_mode, std::string client_ip, std::string username,
                         std::string entra_username)
    : executor_(std::move(executor)),
      completion_(std::move(completion)),
      bind_name_(std::move(bind_name)),
      append_mode_(std::move(append_mode)),
      client_ip_(std::move(client_ip)),
      username_(username.empty() ? username_from_dn(bind_name_) : std::move(username)),
      entra_username_(entra_username.empty() ? username_ : std::move(entra_username)) {}

ldap::LdapResult LdapReplier::create_accept_packet() { return {ldap::result_code::SUCCESS, "", "", std::nullopt}; }

ldap::LdapResult LdapReplier::create_reject_packet() {
    return {ldap::result_code::INVALID_CREDENTIALS, "", "", std::nullopt};
}

void LdapReplier::send_response(ldap::LdapResult result) {
    // exchange returns the previous value, so of two threads arriving together just one reads
    // false and goes on to move the members.
    if (sent_.exchange(true)) return;
    // the bind response is always written on the loop, whoever decided
    const LoginResponse response =
        result.result_code == ldap::result_code::SUCCESS ? LoginResponse::ACCEPT : LoginResponse::REJECT;
    // The result is moved into the handler, which is why its code was read beforehand; anything
    // but SUCCESS, such as unavailable (52), is metered as a reject.
    boost::asio::post(executor_, [completion = std::move(completion_), result = std::move(result),
                                  meter = std::move(meter_), response]() mutable {
        completion(std::move(result));
        meter.answered(response);
    });
}

void LdapReplier::send_accept_response(const std::optional<std::string>&) { send_response(create_accept_packet()); }

void LdapReplier::send_reject_response(const std::optional<std::string>&) { send_response(create_reject_packet()); }

}  // namespace korvel
