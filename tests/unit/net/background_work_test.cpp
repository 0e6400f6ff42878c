#include "net/background_work.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvel {
namespace {

TEST(BackgroundWorkTest, TheJobRunsBesideTheLoopAndItsResultOrErrorComesBackOnTheLoop) {
    boost::asio::io_context io;
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id job_thread, done_thread;
    std::string result;
    std::string error_text;
    BackgroundWork::run<std::string>(
        io.get_executor(),
        [&] {
            job_thread = std::this_thread::get_id();
            return std::string("rendered");
        },
        [&](std::exception_ptr error, std::string value) {
            done_thread = std::this_thread::get_id();
            EXPECT_FALSE(error);
            result = std::move(value);
        });
    BackgroundWork::run<int>(
        io.get_executor(), []() -> int { throw std::runtime_error("unreadable"); },
        [&](std::exception_ptr error, int value) {
            EXPECT_EQ(value, 0);
            try {
                std::rethrow_exception(error);
            } catch (const std::runtime_error& e) {
                error_text = e.what();
            }
        });
    // run() returns only once both results are in: work out counts as work
    io.run();
    EXPECT_EQ(result, "rendered");
    EXPECT_EQ(error_text, "unreadable");
    EXPECT_NE(job_thread, loop_thread);
    EXPECT_EQ(done_thread, loop_thread);
}

TEST(BackgroundWorkTest, ALoopDestroyedWhileAJobRunsWaitsForItAndDropsItsResult) {
    std::promise<void> started;
    auto job_started = started.get_future();
    std::atomic<bool> job_finished{false};
    bool done_ran = false;
    {
        boost::asio::io_context io;
        BackgroundWork::run<int>(
            io.get_executor(),
            [&] {
                started.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                job_finished = true;
                return 1;
            },
            [&](std::exception_ptr, int) { done_ran = true; });
        // a second job queued behind the first one never starts
        BackgroundWork::run<int>(
            io.get_executor(),
            [] {
                ADD_FAILURE() << "a job queued behind the running one ran";
                return 2;
            },
            [&](std::exception_ptr, int) { done_ran = true; });
        job_started.wait();
    }
    EXPECT_TRUE(job_finished);
    EXPECT_FALSE(done_ran);
}

}  // namespace
}  // namespace korvel
