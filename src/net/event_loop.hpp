#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace korvel {

/// The service's one event loop: an io_context run by one thread, a stop
/// that any thread or a signal handler may ask for, and the actions that
/// run on the loop thread before it ends.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// The loop's io_context, for the sockets and timers that live on it.
    boost::asio::io_context& context() { return context_; }

    /// Runs the loop on the calling thread until a stop has been asked for
    /// and its before-shutdown actions have run. Handlers already queued at
    /// that point still run; operations still waiting are abandoned. Rethrows
    /// the first error a before-shutdown action raised (the others still ran).
    void run();

    /// Asks the loop to stop. Safe from any thread and from a signal handler
    /// (it only writes one byte to a pipe); the stop itself runs on the loop
    /// thread. A stop asked for before run() takes effect when the loop runs.
    void stop() noexcept;

    /// Queues `fn` to run on the loop thread (never inside this call).
    void post(std::function<void()> fn);

    /// Whether the calling thread is running the loop.
    bool running_in_this_thread() const;

    /// Adds an action to run on the loop thread once a stop is asked for,
    /// before the loop ends; actions run in the order they were added.
    void add_before_shutdown(std::function<void()> action);

    /// Makes SIGINT and SIGTERM stop the loop, and SIGHUP call `on_hangup`
    /// on the loop thread while the loop runs on (no reload). False, and no
    /// handler, when the platform refuses to install one.
    bool handle_signals(std::function<void()> on_hangup = {});

    /// Writes the loop's own diagnostics (stop requests, shutdown actions and
    /// their failures) to standard output.
    void enable_diagnostics() { diagnostics_ = true; }

private:
    void diagnose_(const char* what) const;
    void wait_for_stop_();
    void wait_for_signal_();
    void shut_down_();

    boost::asio::io_context context_;
    boost::asio::io_context::executor_type executor_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::asio::posix::stream_descriptor stop_reader_;
    int stop_writer_ = -1;
    char stop_byte_ = 0;
    std::optional<boost::asio::signal_set> signals_;
    std::function<void()> on_hangup_;
    std::vector<std::function<void()>> before_shutdown_;
    bool stopping_ = false;
    bool diagnostics_ = false;
    std::exception_ptr shutdown_error_;
};

}  // namespace korvel
