#pragma once

#include <string>
#include <string_view>

namespace korvel {

/// Tells the service manager about the service's state (systemd's
/// Type=notify): one datagram per message to the AF_UNIX socket named by
/// NOTIFY_SOCKET, a path or, when it starts with "@", an abstract name.
/// Without NOTIFY_SOCKET nothing is sent.
class ServiceManagerNotifier {
public:
    /// Reads NOTIFY_SOCKET from the environment.
    ServiceManagerNotifier();
    explicit ServiceManagerNotifier(std::string socket_name) : socket_name_(std::move(socket_name)) {}

    /// Whether a service manager waits for messages.
    bool enabled() const { return !socket_name_.empty(); }

    /// Sends `message` (for example "READY=1"). An empty string when it was
    /// sent or there is no one to send it to; otherwise the system's reason.
    std::string notify(std::string_view message) const;

private:
    std::string socket_name_;
};

}  // namespace korvel
