#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/check_application_status.hpp"
#include "auth/clients/korvel_client.hpp"
#include "config/model/config.hpp"
#include "logging/abstract_logger.hpp"

namespace korvel {

/// How long a failed check-application call waits before it is made again.
inline constexpr std::chrono::seconds CHECK_APPLICATION_RETRY_DELAY{300};

/// The MFA API clients by Korvel section name, in section order; shared by
/// the proxy servers and the directory synchronisation that name a section.
class KorvelClients {
public:
    using Entry = std::pair<std::string, std::shared_ptr<KorvelClient>>;

    void add(std::string section_name, std::shared_ptr<KorvelClient> client);
    /// The client of that section, or null when there is none.
    std::shared_ptr<KorvelClient> find(std::string_view section_name) const;

    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

/// The CA bundle "ca-bundle.pem" of `config_dir` (the installation root's
/// config/ directory, also when the configuration is read from elsewhere),
/// or absent, with a warning, when the file is missing; the clients then
/// trust the system's default store.
std::optional<std::filesystem::path> find_ca_bundle(AbstractLogger& logger,
                                                    const std::filesystem::path& config_dir);
/// The same for the running installation.
std::optional<std::filesystem::path> find_ca_bundle(AbstractLogger& logger);

/// One client per Korvel section of `config`, all writing to `logger`. Warns
/// once when KORVEL_VERIFY_SSL switches certificate checks of the MFA API off.
KorvelClients build_korvel_clients(const Config& config, const std::optional<std::filesystem::path>& ca_bundle,
                                   const LoggerPtr& logger);

/// Announces the service to the MFA service through every client, in section
/// order, one call after the other, asynchronously on `executor`. A failed
/// call is logged and made again after `retry_delay`, again and again until
/// one succeeds; success is not logged. Returns at once. Each outcome is
/// recorded in `status` when one is given.
void run_check_applications(const KorvelClients& clients, std::optional<nlohmann::ordered_json> config_summary,
                            LoggerPtr logger, boost::asio::any_io_executor executor,
                            std::chrono::milliseconds retry_delay = CHECK_APPLICATION_RETRY_DELAY,
                            std::shared_ptr<CheckApplicationStatus> status = nullptr);

}  // namespace korvel
