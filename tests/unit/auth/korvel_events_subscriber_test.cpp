/*
 * Runs a table of channel names through the static parser: the id is the text between the first
 * dot and the next dot or the end, and there is no value when the dot is missing or that text is
 * empty.
 */
#include "auth/korvel_events_subscriber.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

TEST(KorvelEventsSubscriber, TransactionIdOfAChannelName) {
    struct Row {
        std::string channel;
        std::optional<std::string> tid;
    };
    const std::vector<Row> rows = {
        {"transactionConfirmation.abc-123", "abc-123"},
        {"transactionConfirmation.abc.def", "abc"},
        {".abc", "abc"},
        {"transactionConfirmation", std::nullopt},
        {"transactionConfirmation.", std::nullopt},
        {"transactionConfirmation..abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(KorvelEventsSubscriber::_parse_tid(row.channel), row.tid) << row.channel;
    }
}

}  // namespace
}  // namespace korvel
