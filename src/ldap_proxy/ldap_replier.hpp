#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "auth/append_mode.hpp"
#include "auth/handlers/abstract_ldap_replier.hpp"
#include "proto/ldap/ldap_message.hpp"

#include "metrics/login_meter.hpp"

namespace korvel {

/// Carries the second factor's decision on one held-back bind back to the
/// LDAP server as the bind's result. Only the first answer counts; it is
/// handed to the loop, from whichever thread it comes.
class LdapReplier : public AbstractLdapReplier {
public:
    /// Receives the result of the bind, on the loop.
    using Completion = std::function<void(ldap::LdapResult result)>;

    /// `username` empty: the value of the first RDN of the bind name;
    /// `entra_username` empty: the user name.
    LdapReplier(boost::asio::any_io_executor executor, Completion completion, std::string bind_name,
                AppendMode append_mode, std::string client_ip, std::string username = {},
                std::string entra_username = {});

    static ldap::LdapResult create_accept_packet();
    static ldap::LdapResult create_reject_packet();

    /// Fires the completion with `result` unless an answer was sent already.
    void send_response(ldap::LdapResult result);
    /// The texts are ignored: an LDAP bind response carries none here.
    void send_accept_response(const std::optional<std::string>& message = std::nullopt) override;
    void send_reject_response(const std::optional<std::string>& message = std::nullopt) override;

    const std::string& username() const override { return username_; }
    const std::string& entra_username() const override { return entra_username_; }
    const std::string& client_ip() const override { return client_ip_; }
    const AppendMode& append_mode() const override { return append_mode_; }
    const std::string& bind_name() const { return bind_name_; }
    /// Follows this login in the server's metrics until its answer.
    void meter_with(LoginMeter meter) { meter_ = std::move(meter); }

private:
    boost::asio::any_io_executor executor_;
    Completion completion_;
    std::atomic<bool> sent_{false};
    std::string bind_name_;
    AppendMode append_mode_;
    std::string client_ip_;
    std::string username_;
    std::string entra_username_;
    LoginMeter meter_;
};

}  // namespace korvel
