#include "app/service_manager_notifier.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace korvel {
namespace {

/// A datagram socket bound as a service manager binds its notification
/// socket: `name` is a path, or an abstract name when it starts with "@".
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        const bool abstract = name.front() == '@';
        if (abstract) address.sun_path[0] = '\0';
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            throw std::runtime_error("cannot bind " + name);
        }
    }
    ~NotifySocket() { ::close(fd_); }

    /// The next datagram, or "" when none is waiting.
    std::string received() const {
        char buffer[512];
        const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

TEST(ServiceManagerNotifier, SendsEachMessageAsOneDatagram) {
    const test::TempDir dir;
    const std::string abstract_name = "@korvel-notify-test-" + std::to_string(::getpid());
    for (const std::string& name : {(dir.path() / "notify").string(), abstract_name}) {
        SCOPED_TRACE(name);
        const NotifySocket manager(name);
        const ServiceManagerNotifier notifier(name);
        EXPECT_TRUE(notifier.enabled());
        EXPECT_EQ(notifier.notify("READY=1"), "");
        EXPECT_EQ(notifier.notify("STOPPING=1"), "");
        EXPECT_EQ(manager.received(), "READY=1");
        EXPECT_EQ(manager.received(), "STOPPING=1");
        EXPECT_EQ(manager.received(), "");
    }
}

TEST(ServiceManagerNotifier, FailuresAreReportedNotThrown) {
    // nothing bound under these names
    EXPECT_NE(ServiceManagerNotifier("@korvel-notify-nobody-" + std::to_string(::getpid())).notify("READY=1"), "");
    const test::TempDir dir;
    EXPECT_NE(ServiceManagerNotifier((dir.path() / "missing").string()).notify("READY=1"), "");
    // neither a path nor an abstract name, and a name longer than a socket address holds
    EXPECT_NE(ServiceManagerNotifier("relative/notify").notify("READY=1"), "");
    EXPECT_NE(ServiceManagerNotifier("/" + std::string(200, 'x')).notify("READY=1"), "");
}

TEST(ServiceManagerNotifier, WithoutASocketNothingIsSent) {
    const ServiceManagerNotifier notifier{std::string()};
    EXPECT_FALSE(notifier.enabled());
    EXPECT_EQ(notifier.notify("READY=1"), "");
}

}  // namespace
}  // namespace korvel
