#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace korvel {

/// One worker thread beside the event loop for CPU work that would otherwise
/// pause it: rendering a directory snapshot, building its tree. The work
/// touches only what it was given; its result goes back to the loop, where
/// the caller's completion runs. While work is out, the loop counts it as
/// outstanding, so a loop that runs until it has nothing left to do waits for
/// the result. The worker belongs to the loop's context: when the context is
/// destroyed, work not yet started is dropped and work under way is waited for.
class BackgroundWork {
public:
    /// Runs `job` on the worker of the context behind `loop`; then
    /// `done(error, result)` on `loop`, with the exception `job` threw (and a
    /// default result) or its result. Never runs `done` inside this call.
    template <typename Result>
    static void run(const boost::asio::any_io_executor& loop, std::function<Result()> job,
                    std::function<void(std::exception_ptr, Result)> done) {
        // the tracked executor keeps the loop's work count up until `done` is queued
        auto tracked = boost::asio::prefer(loop, boost::asio::execution::outstanding_work.tracked);
        post_job(loop, [tracked = std::move(tracked), job = std::move(job), done = std::move(done)]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = job();
            } catch (...) {
                error = std::current_exception();
            }
            boost::asio::post(tracked, [done = std::move(done), error, result = std::move(result)]() mutable {
                done(error, std::move(result));
            });
        });
    }

private:
    static void post_job(const boost::asio::any_io_executor& loop, std::function<void()> job);
};

}  // namespace korvel
