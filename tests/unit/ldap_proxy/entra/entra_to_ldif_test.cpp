/*
 * Compares escape_snapshot_dn_value with a table: plain and empty values stay bare, while a
 * special character gets a backslash and, like a space at either end, puts the whole value in
 * quotes.
 */
#include "ldap_proxy/entra/entra_to_ldif.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(EntraSnapshotDnValue, EscapesAndQuotesAsTheSnapshotWritesThem) {
    const struct {
        std::string raw;
        std::string written;
    } rows[] = {
        {"R&D_123", "R&D_123"},
        {"Sales, EU", "\"Sales\\, EU\""},
        {"x=y", "\"x\\=y\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"a\\b", "\"a\\\\b\""},
        {"+\"<>;#", "\"\\+\\\"\\<\\>\\;\\#\""},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(escape_snapshot_dn_value(row.raw), row.written) << row.raw;
}

}  // namespace
}  // namespace korvel
