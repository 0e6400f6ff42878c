#pragma once

#include <string>

namespace korvel {

/// A listening service of the service container: one per proxy server.
class AbstractService {
public:
    virtual ~AbstractService() = default;
    /// Begins to listen; throws when it cannot (for example a port in use).
    virtual void start() = 0;
    /// Throws (or writes its line and throws StartupAbortedError) as start()
    /// would for a setting it cannot use, such as a port out of range,
    /// without opening anything: the configuration check.
    virtual void check() const {}
    /// Stops listening and releases the service's sockets.
    virtual void stop() = 0;
    /// Whether the service is listening (started and not stopped).
    virtual bool listening() const = 0;
    virtual std::string name() const = 0;
};

}  // namespace korvel
