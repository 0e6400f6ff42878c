#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_pki.hpp"

namespace korvel::test {

/// How the directory server is set up.
struct SlapdOptions {
    /// The naming context of the one database. Its entry is added first
    /// (see `create_suffix_entry`).
    std::string suffix = "dc=example,dc=test";
    /// Password of the root DN, "cn=admin," + suffix.
    std::string root_password = "root-secret";
    /// Add the suffix entry itself before the seed: a "dc=" suffix becomes a
    /// dcObject and organization, "o=" an organization, "ou=" an
    /// organizationalUnit. Any other first attribute needs this off and the
    /// entry in the seed.
    bool create_suffix_entry = true;
    /// Entries added, as the root DN, once slapd answers (see the *_ldif
    /// helpers). Parents before children; groupOfNames entries are added
    /// after all others, so that each member's memberOf is written.
    std::string seed_ldif;
    /// Further lines of the database section (limits, ACLs, indexes), placed
    /// before the default access rules, which let anyone read everything but
    /// userPassword, which anonymous clients may only bind with and each
    /// user may write.
    std::vector<std::string> database_config;
    /// Listen on ldaps as well, and allow StartTLS on the plain port.
    bool tls = true;
    /// TLS clients must show a certificate from the CA (TLSVerifyClient
    /// demand): a handshake without one fails on ldaps and for StartTLS.
    /// Plain connections that never start TLS are not affected.
    bool require_client_cert = false;
    /// The CA and server certificate; by default a fresh CA with a server
    /// certificate for localhost and 127.0.0.1.
    std::optional<TestPki> pki;
    /// slapd's -d debug level ("none", "stats", "trace", "-1", ...), written
    /// to its standard error (see `output`). "none" keeps the start banner and
    /// errors such as a bad directive; "0" silences even those.
    std::string log_level = "none";
    /// Schema files of its own (slapd.conf "attributetype" and "objectclass"
    /// lines), included after core, cosine, inetorgperson and nis, in order.
    std::vector<std::string> extra_schemas;
    /// Load the memberof overlay (see SlapdServer). Off, memberOf is an
    /// ordinary attribute when a schema of `extra_schemas` declares it, and
    /// the entries carry the values the seed gives them.
    bool memberof_overlay = true;
    /// Entries written into the database with slapadd before slapd first
    /// starts: far quicker than the seed for large directories, and entries
    /// keep their attributes exactly as given. The suffix entry, when
    /// `create_suffix_entry`, goes first. Parents before children.
    std::string preload_ldif;
    /// slapadd checks the preload against the schema; off (-s) it takes
    /// entries the checks would refuse, such as an RDN value that is not
    /// among the entry's values (the Entra snapshot's group entries).
    bool preload_schema_check = true;
};

/// A client certificate and key, in PEM form.
struct TestClientCert {
    std::string cert;
    std::string key;
};

/// A client certificate (extended key usage clientAuth) with subject
/// CN=`common_name`, signed by the CA of `pki`.
TestClientCert issue_client_cert(const TestPki& pki, const std::string& common_name);

/// A person for `SlapdServer::person_ldif`.
struct SlapdPerson {
    std::string uid;
    /// userPassword, in the clear; none when empty.
    std::string password;
    /// cn; the uid when empty.
    std::string cn;
    /// sn; the cn when empty.
    std::string sn;
    /// mail; none when empty.
    std::string mail;
    /// Object classes besides inetOrgPerson (for example "posixAccount").
    std::vector<std::string> object_classes;
    /// Further attributes in order; repeat a name for several values.
    std::vector<std::pair<std::string, std::string>> attributes;
};

/// Debian's OpenLDAP server (/usr/sbin/slapd) on two free loopback TCP
/// ports, in the foreground, as the current user, from its own throwaway
/// slapd.conf and back-mdb database: ldap:// (StartTLS allowed) and ldaps://.
/// Schemas core, cosine, inetorgperson and nis (and `extra_schemas`); unless
/// turned off, the memberof overlay keeps memberOf of the members of
/// groupOfNames entries (an operational attribute: a search returns it only
/// when asked for by name or with "+"). Equality indexes on objectClass,
/// uid, cn, mail and member (more through `database_config`).
/// Stopped (SIGTERM, then SIGKILL) by its PID with the object, and its
/// directory removed.
class SlapdServer {
public:
    /// Whether slapd, slapadd, its mdb and memberof modules and the OpenLDAP
    /// client programs are installed.
    static bool installed();

    /// Writes the configuration, starts slapd, waits until it answers a
    /// root DSE search and adds the seed; throws std::runtime_error, with
    /// slapd's output, when it does not come up within 10 s or the seed is
    /// refused.
    explicit SlapdServer(SlapdOptions options = {});
    ~SlapdServer();
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    const std::string& host() const { return host_; }
    /// The plain port.
    std::uint16_t port() const { return port_; }
    /// The ldaps port; 0 without TLS.
    std::uint16_t ldaps_port() const { return ldaps_port_; }
    /// "ldap://127.0.0.1:<port>".
    std::string url() const;
    /// "ldaps://127.0.0.1:<ldaps port>".
    std::string ldaps_url() const;
    const std::string& suffix() const { return options_.suffix; }
    const std::string& root_dn() const { return root_dn_; }
    const std::string& root_password() const { return options_.root_password; }
    const TestPki& pki() const { return pki_; }
    const std::string& ca_cert_pem() const { return pki_.ca_cert; }
    /// The CA certificate as a PEM file.
    const std::filesystem::path& ca_cert_path() const { return ca_cert_path_; }
    /// slapd's process, or -1 while it is stopped.
    int pid() const;

    /// Applies `ldif` as the root DN with ldapmodify: records without a
    /// changetype are adds. Throws std::runtime_error with the tool's output
    /// when a record is refused.
    void apply_ldif(const std::string& ldif) const;

    /// Freezes slapd (SIGSTOP): connections are accepted by the kernel but
    /// never answered.
    void pause();
    /// Lets a frozen slapd go on (SIGCONT).
    void resume();
    /// Stops slapd (SIGTERM, then SIGKILL after 5 s): connections are
    /// refused. The data stays.
    void stop();
    /// Starts a stopped slapd again on the same ports with the same data and
    /// waits until it answers.
    void start();

    /// slapd's standard output and error, of every run so far.
    std::string output() const;

    /// An inetOrgPerson "uid=<uid>,<parent_dn>".
    static std::string person_ldif(const std::string& parent_dn, const SlapdPerson& person);
    /// An organizationalUnit "ou=<ou>,<parent_dn>".
    static std::string organizational_unit_ldif(const std::string& ou, const std::string& parent_dn);
    /// A groupOfNames "cn=<cn>,<parent_dn>"; the schema wants one member at least.
    static std::string group_ldif(const std::string& cn, const std::string& parent_dn,
                                  const std::vector<std::string>& member_dns);
    /// A referral object "ou=<ou>,<parent_dn>" pointing at `url`: a search
    /// based at or below it ends with result 10 (referral) and that URL; a
    /// search above it gets a search result reference.
    static std::string referral_ldif(const std::string& ou, const std::string& parent_dn, const std::string& url);
    /// One "name: value" LDIF line, base64 ("name:: ...") when the value is
    /// not a safe string (non-ASCII, leading space or colon, line breaks).
    static std::string ldif_line(const std::string& name, const std::string& value);

private:
    void write_config_() const;
    /// Runs slapd and waits until it answers; false when it exited first
    /// (its output says why).
    bool launch_();
    void terminate_();
    std::string suffix_entry_ldif_() const;
    /// slapadd of `options_.preload_ldif` into the (stopped) database.
    void preload_() const;

    SlapdOptions options_;
    TestPki pki_;
    TempDir dir_;
    std::string host_ = "127.0.0.1";
    std::string root_dn_;
    std::uint16_t port_ = 0;
    std::uint16_t ldaps_port_ = 0;
    std::filesystem::path ca_cert_path_;
    std::unique_ptr<BackgroundProcess> process_;
    bool paused_ = false;
    /// Output of the runs before the current one.
    std::string earlier_output_;
};

}  // namespace korvel::test
