#include "app/service_container.hpp"

namespace korvel {

void ServiceContainer::start_all() {
    for (; started_ < services_.size(); ++started_) services_[started_]->start();
}

void ServiceContainer::check_all() const {
    for (const auto& service : services_) service->check();
}

void ServiceContainer::stop_all() noexcept {
    while (started_ > 0) {
        --started_;
        try {
            services_[started_]->stop();
        } catch (...) {
            // a service that fails to stop must not keep the others open
        }
    }
}

}  // namespace korvel
