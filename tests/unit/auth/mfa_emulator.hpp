#pragma once

// The project's MFA service emulator as a test peer: started on free ports,
// steered through its control API, stopped when the object goes. Header-only
// so that any test executable can use it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/process.hpp"

namespace korvel::test {

class MfaEmulator {
public:
    static constexpr const char* TOKEN = "emulator-token";
    static constexpr const char* SECRET = "emulator-secret";

    /// Starts the emulator with `extra_args` added to "--port 0".
    explicit MfaEmulator(const std::vector<std::string>& extra_args = {})
        : process_(arguments(extra_args)) {
        const bool tls = std::find(extra_args.begin(), extra_args.end(), "--tls-cert") != extra_args.end();
        const std::regex http_line("listening on (http://[^\\s]+)");
        const std::regex https_line("listening on (https://[^\\s]+)");
        std::smatch match;
        const bool ready = wait_until(
            [&] {
                const std::string out = process_.out();
                return std::regex_search(out, match, http_line);
            },
            std::chrono::seconds(20));
        if (!ready) throw std::runtime_error("the MFA emulator did not start: " + process_.err());
        const std::string out = process_.out();
        std::regex_search(out, match, http_line);
        http_url_ = match[1];
        if (tls && std::regex_search(out, match, https_line)) https_url_ = match[1];
    }

    /// "http://127.0.0.1:PORT".
    const std::string& http_url() const { return http_url_; }
    /// "https://127.0.0.1:PORT" when started with a certificate.
    const std::string& https_url() const { return https_url_; }
    /// The port of `url`.
    static std::string port_of(const std::string& url) { return url.substr(url.rfind(':') + 1); }

    /// One control call; the parsed answer.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const {
        HttpRequest request;
        request.method = method;
        request.url = http_url_ + "/_control" + path;
        if (!body.is_null()) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = body.dump();
        }
        request.timeout = std::chrono::seconds(10);
        const HttpResult result = http_request_blocking(request);
        if (!result.ok()) throw std::runtime_error("control call failed: " + result.error().message);
        if (result.response().status_code != 200)
            throw std::runtime_error("control call " + path + " answered " + result.response().body);
        return nlohmann::json::parse(result.response().body);
    }

    void reset() const { control("POST", "/reset", nlohmann::json::object()); }
    void set_defaults(const nlohmann::json& behaviour) const { control("POST", "/defaults", behaviour); }
    void set_user(const std::string& username, const nlohmann::json& behaviour) const {
        control("POST", "/users/" + username, behaviour);
    }
    /// Every REST path answers with this override.
    void answer_everything_with(const nlohmann::json& override_) const {
        set_defaults({{"paths", {{"*", override_}}}});
    }
    /// The logged REST requests, oldest first; only those to `path` when given.
    nlohmann::json requests(const std::string& path = {}) const {
        return control("GET", path.empty() ? "/requests" : "/requests?path=" + path);
    }

private:
    static std::vector<std::string> arguments(const std::vector<std::string>& extra_args) {
        std::vector<std::string> argv{"node", (source_root() / "tests/tools/mfa_emulator/emulator.js").string(),
                                      "--port", "0"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        return argv;
    }

    BackgroundProcess process_;
    std::string http_url_;
    std::string https_url_;
};

}  // namespace korvel::test
