/*
 * Wraps one upstream LDAP connection: it looks up a user's name attribute by DN or by name,
 * forwards other requests, and passes on StartTLS and closing. Both lookups build their filter
 * with get_ldap_filter, shape the request with user_search and send it through search_, whose
 * completion gives the entries to get_username_from_search_result. The filter and result helpers
 * report failure by throwing; the lookups catch that and deliver it through the caller's `done`,
 * so a caller has one place to handle errors. A lookup that fails before sending calls `done`
 * before it returns.
 */
#include "ldap_proxy/ldap_proxy_ldap_client.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "exceptions/ldap_proxy_exception.hpp"
#include "exceptions/ldap_result_error.hpp"
#include "proto/ldap/dn.hpp"
#include "text/utf8.hpp"

namespace korvel {
namespace {

// LDAP attribute names ignore case, so a server may answer a request for "samaccountname" with
// "sAMAccountName".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

constexpr const char* AMBIGUOUS_RESULTS = "Ambiguous results when retrieving username attribute.";

/// One value as a Python text literal: single quotes, or double quotes when
/// it holds a single quote and no double quote; backslashes, the chosen
/// quote and control characters escaped.
std::string text_literal(std::string_view value) {
    // The value it's becomes "it's" with nothing escaped. A value holding both kinds, such as it's
    // "x", falls back to single quotes and becomes 'it\'s "x"'.
    const bool has_single = value.find('\'') != std::string_view::npos;
    const bool has_double = value.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : value) {
        // Where plain char is signed, octets from 0x80 up are negative and would pass the test for
        // less than 0x20 below. The cast lets multi-octet UTF-8 characters through unchanged.
        const auto octet = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (octet < 0x20 || octet == 0x7f) {
            // Room for a backslash, the x, two hex digits and the terminating null: octet 0x1b is
            // written as \x1b.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", octet);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

/// The values as a list literal: ['a', 'b'].
std::string list_text(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        // Directory values can be arbitrary octets, so they are decoded lossily to keep the error
        // message valid text.
        out += text_literal(decode_utf8_lossy(values[i]));
    }
    return out + "]";
}

// Built once, on the first call, and shared by reference; callers copy it into their own filter.
// As text it reads
// (|(&(objectClass=user)(objectCategory=person))(objectClass=inetOrgPerson)(objectClass=organizationalPerson)),
// so matching one of the three branches is enough.
const ldap::Filter& base_user_filter() {
    static const ldap::Filter filter = ldap::FilterOr{{
        ldap::FilterAnd{{ldap::EqualityMatch{"objectClass", "user"}, ldap::EqualityMatch{"objectCategory", "person"}}},
        ldap::EqualityMatch{"objectClass", "inetOrgPerson"},
        ldap::EqualityMatch{"objectClass", "organizationalPerson"},
    }};
    return filter;
}

/// A subtree search below `base` for `filter`, asking for `username_attr` alone.
ldap::SearchRequest user_search(std::string base, ldap::Filter filter, const std::string& username_attr) {
    ldap::SearchRequest request;
    request.base_object = std::move(base);
    request.scope = ldap::SearchScope::WholeSubtree;
    request.deref_aliases = ldap::DerefAliases::Never;
    // Zero asks for no limit. With a limit of 1 the server would end an ambiguous search with
    // sizeLimitExceeded, and the check for more than one entry would never see the second match.
    request.size_limit = 0;
    request.time_limit = 0;
    request.types_only = false;
    request.filter = std::move(filter);
    request.attributes = {username_attr};
    return request;
}

}  // namespace

LdapProxyLdapClient::LdapProxyLdapClient(std::unique_ptr<LdapConnection> connection,
                                         std::shared_ptr<TlsContext> tls_context,
                                         std::shared_ptr<const LdapAuthSourceConfig> source, LoggerPtr logger)
    : connection_(std::move(connection)),
      tls_context_(std::move(tls_context)),
      source_(std::move(source)),
      logger_(std::move(logger)) {}

void LdapProxyLdapClient::start_tls(Done done) {
    // Without a context nothing is sent, and `done` gets the failure before this call returns.
    if (!tls_context_) {
        done(std::make_exception_ptr(LdapProxyStartTLSFailed("No client_ssl_context, can't use startTLS!")));
        return;
    }
    connection_->start_tls(std::move(done));
}

// The handler gets either an error or a message, with the other one null, and true as its last
// argument marks the final call. The message pointer holds for the duration of that call, so a
// handler must copy what it wants to keep.
std::int32_t LdapProxyLdapClient::send_multi_response(ldap::ProtocolOp op, std::vector<ldap::Control> controls,
                                                      ResponseHandler handler) {
    // both completions share the one handler; the connection calls them in turn, never together
    auto shared = std::make_shared<ResponseHandler>(std::move(handler));
    return connection_->request(
        std::move(op), std::move(controls), std::nullopt,
        [shared](const ldap::LdapMessage& message) { (*shared)(nullptr, &message, false); },
        [shared](std::exception_ptr error, ldap::LdapMessage response) {
            if (error) {
                (*shared)(std::move(error), nullptr, true);
                return;
            }
            (*shared)(nullptr, &response, true);
        });
}

// Each part given is one more AND term, so it can narrow the base filter but not widen it. A
// custom filter (mail=*) with group cn=vpn,dc=example gives
// (&(|...)(mail=*)(memberof=cn=vpn,dc=example)). Only an absent optional leaves its part out; an
// empty string is still parsed or compared.
ldap::Filter LdapProxyLdapClient::get_ldap_filter(const std::optional<std::string>& group_dn,
                                                  const std::optional<std::string>& custom_filter) {
    if (!group_dn && !custom_filter) return base_user_filter();
    ldap::FilterAnd conjunction;
    conjunction.filters.push_back(base_user_filter());
    if (custom_filter) {
        try {
            // Parsed by itself as a complete filter, so its parentheses can't change the structure
            // of the conjunction around it.
            conjunction.filters.push_back(ldap::parse_filter(*custom_filter));
        } catch (const ldap::FilterSyntaxError&) {
            throw LdapProxySearchFailedException("Failed to parse custom_filter: " + *custom_filter);
        }
    }
    // the group is an assertion value, never filter text
    if (group_dn) conjunction.filters.push_back(ldap::EqualityMatch{"memberof", *group_dn});
    return conjunction;
}

// Succeeds for exactly one entry holding exactly one value of the attribute, and throws for
// anything else, so a login is never tied to a guess between candidates.
std::string LdapProxyLdapClient::get_username_from_search_result(const std::vector<ldap::SearchResultEntry>& entries,
                                                                 const std::string& username_attr) {
    if (entries.empty()) {
        throw LdapProxySearchFailedException("No results returned when retrieving username attribute.");
    }
    if (entries.size() > 1) throw LdapProxySearchFailedException(AMBIGUOUS_RESULTS);
    // a directory may split the values of one attribute over several items
    std::vector<std::string> values;
    for (const auto& attribute : entries.front().attributes) {
        if (!equals_ignoring_case(attribute.type, username_attr)) continue;
        values.insert(values.end(), attribute.vals.begin(), attribute.vals.end());
    }
    // Values are counted, not compared, so the same value listed twice is ambiguous as well.
    if (values.size() > 1) {
        throw LdapProxySearchFailedException(std::string(AMBIGUOUS_RESULTS) + "\nFound multiple values for " +
                                             username_attr + ":" + list_text(values));
    }
    if (values.empty()) throw LdapProxySearchFailedException("No " + username_attr + " attribute found.");
    if (!is_valid_utf8(values.front())) {
        throw LdapProxySearchFailedException("The " + username_attr + " value found is not UTF-8 text.");
    }
    return values.front();
}

// The DN is the base of a subtree search, so matching entries below the user count too and make
// the result ambiguous. A DN that names nothing shows up as the server's result code, not as an
// error raised here.
void LdapProxyLdapClient::search_user_by_user_dn(const std::string& user_dn, const std::string& username_attr,
                                                 const std::optional<std::string>& group_dn,
                                                 const std::optional<std::string>& custom_filter,
                                                 UsernameDone done) {
    ldap::Filter filter;
    try {
        filter = get_ldap_filter(group_dn, custom_filter);
    } catch (...) {
        done(std::current_exception(), {});
        return;
    }
    search_(user_search(user_dn, std::move(filter), username_attr), username_attr, std::move(done));
}

void LdapProxyLdapClient::search_user_by_username(const std::string& username, const std::string& username_attr,
                                                  const std::string& search_dn,
                                                  const std::optional<std::string>& group_dn,
                                                  const std::optional<std::string>& custom_filter,
                                                  UsernameDone done) {
    ldap::FilterAnd conjunction;
    try {
        // the name is an assertion value, never filter text
        conjunction.filters.push_back(ldap::EqualityMatch{username_attr, username});
        conjunction.filters.push_back(get_ldap_filter(group_dn, custom_filter));
        // Parsed for the check alone; the text as configured is what goes to the server. A bad DN
        // is thus reported by name, without a round trip.
        try {
            (void)ldap::parse_dn(search_dn);
        } catch (const ldap::DnSyntaxError& e) {
            throw LdapProxySearchFailedException("Invalid search_dn: " + search_dn + ". Error: " + e.what());
        }
    } catch (...) {
        done(std::current_exception(), {});
        return;
    }
    search_(user_search(search_dn, std::move(conjunction), username_attr), username_attr, std::move(done));
}

void LdapProxyLdapClient::search_(ldap::SearchRequest request, const std::string& username_attr, UsernameDone done) {
    // the completion runs only while the connection lives, and this object owns it
    connection_->search(
        std::move(request), {}, std::chrono::seconds(source_->timeout),
        [username_attr, done = std::move(done)](std::exception_ptr error, LdapSearchResult result) {
            if (error) {
                done(std::move(error), {});
                return;
            }
            // Entries that came with another code, such as sizeLimitExceeded (4), are dropped: a
            // partial result can't show that the match is the only one.
            if (result.result.result_code != ldap::result_code::SUCCESS) {
                done(std::make_exception_ptr(LdapResultError(result.result.result_code,
                                                             result.result.diagnostic_message,
                                                             result.result.matched_dn)),
                     {});
                return;
            }
            std::string username;
            try {
                username = get_username_from_search_result(result.entries, username_attr);
            } catch (...) {
                done(std::current_exception(), {});
                return;
            }
            // Called outside the try, so an exception thrown by `done` itself isn't caught above
            // and can't make it run a second time.
            done(nullptr, std::move(username));
        });
}

// This and the methods below add no state of their own. How they behave on a closed connection is
// settled by LdapConnection, and is_open asks it each time instead of keeping a flag here.
void LdapProxyLdapClient::abandon(std::int32_t upstream_id) { connection_->abandon(upstream_id); }

void LdapProxyLdapClient::unbind() { connection_->unbind(); }

void LdapProxyLdapClient::close() { connection_->close(); }

void LdapProxyLdapClient::set_close_handler(LdapConnection::CloseHandler handler) {
    connection_->set_close_handler(std::move(handler));
}

bool LdapProxyLdapClient::is_open() const { return connection_->is_open(); }

}  // namespace korvel
