#include "net/event_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

TEST(EventLoop, StopFromAnotherThreadRunsActionsInOrderOnTheLoopThread) {
    EventLoop loop;
    std::vector<std::string> order;
    std::thread::id action_thread;
    loop.add_before_shutdown([&] { order.push_back("close channels"); });
    loop.add_before_shutdown([&] {
        order.push_back("stop listeners");
        action_thread = std::this_thread::get_id();
        EXPECT_TRUE(loop.running_in_this_thread());
    });
    std::thread stopper([&] { loop.stop(); });
    loop.run();
    stopper.join();
    EXPECT_EQ(order, (std::vector<std::string>{"close channels", "stop listeners"}));
    EXPECT_EQ(action_thread, std::this_thread::get_id());
}

TEST(EventLoop, StopAskedBeforeRunTakesEffectWhenTheLoopRuns) {
    EventLoop loop;
    int actions = 0;
    loop.add_before_shutdown([&] { ++actions; });
    loop.stop();
    loop.stop();
    EXPECT_EQ(actions, 0);
    loop.run();
    EXPECT_EQ(actions, 1);
}

TEST(EventLoop, IdleLoopKeepsRunningUntilStopped) {
    EventLoop loop;
    bool timer_fired = false;
    boost::asio::steady_timer timer(loop.context(), std::chrono::milliseconds(1));
    // with nothing left to do after the timer, the loop still waits for the stop
    timer.async_wait([&](const boost::system::error_code&) {
        timer_fired = true;
        loop.post([&] { loop.stop(); });
    });
    loop.run();
    EXPECT_TRUE(timer_fired);
}

TEST(EventLoop, PostRunsLaterOnTheLoopThread) {
    EventLoop loop;
    EXPECT_FALSE(loop.running_in_this_thread());
    bool ran = false;
    bool posted_returned = false;
    loop.post([&] {
        EXPECT_TRUE(posted_returned);
        EXPECT_TRUE(loop.running_in_this_thread());
        ran = true;
        loop.stop();
    });
    posted_returned = true;
    loop.run();
    EXPECT_TRUE(ran);
}

TEST(EventLoop, WorkQueuedByTheActionsRunsBeforeTheLoopEnds) {
    EventLoop loop;
    bool answer_sent = false;
    loop.add_before_shutdown([&] { loop.post([&] { answer_sent = true; }); });
    loop.stop();
    loop.run();
    EXPECT_TRUE(answer_sent);
}

TEST(EventLoop, FailingActionDoesNotSkipTheOthersAndIsRethrown) {
    EventLoop loop;
    std::vector<int> ran;
    loop.add_before_shutdown([&] {
        ran.push_back(1);
        throw std::runtime_error("first");
    });
    loop.add_before_shutdown([&] {
        ran.push_back(2);
        throw std::runtime_error("second");
    });
    loop.add_before_shutdown([&] { ran.push_back(3); });
    loop.stop();
    try {
        loop.run();
        FAIL() << "the action's error was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "first");
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(EventLoop, SignalsStopTheLoop) {
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        EventLoop loop;
        ASSERT_TRUE(loop.handle_signals());
        bool stopped = false;
        loop.add_before_shutdown([&] { stopped = true; });
        loop.post([signo] { std::raise(signo); });
        loop.run();
        EXPECT_TRUE(stopped);
    }
}

TEST(EventLoop, HangupIsReportedEveryTimeAndTheLoopRunsOn) {
    EventLoop loop;
    int hangups = 0;
    ASSERT_TRUE(loop.handle_signals([&] {
        // a second hangup is seen as well; only then is the loop told to stop
        std::raise(++hangups == 1 ? SIGHUP : SIGTERM);
    }));
    bool stopped = false;
    loop.add_before_shutdown([&] { stopped = true; });
    loop.post([] { std::raise(SIGHUP); });
    loop.run();
    EXPECT_EQ(hangups, 2);
    EXPECT_TRUE(stopped);
}

EventLoop* loop_for_handler = nullptr;
extern "C" void stop_from_signal_handler(int) { loop_for_handler->stop(); }

TEST(EventLoop, StopIsSafeInsideASignalHandler) {
    EventLoop loop;
    loop_for_handler = &loop;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = stop_from_signal_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    bool stopped = false;
    loop.add_before_shutdown([&] { stopped = true; });
    loop.post([] { std::raise(SIGUSR1); });
    loop.run();
    sigaction(SIGUSR1, &previous, nullptr);
    loop_for_handler = nullptr;
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace korvel
