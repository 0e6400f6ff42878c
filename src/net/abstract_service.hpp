#pragma once

#include <string>

namespace korvel {

/// A listening service of the service container: one per proxy server.
class AbstractService {
public:
    virtual ~AbstractService() = default;
    /// Begins to listen; throws when it cannot (for example a port in use).
    virtual void start() = 0;
    /// Stops listening and releases the service's sockets.
    virtual void stop() = 0;
    /// Whether the service is listening (started and not stopped).
    virtual bool listening() const = 0;
    virtual std::string name() const = 0;
};

}  // namespace korvel
