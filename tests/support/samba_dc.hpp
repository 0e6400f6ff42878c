#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace korvel::test {

/// A user account for `SambaDc::add`.
struct SambaUser {
    /// sAMAccountName: the down-level logon name ("CORP\<name>").
    std::string name;
    /// Set through unicodePwd; none when empty (AD then refuses an enabled
    /// account). The domain keeps AD's complexity rule: seven characters at
    /// least, three character classes, not containing the account name.
    std::string password;
    /// The common name, the first RDN of the DN; `name` when empty.
    std::string cn;
    /// mail; none when empty.
    std::string mail;
    /// userPrincipalName: "<name>@corp.test" when absent, none when empty
    /// (AD still takes "<name>@corp.test" as an implicit UPN at bind).
    std::optional<std::string> user_principal_name;
    /// userAccountControl 512 (a normal account) or 514 (also disabled).
    bool enabled = true;
    /// The container; CN=Users,DC=corp,DC=test when empty.
    std::string parent_dn;
    /// Further attributes in order; repeat a name for several values.
    std::vector<std::pair<std::string, std::string>> attributes;
};

/// A global security group for `SambaDc::add`.
struct SambaGroup {
    /// cn and sAMAccountName.
    std::string name;
    /// Members: full DNs, or names, taken as CN=<name>,CN=Users,DC=corp,DC=test.
    /// A member may be a group added in the same call, before or after this one.
    std::vector<std::string> members;
    /// The container; CN=Users,DC=corp,DC=test when empty.
    std::string parent_dn;
    /// Further attributes in order; repeat a name for several values.
    std::vector<std::pair<std::string, std::string>> attributes;
};

/// How the domain controller is set up.
struct SambaDcOptions {
    /// Samba's default: a simple bind over plain ldap:// (no StartTLS) is
    /// refused with result 8, strongerAuthRequired. Off, such binds work
    /// ("ldap server require strong auth = no").
    bool require_strong_auth = true;
    /// Subject alternative names of the LDAPS and StartTLS certificate, for
    /// example {"DNS:dc1.corp.test", "IP:127.0.0.2"}: a fresh test CA issues
    /// it. When empty, Samba's own self-made certificate: subject
    /// CN=DC1.corp.test and no subjectAltName at all, so a check that looks
    /// at subject alternative names only can never match it.
    std::vector<std::string> tls_subject_alt_names;
    /// Samba's "single" process model: one process for all services, which
    /// starts and stops fastest. Off, the "prefork" model of a real server
    /// (about 23 processes).
    bool single_process = true;
    /// Samba's debug level; its output goes to `log`.
    int log_level = 0;
    /// Added once Samba answers, as the administrator, in one LDIF.
    std::vector<SambaUser> users;
    std::vector<SambaGroup> groups;
};

/// A Samba Active Directory domain controller for the domain CORP.TEST
/// (NetBIOS name CORP, DC=corp,DC=test), host dc1.corp.test on 127.0.0.2,
/// with ldap (389, StartTLS), ldaps (636), the global catalog (3268, 3269),
/// cldap and the KDC (88, 464); no DNS server and no SMB. The
/// distribution's samba services and /etc/samba/smb.conf are not used:
/// everything lives in a throwaway directory with its own smb.conf.
///
/// The ports are fixed, so one domain controller runs on the machine at a
/// time: the object holds an exclusive lock (`lock_path`) from before the
/// start until after the stop, and a second one, in any process, waits for
/// it (up to ten minutes). Only one object per process may exist at a time.
///
/// Provisioning takes several seconds, so it happens once: into a template
/// directory below the system's temporary directory, keyed by the Samba
/// version and this fixture's settings, which each object copies (tens of
/// milliseconds) before starting Samba (under a second). The first object
/// also keeps Samba's self-made TLS key and certificates in the template.
///
/// Samba runs as the current user (it needs root, or the right to bind
/// ports below 1024), with --maximum-runtime as a safety net; it gets
/// SIGKILL when the thread that made the object ends, so that a test that
/// dies leaves no DC behind: make the object on a thread that outlives it.
class SambaDc {
public:
    static constexpr const char* HOST = "127.0.0.2";
    static constexpr std::uint16_t LDAP_PORT = 389;
    static constexpr std::uint16_t LDAPS_PORT = 636;
    static constexpr const char* REALM = "CORP.TEST";
    static constexpr const char* NETBIOS_DOMAIN = "CORP";
    static constexpr const char* BASE_DN = "DC=corp,DC=test";
    static constexpr const char* HOST_NAME = "dc1.corp.test";
    static constexpr const char* ADMIN_DN = "CN=Administrator,CN=Users,DC=corp,DC=test";
    static constexpr const char* ADMIN_PASSWORD = "Adm1n-Passw0rd";

    /// Why no domain controller can run here, or absent when one can: a
    /// program is missing, a port of 127.0.0.2 is taken by another program
    /// or cannot be bound, or provisioning failed (the reason holds its
    /// output). Provisions the template when there is none. Tests skip on a
    /// reason.
    static std::optional<std::string> unavailable_reason();
    /// The file whose exclusive lock a running domain controller holds.
    static std::filesystem::path lock_path();

    /// Takes the lock, copies the template, starts Samba and waits until it
    /// answers on ldap:// and ldaps:// (60 s at most), then adds the users
    /// and groups of the options. Throws std::runtime_error, with Samba's
    /// log, when it does not come up or the seed is refused.
    explicit SambaDc(SambaDcOptions options = {});
    /// Stops Samba (SIGTERM; SIGKILL to its process group after 15 s),
    /// removes the directory and lets the next domain controller start.
    ~SambaDc();
    SambaDc(const SambaDc&) = delete;
    SambaDc& operator=(const SambaDc&) = delete;

    std::string host() const { return HOST; }
    std::uint16_t port() const { return LDAP_PORT; }
    std::uint16_t ldaps_port() const { return LDAPS_PORT; }
    /// "ldap://127.0.0.2".
    std::string url() const;
    /// "ldaps://127.0.0.2".
    std::string ldaps_url() const;
    std::string base_dn() const { return BASE_DN; }
    std::string admin_dn() const { return ADMIN_DN; }
    std::string admin_password() const { return ADMIN_PASSWORD; }
    /// The name the certificate is checked against: the DC's DNS name.
    /// Nothing resolves it; a client connects to 127.0.0.2 and checks the
    /// certificate against this name.
    std::string tls_host_name() const { return HOST_NAME; }
    /// The CA of the LDAPS and StartTLS certificate, in PEM: Samba's own
    /// (private/tls/ca.pem), or the test CA with `tls_subject_alt_names`.
    const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
    /// The server certificate, in PEM.
    std::filesystem::path server_cert_path() const;
    /// "sha256:<base64>" of the server certificate's public key, as
    /// OpenLDAP's TLS_PEERKEY_HASH takes it.
    const std::string& tls_peer_key_hash() const { return peer_key_hash_; }
    /// Environment for OpenLDAP's command-line clients (ldapsearch, ...) to
    /// use TLS with this DC at 127.0.0.2. Samba's own certificate cannot
    /// match an IP address URL, and nothing resolves dc1.corp.test, so the
    /// server is recognised by its public key (TLS_PEERKEY_HASH) and the
    /// name check is off (TLS_REQCERT never). Check names with OpenSSL
    /// against `ca_cert_path` and `tls_host_name` instead.
    std::map<std::string, std::string> ldap_client_env() const;

    /// The directory of this domain controller.
    const std::filesystem::path& dir() const { return dir_; }
    /// Its smb.conf, for samba-tool -s.
    std::filesystem::path smb_conf_path() const;
    /// Samba's process, or -1 while it is stopped.
    int pid() const;
    /// Samba's standard output and error (its debug output) of every run
    /// so far, and its log files.
    std::string log() const;

    /// The DN of an entry of CN=Users: "CN=<cn>,CN=Users,DC=corp,DC=test",
    /// `cn` escaped.
    static std::string user_dn(const std::string& cn);
    /// Adds the users, then the groups, then the groups' members, as the
    /// administrator over ldaps:// in one LDIF. Throws std::runtime_error
    /// with the tool's output when a record is refused.
    void add(const std::vector<SambaUser>& users, const std::vector<SambaGroup>& groups = {}) const;
    /// Applies `ldif` as the administrator with ldapmodify over ldaps://:
    /// records without a changetype are adds. Throws std::runtime_error
    /// with the tool's output when a record is refused.
    void apply_ldif(const std::string& ldif) const;
    /// The LDIF of `add`.
    static std::string seed_ldif(const std::vector<SambaUser>& users, const std::vector<SambaGroup>& groups);
    /// Runs samba-tool with `args` and this DC's smb.conf.
    ProcessResult samba_tool(const std::vector<std::string>& args,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    /// Freezes Samba (SIGSTOP to its process group): connections are
    /// accepted by the kernel but never answered.
    void pause();
    /// Lets a frozen Samba go on (SIGCONT).
    void resume();
    /// Stops Samba as the destructor does: connections are refused. The
    /// data and the lock stay.
    void stop();
    /// Starts a stopped Samba again with the same data and waits until it
    /// answers.
    void start();

private:
    struct Lock;
    /// Writes the directory's smb.conf and, with subject alternative
    /// names, the test CA and certificate.
    void configure_();
    /// Runs Samba and waits until it answers on both ports; throws with
    /// the log when it does not.
    void launch_();
    void terminate_();

    SambaDcOptions options_;
    std::unique_ptr<Lock> lock_;
    std::filesystem::path template_dir_;
    std::filesystem::path dir_;
    std::filesystem::path ca_cert_path_;
    std::string peer_key_hash_;
    std::unique_ptr<BackgroundProcess> process_;
    bool paused_ = false;
    /// Output of the runs before the current one.
    std::string earlier_output_;
};

}  // namespace korvel::test
