#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvel::test {

/// Clears the proxy variables (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their
/// lower-case forms) for the lifetime of the object and puts the earlier
/// values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment();
    ~ProxyEnvironment();
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

    /// Sets one variable until the object goes.
    void set(const std::string& name, const std::string& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvel::test
