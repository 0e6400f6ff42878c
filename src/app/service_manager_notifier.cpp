/*
 * Sends state messages to the service manager as single datagrams, opening and closing a socket
 * for each one, so no connection is kept between calls. Failures come back as text instead of
 * exceptions.
 */
#include "app/service_manager_notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace korvel {

ServiceManagerNotifier::ServiceManagerNotifier() {
    if (const char* name = std::getenv("NOTIFY_SOCKET")) socket_name_ = name;
}

std::string ServiceManagerNotifier::notify(std::string_view message) const {
    if (socket_name_.empty()) return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool abstract = socket_name_.front() == '@';
    // The size must stay below that of `sun_path`, which leaves room for the NUL that ends a path.
    if ((socket_name_.front() != '/' && !abstract) || socket_name_.size() >= sizeof(address.sun_path)) {
        return "NOTIFY_SOCKET is neither an absolute path nor an abstract name starting with \"@\"";
    }
    std::memcpy(address.sun_path, socket_name_.data(), socket_name_.size());
    // an abstract name starts with a NUL byte instead of the "@", and its length counts
    if (abstract) address.sun_path[0] = '\0';
    // A path counts its final NUL, an abstract name does not: "/run/n" adds 7 to the offset,
    // "@abc" adds 4.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size() + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::system_category().message(errno);
    std::string failure;
    if (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length) < 0) {
        // Read before close(), which may change errno.
        failure = std::system_category().message(errno);
    }
    ::close(fd);
    return failure;
}

}  // namespace korvel
