/*
 * Builds client TLS contexts and keeps them in a process-wide map for reuse. A call first derives
 * a key from its options and the CA file's state on disk, then looks it up under the lock, and
 * builds and stores a context only when there is none.
 */
#include "net/client_tls_context.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

namespace korvel {
namespace {

namespace ssl = boost::asio::ssl;

// Distinct option sets are few (one per MFA section at most); the bound only
// keeps a long test run from piling up contexts.
constexpr std::size_t MAX_CACHED_CONTEXTS = 16;

using Key = std::tuple<bool, std::string, std::uintmax_t, std::filesystem::file_time_type::rep>;

// Guards the map below; it stays held while a context is built, so threads asking for the same new
// key load the trust store once.
std::mutex cache_mutex;
std::map<Key, std::shared_ptr<ssl::context>> cache;

}  // namespace

std::shared_ptr<ssl::context> client_tls_context(const HttpTlsOptions& options, std::string& error) {
    // This key stands when no CA file matters: with verification off, a configured file is ignored
    // and such calls share one context.
    Key key{options.verify, "", 0, 0};
    if (options.verify && options.ca_bundle_file) {
        std::error_code fs_ec;
        const auto size = std::filesystem::file_size(*options.ca_bundle_file, fs_ec);
        const auto mtime = std::filesystem::last_write_time(*options.ca_bundle_file, fs_ec);
        if (fs_ec) {
            error = "Could not load the CA bundle " + *options.ca_bundle_file + ": " + fs_ec.message();
            return nullptr;
        }
        // Size and time make a replaced file a new key: growing from 2000 to 3500 bytes leads to a
        // fresh load, while the old entry stays until the map is cleared.
        key = Key{true, *options.ca_bundle_file, size, mtime.time_since_epoch().count()};
    }

    std::lock_guard lock(cache_mutex);
    if (const auto found = cache.find(key); found != cache.end()) return found->second;

    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    boost::system::error_code ec;
    if (!options.verify) {
        context->set_verify_mode(ssl::verify_none, ec);
    } else {
        context->set_verify_mode(ssl::verify_peer, ec);
        if (options.ca_bundle_file) context->load_verify_file(*options.ca_bundle_file, ec);
        else context->set_default_verify_paths(ec);
    }
    // Returning before the map is touched means a failure is not remembered, so the next call
    // tries again.
    if (ec) {
        error = options.ca_bundle_file ? "Could not load the CA bundle " + *options.ca_bundle_file + ": " + ec.message()
                                       : "Could not load the system trust store: " + ec.message();
        return nullptr;
    }
    // Clearing drops just the map's references; callers keep their contexts alive through their
    // own pointers. At 16 entries the next new key leaves a map of one.
    if (cache.size() >= MAX_CACHED_CONTEXTS) cache.clear();
    cache.emplace(key, context);
    return context;
}

}  // namespace korvel
