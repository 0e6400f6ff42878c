// The directory sync state file: what a file on disk becomes, what is
// refused and how, the legacy schedule migration, and how the file is
// written.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory_sync/change_detection/legacy_schedule_reader.hpp"
#include "directory_sync/change_detection/sync_schedule.hpp"
#include "directory_sync/change_detection/sync_state_store.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using namespace std::string_view_literals;
using test::CapturingLogger;
using test::read_file;
using test::TempDir;

constexpr const char* FULL_STATE =
    "{\n"
    "  \"schedule\": {\n"
    "    \"start_hour\": 13,\n"
    "    \"start_minute\": 45\n"
    "  },\n"
    "  \"change_detection\": {\n"
    "    \"ldap_host\": \"dc1.corp.test\",\n"
    "    \"highest_committed_usn\": 5200,\n"
    "    \"last_sync_at\": \"2024-05-01T14:30:00\",\n"
    "    \"sync_pending\": true\n"
    "  }\n"
    "}\n";

/// The pair (13, 45) as earlier releases pickled it, protocol 2.
constexpr std::string_view LEGACY_PROTOCOL_2 = "\x80\x02\x4b\x0d\x4b\x2d\x86\x71\x00\x2e"sv;
/// The same in protocol 4: a frame and a memoized tuple.
constexpr std::string_view LEGACY_PROTOCOL_4 =
    "\x80\x04\x95\x07\x00\x00\x00\x00\x00\x00\x00\x4b\x0d\x4b\x2d\x86\x94\x2e"sv;

DirectorySyncState full_state() {
    DirectorySyncState state;
    state.schedule_start_hour = 13;
    state.schedule_start_minute = 45;
    state.change_detection.ldap_host = "dc1.corp.test";
    state.change_detection.highest_committed_usn = 5200;
    state.change_detection.last_sync_at = "2024-05-01T14:30:00";
    state.change_detection.sync_pending = true;
    return state;
}

class SyncStateStoreTest : public ::testing::Test {
protected:
    SyncStateStore store() { return SyncStateStore(dir.path(), logger); }
    std::filesystem::path state_path() const { return dir.path() / "directory_sync_state.json"; }
    std::filesystem::path legacy_path() const { return dir.path() / "internal.pkl"; }
    /// Names in the directory other than the state file and the legacy file.
    std::vector<std::string> other_files() const {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
            const auto name = item.path().filename().string();
            if (name != "directory_sync_state.json" && name != "internal.pkl") names.push_back(name);
        }
        return names;
    }

    TempDir dir;
    std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
};

struct StateFileCase {
    const char* name;
    std::string content;
    DirectorySyncState expected;
    /// The one warning, or empty for none.
    std::string warning;
};

class StateFileTest : public SyncStateStoreTest, public ::testing::WithParamInterface<StateFileCase> {};

TEST_P(StateFileTest, LoadsWhatIsValidAndWarnsOnceAboutTheRest) {
    const auto& param = GetParam();
    dir.write("directory_sync_state.json", param.content);
    EXPECT_EQ(store().load(), param.expected);
    if (param.warning.empty()) {
        EXPECT_TRUE(logger->lines().empty()) << logger->dump();
    } else {
        std::string warning = param.warning;
        const auto at = warning.find("{path}");
        if (at != std::string::npos) warning.replace(at, 6, state_path().string());
        EXPECT_EQ(logger->lines(), (std::vector<CapturingLogger::Line>{{LogLevel::WARNING, warning}}));
    }
    // a damaged file is not rewritten by loading it
    EXPECT_EQ(read_file(state_path()), param.content);
}

DirectorySyncState with(void (*change)(DirectorySyncState&)) {
    DirectorySyncState state = full_state();
    change(state);
    return state;
}

/// FULL_STATE with `from` replaced by `to`.
std::string full_with(const std::string& from, const std::string& to) {
    std::string text = FULL_STATE;
    text.replace(text.find(from), from.size(), to);
    return text;
}

const std::string INVALID = "Ignoring invalid values in directory sync state file {path}: ";
const std::string TREATED = ". They are treated as absent.";

INSTANTIATE_TEST_SUITE_P(
    Files, StateFileTest,
    ::testing::Values(
        StateFileCase{"Valid", FULL_STATE, full_state(), ""},
        StateFileCase{"EmptyObject", "{}", {}, ""},
        StateFileCase{"NullSections", R"({"schedule": null, "change_detection": null})", {}, ""},
        StateFileCase{"NullMembers",
                      R"({"schedule": {"start_hour": null}, "change_detection": {"sync_pending": false}})", {}, ""},
        StateFileCase{"Hour24", full_with("13", "24"),
                      with([](DirectorySyncState& s) { s.schedule_start_hour.reset(); }),
                      INVALID + "schedule.start_hour = 24" + TREATED},
        StateFileCase{"HourAsText", full_with("13", "\"7\""),
                      with([](DirectorySyncState& s) { s.schedule_start_hour.reset(); }),
                      INVALID + "schedule.start_hour = \"7\"" + TREATED},
        StateFileCase{"HourAsBoolean", full_with("13", "true"),
                      with([](DirectorySyncState& s) { s.schedule_start_hour.reset(); }),
                      INVALID + "schedule.start_hour = true" + TREATED},
        StateFileCase{"HourAsFraction", full_with("13", "13.0"),
                      with([](DirectorySyncState& s) { s.schedule_start_hour.reset(); }),
                      INVALID + "schedule.start_hour = 13.0" + TREATED},
        StateFileCase{"HourNegative", full_with("13", "-1"),
                      with([](DirectorySyncState& s) { s.schedule_start_hour.reset(); }),
                      INVALID + "schedule.start_hour = -1" + TREATED},
        StateFileCase{"Minute60", full_with("45", "60"),
                      with([](DirectorySyncState& s) { s.schedule_start_minute.reset(); }),
                      INVALID + "schedule.start_minute = 60" + TREATED},
        StateFileCase{"WatermarkNegative", full_with("5200", "-1"),
                      with([](DirectorySyncState& s) { s.change_detection.highest_committed_usn.reset(); }),
                      INVALID + "change_detection.highest_committed_usn = -1" + TREATED},
        StateFileCase{"WatermarkAsText", full_with("5200", "\"x\""),
                      with([](DirectorySyncState& s) { s.change_detection.highest_committed_usn.reset(); }),
                      INVALID + "change_detection.highest_committed_usn = \"x\"" + TREATED},
        StateFileCase{"WatermarkBeyond64Bits", full_with("5200", "18446744073709551615"),
                      with([](DirectorySyncState& s) { s.change_detection.highest_committed_usn.reset(); }),
                      INVALID + "change_detection.highest_committed_usn = 18446744073709551615" + TREATED},
        StateFileCase{"SeveralAtOnce",
                      R"({"schedule": {"start_hour": 13, "start_minute": 45}, "change_detection": {"ldap_host": 42,
                          "highest_committed_usn": 5200, "last_sync_at": "2024-05-01T14:30:00",
                          "sync_pending": "yes"}})",
                      with([](DirectorySyncState& s) {
                          s.change_detection.ldap_host.reset();
                          s.change_detection.sync_pending = false;
                      }),
                      INVALID + "change_detection.ldap_host = 42, change_detection.sync_pending = \"yes\"" + TREATED},
        StateFileCase{"SectionNotAnObject", R"({"schedule": [13, 45]})", {},
                      INVALID + "schedule = [13,45]" + TREATED},
        StateFileCase{"LastSyncNotADate", full_with("2024-05-01T14:30:00", "yesterday"),
                      with([](DirectorySyncState& s) { s.change_detection.last_sync_at = "yesterday"; }), ""},
        StateFileCase{"Truncated", R"({"schedule": {"start_hour": 13)", {},
                      "Failed to load directory sync state from {path}: [json.exception.parse_error.101] parse error "
                      "at line 1, column 31: syntax error while parsing object - unexpected end of input; expected "
                      "'}'. Starting with empty state."},
        StateFileCase{"Array", "[1, 2]", {},
                      "Failed to load directory sync state from {path}: the top level is not a JSON object. Starting "
                      "with empty state."}),
    [](const ::testing::TestParamInfo<StateFileCase>& info) { return std::string(info.param.name); });

TEST_F(SyncStateStoreTest, NoFileGivesTheEmptyStateAndTheFirstSaveCreatesTheFile) {
    auto states = store();
    EXPECT_EQ(states.load(), DirectorySyncState{});
    EXPECT_FALSE(std::filesystem::exists(state_path()));
    EXPECT_TRUE(logger->lines().empty());

    states.save(full_state());
    EXPECT_EQ(read_file(state_path()), FULL_STATE);
    EXPECT_EQ(store().load(), full_state());
    states.save(DirectorySyncState{});
    EXPECT_EQ(read_file(state_path()),
              "{\n  \"schedule\": {\n    \"start_hour\": null,\n    \"start_minute\": null\n  },\n"
              "  \"change_detection\": {\n    \"ldap_host\": null,\n    \"highest_committed_usn\": null,\n"
              "    \"last_sync_at\": null,\n    \"sync_pending\": false\n  }\n}\n");
    // nothing of the temporary files is left behind
    EXPECT_TRUE(other_files().empty());
    EXPECT_TRUE(logger->lines().empty()) << logger->dump();
}

TEST_F(SyncStateStoreTest, AFailedSaveIsAWarningAndLeavesNothingBehind) {
    SyncStateStore missing(dir.path() / "no-such-dir", logger);
    missing.save(full_state());
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].level, LogLevel::WARNING);
    EXPECT_EQ(logger->lines()[0].message.rfind("Failed to save directory sync state to " +
                                                   (dir.path() / "no-such-dir" / "directory_sync_state.json").string() +
                                                   ": ",
                                               0),
              0u)
        << logger->dump();

    // the state file's name taken by a directory: the rename fails
    std::filesystem::create_directory(state_path());
    store().save(full_state());
    EXPECT_EQ(logger->lines().size(), 2u);
    EXPECT_TRUE(std::filesystem::is_directory(state_path()));
    EXPECT_TRUE(other_files().empty());
}

TEST_F(SyncStateStoreTest, ALegacyScheduleIsMigratedIntoANewStateFile) {
    for (const auto legacy : {LEGACY_PROTOCOL_2, LEGACY_PROTOCOL_4}) {
        std::filesystem::remove(state_path());
        logger->clear();
        dir.write("internal.pkl", std::string(legacy));
        DirectorySyncState expected;
        expected.schedule_start_hour = 13;
        expected.schedule_start_minute = 45;
        EXPECT_EQ(store().load(), expected);
        EXPECT_EQ(logger->lines(), (std::vector<CapturingLogger::Line>{
                                       {LogLevel::INFO, "Migrating legacy AD sync schedule from " +
                                                            legacy_path().string() + " to " + state_path().string() +
                                                            "."}}));
        EXPECT_EQ(read_file(state_path()),
                  "{\n  \"schedule\": {\n    \"start_hour\": 13,\n    \"start_minute\": 45\n  },\n"
                  "  \"change_detection\": {\n    \"ldap_host\": null,\n    \"highest_committed_usn\": null,\n"
                  "    \"last_sync_at\": null,\n    \"sync_pending\": false\n  }\n}\n");
        // the legacy file stays, and is not read again while the state file is good
        EXPECT_TRUE(std::filesystem::exists(legacy_path()));
        logger->clear();
        EXPECT_EQ(store().load(), expected);
        EXPECT_TRUE(logger->lines().empty());
    }
}

TEST_F(SyncStateStoreTest, ADamagedStateFileFallsBackToTheLegacySchedule) {
    dir.write("internal.pkl", std::string(LEGACY_PROTOCOL_2));
    dir.write("directory_sync_state.json", "[]");
    const auto state = store().load();
    EXPECT_EQ(state.schedule_start_hour, 13);
    ASSERT_EQ(logger->lines().size(), 2u);
    EXPECT_EQ(logger->lines()[0].level, LogLevel::WARNING);
    EXPECT_EQ(logger->lines()[1].level, LogLevel::INFO);
    EXPECT_EQ(store().load(), state);
}

TEST_F(SyncStateStoreTest, ALegacyFileThatNamesCodeIsRefusedWithoutSideEffects) {
    const auto marker = dir.path() / "ran";
    // os.system("touch <marker>") through GLOBAL and REDUCE, protocol 0
    dir.write("internal.pkl", "cposix\nsystem\n(Vtouch " + marker.string() + "\ntR.");
    EXPECT_EQ(store().load(), DirectorySyncState{});
    EXPECT_EQ(logger->lines(), (std::vector<CapturingLogger::Line>{
                                   {LogLevel::WARNING, "Failed to migrate legacy schedule file " +
                                                           legacy_path().string() +
                                                           ": unexpected content: unsupported pickle opcode 0x63 at "
                                                           "offset 0"}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(SyncStateStoreTest, ALegacyValueThatIsNotAPairGivesTheEmptyStateSilently) {
    dir.write("internal.pkl", std::string("\x80\x02\x4b\x01\x4b\x02\x4b\x03\x87\x71\x00\x2e"sv));  // (1, 2, 3)
    EXPECT_EQ(store().load(), DirectorySyncState{});
    EXPECT_TRUE(logger->lines().empty());
    EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(SyncStateStoreTest, TheScheduleIsDrawnOnlyWhenIncomplete) {
    std::vector<std::vector<int>> draws;
    const ScheduleTimeGenerator generate = [&](std::span<const int> excluded) {
        draws.emplace_back(excluded.begin(), excluded.end());
        return std::pair<int, int>(9, 15);
    };
    DirectorySyncState state = full_state();
    EXPECT_EQ(SyncStateStore::get_or_create_schedule_time(state, generate, EXCLUDED_HOURS),
              (std::pair<int, int>(13, 45)));
    EXPECT_TRUE(draws.empty());
    state.schedule_start_minute.reset();
    EXPECT_EQ(SyncStateStore::get_or_create_schedule_time(state, generate, EXCLUDED_HOURS),
              (std::pair<int, int>(9, 15)));
    EXPECT_EQ(state.schedule_start_hour, 9);
    EXPECT_EQ(state.schedule_start_minute, 15);
    EXPECT_EQ(draws, (std::vector<std::vector<int>>{{6, 18, 8, 20}}));
}

struct LegacyCase {
    const char* name;
    std::string_view bytes;
    std::optional<std::pair<int, int>> pair;
    /// Part of the error's message, or empty when there is none.
    const char* error = "";
};

class LegacyScheduleReaderTest : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyScheduleReaderTest, ReadsOnlyAPairOfIntegers) {
    const auto& param = GetParam();
    if (*param.error) {
        try {
            read_legacy_schedule(param.bytes);
            FAIL() << "no error";
        } catch (const LegacyScheduleFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(param.error), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("unexpected content: ", 0), 0u);
        }
    } else {
        EXPECT_EQ(read_legacy_schedule(param.bytes), param.pair);
    }
}

const std::pair<int, int> PAIR{13, 45};

INSTANTIATE_TEST_SUITE_P(
    Pickles, LegacyScheduleReaderTest,
    ::testing::Values(
        LegacyCase{"Protocol0", "(I13\nI45\ntp0\n."sv, PAIR},
        LegacyCase{"Protocol1", "\x28\x4b\x0d\x4b\x2d\x74\x71\x00\x2e"sv, PAIR},
        LegacyCase{"Protocol2", LEGACY_PROTOCOL_2, PAIR},
        LegacyCase{"Protocol3", "\x80\x03\x4b\x0d\x4b\x2d\x86\x71\x00\x2e"sv, PAIR},
        LegacyCase{"Protocol4", LEGACY_PROTOCOL_4, PAIR},
        LegacyCase{"Protocol5", "\x80\x05\x95\x07\x00\x00\x00\x00\x00\x00\x00\x4b\x0d\x4b\x2d\x86\x94\x2e"sv, PAIR},
        LegacyCase{"ListProtocol0", "(lp0\nI13\naI45\na."sv, PAIR},
        LegacyCase{"ListProtocol2", "\x80\x02\x5d\x71\x00\x28\x4b\x0d\x4b\x2d\x65\x2e"sv, PAIR},
        LegacyCase{"MemoGet", "\x80\x02\x4b\x0d\x71\x00\x68\x00\x86\x2e"sv, std::pair<int, int>(13, 13)},
        LegacyCase{"LongForms", "(L13L\n\x8a\x01\x2d\x74."sv, PAIR},
        LegacyCase{"Triple", "\x80\x02\x4b\x01\x4b\x02\x4b\x03\x87\x71\x00\x2e"sv, std::nullopt},
        LegacyCase{"LoneInteger", "\x80\x02\x4b\x07\x2e"sv, std::nullopt},
        LegacyCase{"HourOutOfRange", "\x80\x02\x4d\x2c\x01\x4b\x2d\x86\x71\x00\x2e"sv, {}, "(300, 45) is not a time"},
        LegacyCase{"Negative", "\x80\x02\x4a\xff\xff\xff\xff\x4b\x01\x86\x71\x00\x2e"sv, {}, "(-1, 1) is not a time"},
        LegacyCase{"GlobalAndReduce",
                   "\x80\x02\x63\x70\x6f\x73\x69\x78\x0a\x73\x79\x73\x74\x65\x6d\x0a\x71\x00\x58\x10\x00\x00\x00\x74"
                   "\x6f\x75\x63\x68\x20\x2f\x74\x6d\x70\x2f\x70\x77\x6e\x65\x64\x71\x01\x85\x71\x02\x52\x71\x03\x2e"sv,
                   {}, "opcode 0x63 at offset 2"},
        LegacyCase{"StackGlobal",
                   "\x80\x04\x95\x2f\x00\x00\x00\x00\x00\x00\x00\x8c\x05\x70\x6f\x73\x69\x78\x94\x8c\x06\x73\x79\x73"
                   "\x74\x65\x6d\x94\x93\x94\x8c\x10\x74\x6f\x75\x63\x68\x20\x2f\x74\x6d\x70\x2f\x70\x77\x6e\x65\x64"
                   "\x94\x85\x94\x52\x94\x4b\x01\x86\x94\x2e"sv,
                   {}, "opcode 0x8c at offset 11"},
        LegacyCase{"Strings",
                   "\x80\x02\x58\x02\x00\x00\x00\x31\x33\x71\x00\x58\x02\x00\x00\x00\x34\x35\x71\x01\x86\x71\x02\x2e"sv,
                   {}, "opcode 0x58"},
        LegacyCase{"NewTrue", "\x80\x02\x88\x4b\x01\x86\x71\x00\x2e"sv, {}, "opcode 0x88"},
        LegacyCase{"TrueProtocol0", "(I01\nI1\ntp0\n."sv, {}, "a boolean"},
        LegacyCase{"Nested", "\x80\x02\x4b\x0d\x85\x71\x00\x4b\x2d\x86\x71\x01\x2e"sv, {}, "a container inside"},
        LegacyCase{"Truncated", "\x80\x02\x4b\x0d\x4b"sv, {}, "ends too early"},
        LegacyCase{"NoStop", "\x80\x02\x4b\x0d\x4b\x2d\x86"sv, {}, "ends too early"},
        LegacyCase{"AfterStop", "\x80\x02\x4b\x0d\x4b\x2d\x86\x2e\x2e"sv, {}, "data after the end"},
        LegacyCase{"Underflow", "\x80\x02\x4b\x0d\x86\x2e"sv, {}, "stack underflow"},
        LegacyCase{"UnknownMemo", "\x80\x02\x68\x05\x2e"sv, {}, "never stored"},
        LegacyCase{"Empty", ""sv, {}, "the file is empty"},
        LegacyCase{"Text", "13,45\n"sv, {}, "opcode 0x31 at offset 0"}),
    [](const ::testing::TestParamInfo<LegacyCase>& info) { return std::string(info.param.name); });

TEST(LegacyScheduleReaderSize, AFileLargerThanAScheduleIsRefusedUnread) {
    const std::string large(MAX_LEGACY_SCHEDULE_SIZE + 1, '(');
    EXPECT_THROW(read_legacy_schedule(large), LegacyScheduleFormatError);
}

}  // namespace
}  // namespace korvel
