/*
 * Runs an io_context until a stop is asked for, then winds it down in order. A stop request, from
 * a caller or from SIGINT or SIGTERM, becomes a byte in a pipe; the pending read on the other end
 * wakes the loop thread, which runs the shutdown actions there. Only then is the end of the loop
 * queued, and run() hands on the first error an action raised.
 */
#include "net/event_loop.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace korvel {

namespace asio = boost::asio;

EventLoop::EventLoop() : executor_(context_.get_executor()), work_(asio::make_work_guard(context_)), stop_reader_(context_) {
    int fds[2];
    // Non-blocking, so that a write from a signal handler cannot hang on a full pipe;
    // close-on-exec keeps both ends out of programs the process starts.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create the event loop's stop pipe");
    // The descriptor object now owns and closes the read end; the write end stays a plain number
    // that the destructor closes.
    stop_reader_.assign(fds[0]);
    stop_writer_ = fds[1];
    wait_for_stop_();
}

EventLoop::~EventLoop() {
    if (stop_writer_ >= 0) ::close(stop_writer_);
}

void EventLoop::run() {
    context_.run();
    if (shutdown_error_) std::rethrow_exception(std::exchange(shutdown_error_, nullptr));
}

// A handler may interrupt code that is about to read errno, so the value is put back after the
// write.
void EventLoop::stop() noexcept {
    // only async-signal-safe calls here
    const int saved_errno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(stop_writer_, &byte, 1);
    errno = saved_errno;
}

void EventLoop::post(std::function<void()> fn) { asio::post(context_, std::move(fn)); }

bool EventLoop::running_in_this_thread() const { return executor_.running_in_this_thread(); }

// The list has no lock, so add actions before run() or on the loop thread.
void EventLoop::add_before_shutdown(std::function<void()> action) { before_shutdown_.push_back(std::move(action)); }

bool EventLoop::handle_signals(std::function<void()> on_hangup) {
    boost::system::error_code ec;
    signals_.emplace(context_);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
        if (!ec) signals_->add(signo, ec);
    }
    // Dropping the set also removes the signals added before the one that failed, so none stays
    // half installed.
    if (ec) {
        signals_.reset();
        return false;
    }
    on_hangup_ = std::move(on_hangup);
    wait_for_signal_();
    return true;
}

// One wait delivers one signal, so SIGHUP has to start the next wait itself. After SIGINT or
// SIGTERM none is started, as the loop is about to end.
void EventLoop::wait_for_signal_() {
    signals_->async_wait([this](const boost::system::error_code& wait_ec, int signo) {
        if (wait_ec) return;
        if (signo == SIGHUP) {
            // a terminal or a manager that hangs up must not end the service
            diagnose_("SIGHUP received; ignored");
            if (on_hangup_) on_hangup_();
            if (!stopping_) wait_for_signal_();
            return;
        }
        diagnose_("signal received");
        stop();
    });
}

void EventLoop::wait_for_stop_() {
    stop_reader_.async_read_some(asio::buffer(&stop_byte_, 1),
                                 [this](const boost::system::error_code& ec, std::size_t) {
                                     // An aborted read comes from the descriptor being closed or
                                     // cancelled, not from a stop request.
                                     if (ec == asio::error::operation_aborted) return;
                                     shut_down_();
                                 });
}

void EventLoop::diagnose_(const char* what) const {
    if (!diagnostics_) return;
    std::printf("event loop: %s\n", what);
    std::fflush(stdout);
}

void EventLoop::shut_down_() {
    if (stopping_) return;
    stopping_ = true;
    diagnose_("stop requested; running the before-shutdown actions");
    // by index: an action may add another, which then runs too
    for (std::size_t i = 0; i < before_shutdown_.size(); ++i) {
        // A copy, because an action that adds another can make the vector reallocate and would
        // destroy the function while it runs.
        const auto action = before_shutdown_[i];
        try {
            action();
        } catch (...) {
            diagnose_("a before-shutdown action failed");
            if (!shutdown_error_) shutdown_error_ = std::current_exception();
        }
    }
    diagnose_("before-shutdown actions done; draining queued work");
    boost::system::error_code ignored;
    if (signals_) signals_->cancel(ignored);
    // Releasing the guard alone would not end run() while a socket or timer still waits, hence the
    // explicit stop queued behind the work already posted.
    work_.reset();
    // what the actions queued (answers, closes) runs before the loop ends
    asio::post(context_, [this] { context_.stop(); });
}

}  // namespace korvel
