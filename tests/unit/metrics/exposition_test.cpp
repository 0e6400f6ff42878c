// The Prometheus text exposition of the proxy servers' metrics: escaping,
// number forms, histogram series and the layout of the families.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <set>

#include "metrics/exposition_writer.hpp"
#include "metrics/login_meter.hpp"
#include "metrics/server_metrics_exposition.hpp"

namespace korvel {
namespace {

using ::testing::HasSubstr;

TEST(Exposition, LabelValuesAndHelpAreEscaped) {
    struct Row {
        std::string value, label, help;
    };
    const std::vector<Row> rows = {
        {"radius-1", "radius-1", "radius-1"},
        {R"(a"b)", R"(a\"b)", R"(a"b)"},
        {R"(c:\dir)", R"(c:\\dir)", R"(c:\\dir)"},
        {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
        {"", "", ""},
        {"ünïcode", "ünïcode", "ünïcode"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(escape_label_value(row.value), row.label) << row.value;
        EXPECT_EQ(escape_help_text(row.value), row.help) << row.value;
    }
}

TEST(Exposition, SampleValues) {
    struct Row {
        double value;
        std::string text;
    };
    const std::vector<Row> rows = {
        {0.0, "0"},
        {1.0, "1"},
        {0.25, "0.25"},
        {120.0, "120"},
        {1e-7, "1e-07"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_sample_value(row.value), row.text) << row.value;
}

TEST(Exposition, FamilyAndSamples) {
    ExpositionWriter writer;
    writer.family("korvel_x_total", "counter", "Things.\nCounted \\ here.");
    writer.sample("korvel_x_total", {}, std::uint64_t{18446744073709551615u});
    writer.sample("korvel_x_total", {{"server", "s\"1"}, {"reason", "r"}}, std::int64_t{-3});
    EXPECT_EQ(writer.text(),
              "# HELP korvel_x_total Things.\\nCounted \\\\ here.\n"
              "# TYPE korvel_x_total counter\n"
              "korvel_x_total 18446744073709551615\n"
              "korvel_x_total{server=\"s\\\"1\",reason=\"r\"} -3\n");
}

TEST(Exposition, HistogramIsCumulativeWithInfSumAndCount) {
    Histogram histogram;
    histogram.observe(0.005);  // on a bound: counted in that bucket (le is inclusive)
    histogram.observe(0.2);
    histogram.observe(0.2);
    histogram.observe(1000.0);  // above every bound
    histogram.observe(-1.0);    // a clock step back counts as 0
    ExpositionWriter writer;
    writer.histogram("h_seconds", {{"server", "a"}}, histogram);
    const std::string text = writer.text();
    EXPECT_THAT(text, HasSubstr("h_seconds_bucket{server=\"a\",le=\"0.005\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("h_seconds_bucket{server=\"a\",le=\"0.1\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("h_seconds_bucket{server=\"a\",le=\"0.25\"} 4\n"));
    EXPECT_THAT(text, HasSubstr("h_seconds_bucket{server=\"a\",le=\"300\"} 4\n"));
    EXPECT_THAT(text, HasSubstr("h_seconds_bucket{server=\"a\",le=\"+Inf\"} 5\n"));
    EXPECT_THAT(text, HasSubstr("h_seconds_sum{server=\"a\"} 1000.405"));
    EXPECT_THAT(text, HasSubstr("h_seconds_count{server=\"a\"} 5\n"));
    // one bucket line per bound plus +Inf, in increasing order
    std::size_t lines = 0;
    for (std::size_t at = text.find("_bucket{"); at != std::string::npos; at = text.find("_bucket{", at + 1)) ++lines;
    EXPECT_EQ(lines, Histogram::BOUNDS.size() + 1);
    EXPECT_LT(text.find("le=\"0.005\""), text.find("le=\"0.01\""));
    EXPECT_LT(text.find("le=\"300\""), text.find("le=\"+Inf\""));
}

/// Every sample line belongs to the family whose HELP and TYPE came last,
/// and no family appears twice (the format forbids both).
void expect_well_formed(const std::string& text) {
    std::istringstream lines(text);
    std::string line, family;
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
        if (line.rfind("# HELP ", 0) == 0) {
            family = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(seen.insert(family).second) << "family twice: " << family;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            EXPECT_EQ(line.substr(7, family.size()), family) << line;
            continue;
        }
        ASSERT_FALSE(family.empty()) << line;
        EXPECT_EQ(line.rfind(family, 0), 0u) << "sample outside its family: " << line;
        const std::string name = line.substr(0, line.find_first_of("{ "));
        const bool histogram_series =
            name == family + "_bucket" || name == family + "_sum" || name == family + "_count";
        EXPECT_TRUE(name == family || histogram_series) << line;
    }
}

TEST(Exposition, ServerMetricsFamilies) {
    auto radius = std::make_shared<ServerMetrics>("radius \"one\"");
    auto ldap = std::make_shared<ServerMetrics>("ldap");
    radius->requests = 5;
    radius->count_response(LoginResponse::ACCEPT);
    radius->count_response(LoginResponse::ACCEPT);
    radius->count_drop(DropReason::INVALID_MESSAGE_AUTHENTICATOR);
    radius->count_second_factor(SecondFactorOutcome::FAIL_MODE_BYPASS);
    radius->count_first_factor_failure("RadiusAccessRejectError");
    radius->count_first_factor_failure("RadiusAccessRejectError");
    radius->count_upstream_connection_failure("freeradius");
    radius->login_seconds.observe(0.3);
    ldap->ldap_connections_accepted = 3;
    ldap->logins_in_flight = 2;

    ExpositionWriter writer;
    write_server_metrics(writer, {radius, ldap});
    const std::string text = writer.text();
    expect_well_formed(text);

    const std::vector<std::string> expected = {
        "# TYPE korvel_requests_total counter\n",
        "korvel_requests_total{server=\"radius \\\"one\\\"\"} 5\n",
        "korvel_requests_total{server=\"ldap\"} 0\n",
        "korvel_responses_total{server=\"radius \\\"one\\\"\",result=\"accept\"} 2\n",
        // fixed sets are written in full, zeros included
        "korvel_responses_total{server=\"ldap\",result=\"challenge\"} 0\n",
        "korvel_dropped_requests_total{server=\"radius \\\"one\\\"\",reason=\"invalid_message_authenticator\"} 1\n",
        "korvel_dropped_requests_total{server=\"ldap\",reason=\"no_answer\"} 0\n",
        "korvel_second_factor_total{server=\"radius \\\"one\\\"\",outcome=\"fail_mode_bypass\"} 1\n",
        "korvel_second_factor_total{server=\"ldap\",outcome=\"timed_out\"} 0\n",
        "korvel_first_factor_failures_total{server=\"radius \\\"one\\\"\",kind=\"RadiusAccessRejectError\"} 2\n",
        "korvel_upstream_connection_failures_total{server=\"radius \\\"one\\\"\",source=\"freeradius\"} 1\n",
        "korvel_ldap_connections_accepted_total{server=\"ldap\"} 3\n",
        "# TYPE korvel_logins_in_flight gauge\n",
        "korvel_logins_in_flight{server=\"ldap\"} 2\n",
        "# TYPE korvel_login_duration_seconds histogram\n",
        "korvel_login_duration_seconds_bucket{server=\"radius \\\"one\\\"\",le=\"0.5\"} 1\n",
        "korvel_login_duration_seconds_count{server=\"ldap\"} 0\n",
        "# TYPE korvel_first_factor_duration_seconds histogram\n",
        "# TYPE korvel_second_factor_duration_seconds histogram\n",
    };
    for (const auto& line : expected) EXPECT_THAT(text, HasSubstr(line));
    // a kind or a source that never happened has no sample
    EXPECT_THAT(text, ::testing::Not(HasSubstr("korvel_first_factor_failures_total{server=\"ldap\"")));
}

TEST(LoginMeter, CountsOneAnswerOrOneDrop) {
    auto metrics = std::make_shared<ServerMetrics>("s");
    {
        LoginMeter answered(metrics);
        EXPECT_EQ(metrics->logins_in_flight, 1);
        answered.answered(LoginResponse::CHALLENGE);
        answered.answered(LoginResponse::ACCEPT);  // a second answer is not counted
    }
    {
        LoginMeter unanswered(metrics);
        LoginMeter moved(std::move(unanswered));  // moved along with an answer to the loop
        LoginMeter assigned;
        assigned = std::move(moved);
    }
    { LoginMeter off(nullptr); }
    EXPECT_EQ(metrics->requests, 2u);
    EXPECT_EQ(metrics->logins_in_flight, 0);
    EXPECT_EQ(metrics->responses[static_cast<std::size_t>(LoginResponse::CHALLENGE)], 1u);
    EXPECT_EQ(metrics->responses[static_cast<std::size_t>(LoginResponse::ACCEPT)], 0u);
    EXPECT_EQ(metrics->drops[static_cast<std::size_t>(DropReason::NO_ANSWER)], 1u);
    EXPECT_EQ(metrics->login_seconds.count(), 1u);
}

}  // namespace
}  // namespace korvel
