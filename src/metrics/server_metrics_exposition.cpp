/*
 * Turns the counters of a list of servers into metric families on an ExpositionWriter. Each family
 * is announced once and then gets the samples of all servers, so the outer order is by family and
 * the inner one by server. Two helpers cover the labelled counters: one walks an enum-indexed
 * array, the other a map with string keys. Both take a pointer to member, which lets one loop
 * serve several counters. Nothing is changed in the servers; their plain counters must not be
 * written to meanwhile.
 */
#include "metrics/server_metrics_exposition.hpp"

#include <array>
#include <tuple>

namespace korvel {
namespace {

using Servers = std::vector<std::shared_ptr<const ServerMetrics>>;

// Enum is named by the caller and N comes from the array's type. The index is cast back to the
// enum, the reverse of what the count methods do, so the enumerators must run from 0 without gaps.
// For LoginResponse N is 3, and indexes 0, 1 and 2 give accept, reject and challenge, zeros
// included.
template <class Enum, std::size_t N>
void write_fixed_set(ExpositionWriter& writer, const Servers& servers, std::string_view name,
                     std::string_view label, const std::array<std::uint64_t, N> ServerMetrics::*counts) {
    for (const auto& server : servers) {
        for (std::size_t i = 0; i < N; ++i) {
            writer.sample(name, {{"server", server->server}, {label, label_of(static_cast<Enum>(i))}},
                          ((*server).*counts)[i]);
        }
    }
}

// Unlike the fixed sets, a key appears here only after its first event, so a server without
// failures adds no sample. The map keeps its keys sorted, which gives a stable order from one
// write to the next.
void write_keyed(ExpositionWriter& writer, const Servers& servers, std::string_view name, std::string_view label,
                 const std::map<std::string, std::uint64_t, std::less<>> ServerMetrics::*counts) {
    for (const auto& server : servers) {
        for (const auto& [key, value] : (*server).*counts) {
            writer.sample(name, {{"server", server->server}, {label, key}}, value);
        }
    }
}

}  // namespace

// The pointers in the list are dereferenced without a test, so none may be null. With an empty
// list the families are still announced, just without samples.
void write_server_metrics(ExpositionWriter& writer, const Servers& servers) {
    writer.family("korvel_requests_total", "counter",
                  "Logins handed to the login flow (dropped requests are counted apart).");
    for (const auto& server : servers) {
        writer.sample("korvel_requests_total", {{"server", server->server}}, server->requests);
    }

    writer.family("korvel_responses_total", "counter", "Answers sent to clients, by result.");
    write_fixed_set<LoginResponse>(writer, servers, "korvel_responses_total", "result", &ServerMetrics::responses);

    writer.family("korvel_dropped_requests_total", "counter", "Requests that got no answer, by reason.");
    write_fixed_set<DropReason>(writer, servers, "korvel_dropped_requests_total", "reason", &ServerMetrics::drops);

    writer.family("korvel_second_factor_total", "counter", "Second factors that ended, by outcome.");
    write_fixed_set<SecondFactorOutcome>(writer, servers, "korvel_second_factor_total", "outcome",
                                         &ServerMetrics::second_factor);

    writer.family("korvel_first_factor_failures_total", "counter",
                  "First factors that ended in an error, by error kind.");
    write_keyed(writer, servers, "korvel_first_factor_failures_total", "kind", &ServerMetrics::first_factor_failures);

    writer.family("korvel_upstream_connection_failures_total", "counter",
                  "Attempts on a first-factor source that could not be reached or did not answer in time.");
    write_keyed(writer, servers, "korvel_upstream_connection_failures_total", "source",
                &ServerMetrics::upstream_connection_failures);

    writer.family("korvel_ldap_connections_accepted_total", "counter", "Client connections accepted by LDAP servers.");
    for (const auto& server : servers) {
        writer.sample("korvel_ldap_connections_accepted_total", {{"server", server->server}},
                      server->ldap_connections_accepted);
    }

    // A gauge, since this value falls again when a login ends; the field is signed, unlike the
    // counters.
    writer.family("korvel_logins_in_flight", "gauge", "Logins handed to the login flow and not answered yet.");
    for (const auto& server : servers) {
        writer.sample("korvel_logins_in_flight", {{"server", server->server}}, server->logins_in_flight);
    }

    // make_tuple turns the string literals into plain char pointers, so the three tuples share one
    // type despite texts of different length; the braced list could not be deduced otherwise. The
    // last element selects the histogram to read from each server.
    const auto histograms = {
        std::make_tuple("korvel_first_factor_duration_seconds", "Time of the first factor, over all sources tried.",
                        &ServerMetrics::first_factor_seconds),
        std::make_tuple("korvel_second_factor_duration_seconds",
                        "Time from the start of the second factor to its outcome.",
                        &ServerMetrics::second_factor_seconds),
        std::make_tuple("korvel_login_duration_seconds", "Time from a login's arrival to its answer.",
                        &ServerMetrics::login_seconds),
    };
    for (const auto& [name, help, member] : histograms) {
        writer.family(name, "histogram", help);
        for (const auto& server : servers) writer.histogram(name, {{"server", server->server}}, (*server).*member);
    }
}

}  // namespace korvel
