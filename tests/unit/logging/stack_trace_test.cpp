/*
 * Checks what a logger appends to a message when an error is logged with it: nothing, a line with
 * the error's kind and text, or a list of stack frames followed by that line. Two global settings
 * steer this, one for showing traces and one for capturing frames in BaseError, and the fixture
 * saves and restores both around each test. Errors are thrown and caught by `captured`, logged,
 * and then read back from a RecordingHandler as one message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "environment.hpp"
#include "exceptions/config_exception.hpp"
#include "exceptions/korvel_exception.hpp"
#include "logging/logger.hpp"
#include "logging/server_name_logger_adapter.hpp"
#include "logging_test_helpers.hpp"

namespace korvel {
namespace {

using test::split_lines;

// Inlining could fold this function into its caller; a frame of its own lets a test look for its
// name in the trace.
[[gnu::noinline]] void throw_korvel_error_for_trace() { throw KorvelException("boom"); }

// The stack is already unwound when the pointer is returned, so a later trace can show only frames
// stored in the exception object. The plain function pointer also accepts lambdas without
// captures. If nothing is thrown, the result is null.
std::exception_ptr captured(void (*thrower)()) {
    try {
        thrower();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class StackTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_switches_ = environment_switches();
        saved_capture_ = BaseError::capture_stack_traces();
        logger_->add_handler(handler_);
    }
    // The settings outlive the fixture, so without this a test would change the outcome of those
    // run after it.
    void TearDown() override {
        override_environment_switches(saved_switches_);
        BaseError::set_capture_stack_traces(saved_capture_);
    }
    void show_stack_trace(bool on) {
        // Starting from the saved switches changes this one and leaves the others as they were.
        EnvironmentSwitches switches = saved_switches_;
        switches.show_stack_trace = on;
        override_environment_switches(switches);
    }
    std::string only_message() {
        const auto messages = handler_->messages();
        // ASSERT_EQ returns void and cannot be used in a function with a result, so an empty list
        // is also handled below.
        EXPECT_EQ(messages.size(), 1u);
        return messages.empty() ? std::string() : messages.back();
    }

    std::shared_ptr<Logger> logger_ = std::make_shared<Logger>("trace-test");
    std::shared_ptr<test::RecordingHandler> handler_ = std::make_shared<test::RecordingHandler>();
    EnvironmentSwitches saved_switches_;
    bool saved_capture_ = false;
};

TEST_F(StackTraceTest, ErrorWithoutFramesOrSwitchOffGivesAtMostTheKindLine) {
    struct Row {
        const char* name;
        bool show;
        bool capture;
        void (*thrower)();
        const char* expected;
    };
    // The first row shows that captured frames stay out of the log while the switch is off. In the
    // others the kind is the type name without its namespace, even for errors outside the
    // project's own family. A thrown int has neither a usable type nor text, so it becomes
    // UnknownError with nothing after the colon.
    const Row rows[] = {
        {"switch off", false, true, throw_korvel_error_for_trace, "failed"},
        {"capture off", true, false, throw_korvel_error_for_trace, "failed\nKorvelException: boom"},
        {"standard error", true, true, [] { throw std::runtime_error("bad"); }, "failed\nruntime_error: bad"},
        {"family member", true, false, [] { throw LoggerException("x"); }, "failed\nLoggerException: x"},
        {"not an exception", true, true, [] { throw 42; }, "failed\nUnknownError: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto handler = std::make_shared<test::RecordingHandler>();
        // A fresh handler replaces the previous one, so each row sees exactly its own message.
        logger_->replace_handlers({handler});
        show_stack_trace(row.show);
        // Has to be set before the throw, since frames cannot be collected once the error has been
        // caught and the stack unwound.
        BaseError::set_capture_stack_traces(row.capture);
        const auto error = captured(row.thrower);
        logger_->log_with_trace(LogLevel::ERROR, "failed", error);
        ASSERT_EQ(handler->messages().size(), 1u);
        EXPECT_EQ(handler->messages()[0], row.expected);
    }
}

TEST_F(StackTraceTest, CapturedFramesAreListedInnermostFirstBeforeTheKindLine) {
    show_stack_trace(true);
    BaseError::set_capture_stack_traces(true);
    const auto error = captured(throw_korvel_error_for_trace);
    ServerNameLoggerAdapter adapter(logger_, "Radius-1");
    adapter.log_with_trace(LogLevel::ERROR, "Unexpected error occurred", error);

    const auto lines = split_lines(only_message());
    // The minimum is the message, the heading, one frame and the kind line.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "Radius-1 - Unexpected error occurred");
    EXPECT_EQ(lines[1], "Traceback (most recent call first):");
    EXPECT_EQ(lines.back(), "KorvelException: boom");
    const std::regex frame(R"(  #(\d+) .+ at .+)");
    bool names_thrower = false;
    // Skips the message and heading in front and the kind line at the end. Frame numbers start at
    // 0, so lines[2] must be #0 and lines[5] must be #3.
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, frame)) << lines[i];
        EXPECT_EQ(std::stoul(m[1]), i - 2);
        names_thrower = names_thrower || lines[i].find("throw_korvel_error_for_trace") != std::string::npos;
    }
    EXPECT_TRUE(names_thrower) << only_message();
}

// Line feeds from the message and the error text turn into a visible \n, while those that separate
// the parts of the trace remain. Escaping the finished text as a whole would break the second half
// of this.
TEST_F(StackTraceTest, MessageAndErrorTextAreEscapedAndTheTraceKeepsItsLines) {
    show_stack_trace(true);
    BaseError::set_capture_stack_traces(true);
    const auto error = captured([] { throw KorvelException("no user 'eve\nforged'"); });
    logger_->log_with_trace(LogLevel::ERROR, "Unexpected error for eve\nforged", error);

    const auto lines = split_lines(only_message());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Unexpected error for eve\\nforged");
    EXPECT_EQ(lines[1], "Traceback (most recent call first):");
    EXPECT_EQ(lines.back(), "KorvelException: no user 'eve\\nforged'");
}

TEST_F(StackTraceTest, ExceptionUsesTheErrorBeingHandled) {
    show_stack_trace(true);
    BaseError::set_capture_stack_traces(false);
    try {
        throw ConfigException("bad key");
    } catch (...) {
        // No error is passed in, so the call depends on being made inside the catch block, where
        // the current exception is still set.
        logger_->exception("Invalid configuration: bad key");
    }
    EXPECT_EQ(only_message(), "Invalid configuration: bad key\nConfigException: bad key");
}

// The switch is on and the error is real, so the level alone keeps the DEBUG record from the
// handler.
TEST_F(StackTraceTest, FilteredLevelBuildsNoTrace) {
    show_stack_trace(true);
    logger_->set_level(LogLevel::INFO);
    logger_->log_with_trace(LogLevel::DEBUG, "quiet", captured(throw_korvel_error_for_trace));
    EXPECT_TRUE(handler_->messages().empty());
}

}  // namespace
}  // namespace korvel
