#pragma once

#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvel {

/// Whether `name` is an IPv4 or IPv6 address literal rather than a DNS name.
bool is_ip_address_literal(std::string_view name);

/// Whether `cert`'s subject alternative names match `expected_name` by
/// RFC 6125: a DNS name against the DNS entries (a "*" allowed as the whole
/// left-most label only, never across dots), an IP address against the IP
/// address entries only. The subject's common name is never used.
bool certificate_matches_host(X509* cert, const std::string& expected_name);

/// Makes the connection `ssl` verify that the server certificate matches
/// `expected_name` by the rules of certificate_matches_host (a mismatch
/// fails the handshake), and sends the name as SNI unless it is an IP
/// address. Returns false when OpenSSL refuses the name.
bool require_host_name(SSL* ssl, const std::string& expected_name);

}  // namespace korvel
