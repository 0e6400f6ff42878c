// A full directory sync by the real bin/korvel-adsync of the build tree:
// slapd with N seeded inetOrgPerson users (10,000 and 1,000) below their
// own organizational units, the MFA service emulator receiving the uploads.
// Prints, per size and run (the first run creates every user, the second
// updates them), the wall time of the program from start to exit, the pages
// per second (pages of 100 read and uploaded), and the peak resident memory
// of the program (VmHWM of /proc/<pid>/status, read until it exits).
// Asserts nothing.
//
//   bench_directory_sync [--sizes 10000,1000] [--runs 2]
//
// Needs slapd (slapd, ldap-utils), Node.js with the emulator's dependencies
// (npm ci --prefix tests/tools/mfa_emulator) and a build tree with
// bin/korvel-adsync.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mfa_emulator_runner.hpp"
#include "support/process.hpp"
#include "support/slapd_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace korvel::test;
using Clock = std::chrono::steady_clock;

constexpr const char* SUFFIX = "dc=example,dc=test";

std::string ou_of(int size) { return "ou=n" + std::to_string(size) + "," + SUFFIX; }

/// VmHWM of a running process in kB; 0 once it has gone.
long peak_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace

namespace {

int run_bench(int argc, char** argv) {
    std::vector<int> sizes{10000, 1000};
    int runs = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--runs") runs = std::stoi(argv[i + 1]);
        if (name == "--sizes") {
            sizes.clear();
            std::stringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
        }
    }

    SlapdOptions options;
    options.database_config = {"maxsize 1073741824"};  // room for every entry
    for (const int size : sizes)
        options.seed_ldif += SlapdServer::organizational_unit_ldif("n" + std::to_string(size), SUFFIX);
    std::cerr << "seeding slapd..." << std::endl;
    SlapdServer directory(options);
    // in chunks, each well inside the time limit of one ldapmodify
    for (const int size : sizes) {
        std::string chunk;
        for (int i = 0; i < size; ++i) {
            SlapdPerson person;
            person.uid = "u" + std::to_string(size) + "-" + std::to_string(i);
            person.cn = "User " + std::to_string(i);
            person.mail = person.uid + "@example.test";
            person.attributes = {{"telephoneNumber", "+1 555 " + std::to_string(i)}, {"description", "seeded"}};
            chunk += SlapdServer::person_ldif(ou_of(size), person);
            if ((i + 1) % 500 == 0 || i + 1 == size) {
                directory.apply_ldif(chunk);
                chunk.clear();
            }
        }
    }
    MfaEmulatorRunner emulator;
    TempDir dir;
    const std::string program = (build_root() / "bin" / "korvel-adsync").string();

    std::printf("%-8s %-4s %10s %8s %12s %12s\n", "users", "run", "wall s", "pages", "pages/s", "VmHWM MB");
    for (const int size : sizes) {
        const auto config = dir.write(
            "config-" + std::to_string(size) + ".yaml",
            "korvel:\n  api_server: " + emulator.url() + "\n  system_token: " + MfaEmulatorRunner::TOKEN +
                "\n  secret_key: " + MfaEmulatorRunner::SECRET +
                "\nauth_sources:\n  - {type: LDAP, name: bench" + std::to_string(size) +
                ", ip: 127.0.0.1, port: " + std::to_string(directory.port()) + ", search_dn: '" + ou_of(size) +
                "', access_user_dn: '" + directory.root_dn() + "', access_user_password: " +
                directory.root_password() + "}\ndirectory_sync: {auth_source: bench" + std::to_string(size) +
                ", source_type: openldap, import_phones: true, import_notes: true, import_groups: false}\n");
        for (int run = 1; run <= runs; ++run) {
            emulator.control("DELETE", "/requests");
            ProcessOptions process_options;
            process_options.env["KORVEL_VERIFY_SSL"] = "false";
            const auto start = Clock::now();
            BackgroundProcess process({program, "--config-file-path", config.string()}, process_options);
            long peak = 0;
            std::optional<int> status;
            while (!(status = process.wait(std::chrono::milliseconds(5)))) peak = std::max(peak, peak_kb(process.pid()));
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            const std::string log = process.err();
            const std::size_t pages = emulator.requests("/api/sync/users").size();
            if (*status != 0 || count_of(log, "Synchronization finished successfully.") != 1) {
                std::cerr << "run failed (status " << *status << "):\n" << log << std::endl;
                return 1;
            }
            std::printf("%-8d %-4d %10.3f %8zu %12.1f %12.1f\n", size, run, wall, pages, pages / wall, peak / 1024.0);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // a failure unwinds, so that slapd and the emulator are stopped
    try {
        return run_bench(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench_directory_sync: " << e.what() << std::endl;
        return 1;
    }
}
