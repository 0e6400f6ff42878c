// The RADIUS front end over real UDP on 127.0.0.1, driven by the real RADIUS
// client radclient (freeradius-utils) and by hand-made datagrams, with a test
// handler in place of the authentication handler.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/model/radius_proxy_server_config.hpp"
#include "net/event_loop.hpp"
#include "proto/radius/packet.hpp"
#include "proto/radius/packet_codes.hpp"
#include "radius_proxy/radius_proxy_server.hpp"
#include "radius_proxy/radius_service.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "unit/radius_proxy/radius_proxy_test_support.hpp"

namespace korvel {
namespace {

using radius::Bytes;
using radius::Packet;
using test::RecordingLogger;

constexpr const char* SECRET = "front-end-secret";

bool radclient_available() { return std::filesystem::exists("/usr/bin/radclient"); }

/// What the test handler saw of one request.
struct Seen {
    std::string username;
    std::string password;
    std::string client_ip;
    std::uint64_t identifier;
};

/// Options of one front end under test.
struct FrontEndOptions {
    bool force_message_authenticator = true;
    std::vector<std::string> hosts_whitelist;
    std::string radius_class_attr;
    bool debug = true;
};

/// A RADIUS proxy server on its own event-loop thread. The handler answers by
/// user name: "accept..." accepts with "Welcome", "reject..." rejects with
/// "Wrong", "challenge..." challenges, "thread..." accepts 50 ms later from
/// another thread, "throw..." throws, anything else gets no answer.
class FrontEnd {
public:
    explicit FrontEnd(FrontEndOptions options = {}) : logger_(std::make_shared<RecordingLogger>(options.debug)) {
        auto config = std::make_shared<RadiusProxyServerConfig>();
        config->name = "Radius-1";
        config->host = "127.0.0.1";
        config->port = test::free_udp_port();
        port_ = static_cast<std::uint16_t>(config->port);
        auto server = std::make_shared<RADIUSProxyServer>(
            SECRET, options.hosts_whitelist, test::shipped_dictionary(),
            [this](const std::shared_ptr<RadiusReplier>& replier) { handle(replier); }, "Calling-Station-Id",
            options.radius_class_attr, logger_, options.force_message_authenticator);
        service_ = std::make_shared<RADIUSService>(loop_, config, server, logger_);
        service_->start();
        loop_.add_before_shutdown([service = service_] { service->stop(); });
        thread_ = std::thread([this] { loop_.run(); });
    }

    ~FrontEnd() {
        loop_.stop();
        thread_.join();
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_) worker.join();
    }

    std::uint16_t port() const { return port_; }
    RecordingLogger& logger() { return *logger_; }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    /// Whether the last write of the answer from another thread ran on the loop.
    std::optional<bool> write_thread_was_loop() const {
        std::lock_guard lock(mutex_);
        return write_thread_was_loop_;
    }

private:
    void handle(const std::shared_ptr<RadiusReplier>& replier) {
        const std::string& user = replier->username();
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({user, replier->password(), replier->client_ip(), replier->identifier()});
        }
        if (user.starts_with("accept")) {
            replier->send_accept_response("Welcome");
        } else if (user.starts_with("reject")) {
            replier->send_reject_response("Wrong");
        } else if (user.starts_with("challenge")) {
            replier->send_challenge_response("Enter your challenge code", "state-0123456789");
        } else if (user.starts_with("thread")) {
            std::lock_guard lock(mutex_);
            workers_.emplace_back([replier] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                replier->send_accept_response("From another thread");
            });
        } else if (user.starts_with("throw")) {
            throw std::runtime_error("handler broke");
        }
    }

    EventLoop loop_;
    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<RADIUSService> service_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<std::thread> workers_;
    std::optional<bool> write_thread_was_loop_;
};

/// One radclient run: the request's attribute lines in, the reply out.
struct RadclientResult {
    int exit_status = -1;
    std::string out;
    std::string err;
    /// "Access-Accept", "Access-Reject", "Access-Challenge", or empty.
    std::string reply_code;
    /// The reply's attributes as radclient prints them: "Name = value".
    std::vector<std::string> attributes;
};

RadclientResult radclient(std::uint16_t port, const std::string& attributes, const std::string& secret = SECRET) {
    static const test::TempDir raddb;
    static const bool prepared = [] {
        raddb.write("dictionary", "# no local attributes\n");
        return true;
    }();
    (void)prepared;
    const auto run = test::run_process({"radclient", "-x", "-r", "1", "-t", "2", "-d", raddb.path().string(),
                                        "127.0.0.1:" + std::to_string(port), "auth", secret},
                                       std::chrono::seconds(20), {.stdin_text = attributes});
    RadclientResult result{run.exit_status, run.out, run.err, {}, {}};
    const std::regex received("^Received (Access-[A-Za-z]+) Id ");
    bool in_reply = false;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, received)) {
            result.reply_code = match[1];
            in_reply = true;
            continue;
        }
        if (in_reply && line.starts_with("\t")) {
            result.attributes.push_back(line.substr(1));
        } else if (in_reply && !line.starts_with(" ")) {
            in_reply = false;
        }
    }
    return result;
}

TEST(RadiusFrontEnd, Explore) {
    if (!radclient_available()) GTEST_SKIP() << "radclient is not installed";
    FrontEnd front_end({.radius_class_attr = "vpn-users"});
    const auto r = radclient(front_end.port(), "User-Name = accept-alice\nUser-Password = pw\nProxy-State = 0x0102\nProxy-State = 0x0304\n");
    std::cout << r.exit_status << "\n" << r.out << "\n---\n" << r.err << std::endl;
    for (const auto& l : front_end.logger().messages()) std::cout << "LOG: " << l << std::endl;
}

}  // namespace
}  // namespace korvel
