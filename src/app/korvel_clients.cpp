/*
 * Builds the MFA API clients from the configuration, finds the CA bundle they are given, and
 * announces the service through each client. The announcement is a chain of asynchronous calls:
 * the completion handler of one section starts the next, whether or not the call succeeded. A
 * failed section gets its own timer and is retried apart from that chain, so it does not hold up
 * the sections after it. The pending handlers share ownership of the object that runs the chain,
 * which keeps it alive after run_check_applications has returned.
 */
#include "app/korvel_clients.hpp"

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <system_error>

#include "environment.hpp"
#include "exceptions/base_error.hpp"
#include "paths.hpp"
#include "version.hpp"

namespace korvel {
namespace {

/// The check-application calls of every section, with their retries.
class CheckApplications : public std::enable_shared_from_this<CheckApplications> {
public:
    CheckApplications(std::vector<KorvelClients::Entry> clients, std::optional<nlohmann::ordered_json> summary,
                      LoggerPtr logger, boost::asio::any_io_executor executor, std::chrono::milliseconds retry_delay,
                      std::shared_ptr<CheckApplicationStatus> status)
        : clients_(std::move(clients)),
          summary_(std::move(summary)),
          logger_(std::move(logger)),
          executor_(std::move(executor)),
          retry_delay_(retry_delay),
          status_(std::move(status)) {}

    /// First round: the sections one after the other, in order.
    void check_in_order(std::size_t index) {
        // Ends the chain: with two sections, indexes 0 and 1 make a call and index 2 returns here.
        if (index >= clients_.size()) return;
        check(index, [self = shared_from_this(), index] { self->check_in_order(index + 1); });
    }

private:
    /// One call for the section at `index`; `then` runs after it has ended
    /// (and a failure has been handled).
    void check(std::size_t index, std::function<void()> then) {
        const auto& client = clients_[index].second;
        client->async_check_application(
            executor_, summary_,
            [self = shared_from_this(), index, then = std::move(then)](std::exception_ptr error) {
                // An empty exception_ptr means success. The outcome is recorded before `then`
                // runs, so the status is up to date when the next section's call starts.
                if (self->status_) self->status_->record(self->clients_[index].first, !error);
                if (error) self->failed(index, error);
                // Empty on a retry, which must not start the calls of the following sections a
                // second time.
                if (then) then();
            });
    }

    // Arms one timer for the section. A retry that fails comes back here through check(), so a
    // section has at most one call or one timer pending at a time.
    void failed(std::size_t index, const std::exception_ptr& error) {
        const std::string& section_name = clients_[index].first;
        if (logger_) {
            logger_->exception("Error occurred while initiating the app in Korvel API for section " + section_name +
                                   ": " + render_error(error),
                               error);
            logger_->info("Scheduling check_application retry for section " + section_name + " in 5 minutes.");
        }
        // The handler holds the timer as well as this object. Destroying a steady_timer cancels
        // its wait, so without that copy the wait would end with an error when this method
        // returns, and no retry would follow.
        auto timer = std::make_shared<boost::asio::steady_timer>(executor_, retry_delay_);
        timer->async_wait([self = shared_from_this(), index, timer](const boost::system::error_code& ec) {
            if (ec) return;  // the loop is going away
            self->check(index, nullptr);
        });
    }

    std::vector<KorvelClients::Entry> clients_;
    std::optional<nlohmann::ordered_json> summary_;
    LoggerPtr logger_;
    boost::asio::any_io_executor executor_;
    std::chrono::milliseconds retry_delay_;
    // May be null, in which case outcomes are not recorded.
    std::shared_ptr<CheckApplicationStatus> status_;
};

}  // namespace

// Appends without looking for an entry of the same name; if there are two, find() returns the one
// added first.
void KorvelClients::add(std::string section_name, std::shared_ptr<KorvelClient> client) {
    entries_.emplace_back(std::move(section_name), std::move(client));
}

std::shared_ptr<KorvelClient> KorvelClients::find(std::string_view section_name) const {
    for (const auto& [name, client] : entries_) {
        if (name == section_name) return client;
    }
    return nullptr;
}

std::optional<std::filesystem::path> find_ca_bundle(AbstractLogger& logger, const std::filesystem::path& config_dir) {
    const auto path = config_dir / CA_BUNDLE_FILE_NAME;
    // With an error_code, is_regular_file does not throw: a path that cannot be examined counts as
    // missing and leads to the warning.
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
    logger.warning("CA certs bundle is missing at: " + path.string() +
                   ". This is not a critical security issue, but will cause the Korvel Authentication Proxy trust a "
                   "broader range of Certificate Authorities. The file should be located in the config/ directory by "
                   "default after installation. If the file is missing, reinstall the Korvel Authentication Proxy or "
                   "contact support at " +
                   support_url() + ".");
    return std::nullopt;
}

std::optional<std::filesystem::path> find_ca_bundle(AbstractLogger& logger) {
    return find_ca_bundle(logger, installation_paths().config_dir);
}

KorvelClients build_korvel_clients(const Config& config, const std::optional<std::filesystem::path>& ca_bundle,
                                   const LoggerPtr& logger) {
    if (!environment_switches().verify_ssl && logger) {
        logger->warning(
            "KORVEL_VERIFY_SSL is set to false: TLS certificates of the Korvel MFA API are not verified. Anyone who "
            "can intercept the connection can impersonate the MFA service. Use this setting for testing only.");
    }
    KorvelClients clients;
    for (const auto& [section_name, section] : config.korvel_configs) {
        clients.add(section_name, std::make_shared<KorvelClient>(section.korvel_api, section.korvel_token,
                                                                 section.korvel_secret, logger, ca_bundle));
    }
    return clients;
}

void run_check_applications(const KorvelClients& clients, std::optional<nlohmann::ordered_json> config_summary,
                            LoggerPtr logger, boost::asio::any_io_executor executor,
                            std::chrono::milliseconds retry_delay, std::shared_ptr<CheckApplicationStatus> status) {
    if (clients.empty()) return;
    // The entries are copied and share their clients, so retries do not depend on the caller's
    // KorvelClients staying alive. The object has to be owned by a shared_ptr before
    // check_in_order runs, because that method calls shared_from_this().
    auto checks = std::make_shared<CheckApplications>(std::vector<KorvelClients::Entry>(clients.begin(), clients.end()),
                                                      std::move(config_summary), std::move(logger),
                                                      std::move(executor), retry_delay, std::move(status));
    checks->check_in_order(0);
}

}  // namespace korvel
