/*
 * Clears the proxy variables on construction and restores them on destruction. saved_ maps each
 * touched name to its earlier value, where absent means it was not set, so that an empty value and
 * a missing one are restored differently.
 */
#include "support/proxy_environment.hpp"

#include <cstdlib>

namespace korvel::test {
namespace {

const char* const PROXY_VARIABLES[] = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
                                       "http_proxy", "https_proxy", "no_proxy"};

}  // namespace

ProxyEnvironment::ProxyEnvironment() {
    for (const char* name : PROXY_VARIABLES) {
        const char* value = std::getenv(name);
        saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        ::unsetenv(name);
    }
}

ProxyEnvironment::~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void ProxyEnvironment::set(const std::string& name, const std::string& value) {
    // Only the first change of a name records its old value; a repeated set() must not overwrite
    // it.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace korvel::test
