#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/abstract_service.hpp"

namespace korvel {

/// Holds the listening services in configuration order and starts and stops
/// them together.
class ServiceContainer {
public:
    explicit ServiceContainer(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void add(std::shared_ptr<AbstractService> service) { services_.push_back(std::move(service)); }
    const std::vector<std::shared_ptr<AbstractService>>& services() const { return services_; }

    /// Starts every service in order; the first failure is thrown.
    void start_all();
    /// Checks every service as its start would, opening nothing.
    void check_all() const;
    /// Stops every started service, in reverse order; never throws.
    void stop_all() noexcept;

private:
    std::string name_;
    std::vector<std::shared_ptr<AbstractService>> services_;
    std::size_t started_ = 0;
};

}  // namespace korvel
