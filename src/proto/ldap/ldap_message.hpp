#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/ldap/ber_error.hpp"
#include "proto/ldap/ber_writer.hpp"
#include "proto/ldap/filter.hpp"

namespace korvel::ldap {

/// OID of the StartTLS extended operation.
constexpr std::string_view START_TLS_OID = "1.3.6.1.4.1.1466.20037";
/// OID of the unsolicited Notice of Disconnection (message ID 0).
constexpr std::string_view NOTICE_OF_DISCONNECTION_OID = "1.3.6.1.4.1.1466.20036";

/// Result codes this program names; any other ENUMERATED value is kept as is.
namespace result_code {
constexpr std::int32_t SUCCESS = 0;
constexpr std::int32_t OPERATIONS_ERROR = 1;
constexpr std::int32_t PROTOCOL_ERROR = 2;
constexpr std::int32_t SIZE_LIMIT_EXCEEDED = 4;
constexpr std::int32_t AUTH_METHOD_NOT_SUPPORTED = 7;
constexpr std::int32_t STRONGER_AUTH_REQUIRED = 8;
constexpr std::int32_t REFERRAL = 10;
constexpr std::int32_t UNAVAILABLE_CRITICAL_EXTENSION = 12;
constexpr std::int32_t SASL_BIND_IN_PROGRESS = 14;
constexpr std::int32_t NO_SUCH_OBJECT = 32;
constexpr std::int32_t INVALID_DN_SYNTAX = 34;
constexpr std::int32_t INVALID_CREDENTIALS = 49;
constexpr std::int32_t INSUFFICIENT_ACCESS_RIGHTS = 50;
constexpr std::int32_t UNAVAILABLE = 52;
constexpr std::int32_t UNWILLING_TO_PERFORM = 53;
constexpr std::int32_t OTHER = 80;
}  // namespace result_code

/// One control on a message.
struct Control {
    std::string control_type;
    bool criticality = false;
    std::optional<std::string> control_value;
    bool operator==(const Control&) const = default;
};

/// resultCode, matchedDN, diagnosticMessage and an optional referral.
struct LdapResult {
    std::int32_t result_code = result_code::SUCCESS;
    std::string matched_dn;
    std::string diagnostic_message;
    /// The [3] referral URIs; absent when the field is left out.
    std::optional<std::vector<std::string>> referral;
    bool operator==(const LdapResult&) const = default;
};

/// An attribute type with its values (PartialAttribute / Attribute).
struct PartialAttribute {
    std::string type;
    std::vector<std::string> vals;
    bool operator==(const PartialAttribute&) const = default;
};

/// Simple authentication: the password ([0]).
struct SimpleAuthentication {
    std::string password;
    bool operator==(const SimpleAuthentication&) const = default;
};

/// SASL authentication ([3]): mechanism and optional credentials.
struct SaslCredentials {
    std::string mechanism;
    std::optional<std::string> credentials;
    bool operator==(const SaslCredentials&) const = default;
};

struct BindRequest {
    std::int32_t version = 3;
    std::string name;
    std::variant<SimpleAuthentication, SaslCredentials> authentication;
    bool operator==(const BindRequest&) const = default;
};

struct BindResponse {
    LdapResult result;
    std::optional<std::string> server_sasl_creds;
    bool operator==(const BindResponse&) const = default;
};

struct UnbindRequest {
    bool operator==(const UnbindRequest&) const = default;
};

enum class SearchScope : std::int32_t { BaseObject = 0, SingleLevel = 1, WholeSubtree = 2 };
enum class DerefAliases : std::int32_t { Never = 0, InSearching = 1, FindingBaseObj = 2, Always = 3 };

struct SearchRequest {
    std::string base_object;
    SearchScope scope = SearchScope::BaseObject;
    DerefAliases deref_aliases = DerefAliases::Never;
    std::int32_t size_limit = 0;
    std::int32_t time_limit = 0;
    bool types_only = false;
    Filter filter = Present{"objectClass"};
    std::vector<std::string> attributes;
    bool operator==(const SearchRequest&) const = default;
};

struct SearchResultEntry {
    std::string object_name;
    std::vector<PartialAttribute> attributes;
    bool operator==(const SearchResultEntry&) const = default;
};

struct SearchResultReference {
    std::vector<std::string> uris;
    bool operator==(const SearchResultReference&) const = default;
};

struct SearchResultDone {
    LdapResult result;
    bool operator==(const SearchResultDone&) const = default;
};

enum class ModifyOperation : std::int32_t { Add = 0, Delete = 1, Replace = 2, Increment = 3 };

/// One change of a ModifyRequest.
struct ModifyChange {
    ModifyOperation operation = ModifyOperation::Replace;
    PartialAttribute modification;
    bool operator==(const ModifyChange&) const = default;
};

struct ModifyRequest {
    std::string object;
    std::vector<ModifyChange> changes;
    bool operator==(const ModifyRequest&) const = default;
};

struct ModifyResponse {
    LdapResult result;
    bool operator==(const ModifyResponse&) const = default;
};

struct AddRequest {
    std::string entry;
    std::vector<PartialAttribute> attributes;
    bool operator==(const AddRequest&) const = default;
};

struct AddResponse {
    LdapResult result;
    bool operator==(const AddResponse&) const = default;
};

struct DelRequest {
    std::string entry;
    bool operator==(const DelRequest&) const = default;
};

struct DelResponse {
    LdapResult result;
    bool operator==(const DelResponse&) const = default;
};

struct ModifyDnRequest {
    std::string entry;
    std::string new_rdn;
    bool delete_old_rdn = false;
    std::optional<std::string> new_superior;
    bool operator==(const ModifyDnRequest&) const = default;
};

struct ModifyDnResponse {
    LdapResult result;
    bool operator==(const ModifyDnResponse&) const = default;
};

struct CompareRequest {
    std::string entry;
    std::string attribute_desc;
    std::string assertion_value;
    bool operator==(const CompareRequest&) const = default;
};

struct CompareResponse {
    LdapResult result;
    bool operator==(const CompareResponse&) const = default;
};

struct AbandonRequest {
    std::int32_t message_id = 0;
    bool operator==(const AbandonRequest&) const = default;
};

struct ExtendedRequest {
    std::string request_name;
    std::optional<std::string> request_value;
    bool operator==(const ExtendedRequest&) const = default;
};

struct ExtendedResponse {
    LdapResult result;
    std::optional<std::string> response_name;
    std::optional<std::string> response_value;
    bool operator==(const ExtendedResponse&) const = default;
};

struct IntermediateResponse {
    std::optional<std::string> response_name;
    std::optional<std::string> response_value;
    bool operator==(const IntermediateResponse&) const = default;
};

/// The protocolOp CHOICE.
using ProtocolOp = std::variant<BindRequest, BindResponse, UnbindRequest, SearchRequest, SearchResultEntry,
                                SearchResultReference, SearchResultDone, ModifyRequest, ModifyResponse, AddRequest,
                                AddResponse, DelRequest, DelResponse, ModifyDnRequest, ModifyDnResponse,
                                CompareRequest, CompareResponse, AbandonRequest, ExtendedRequest, ExtendedResponse,
                                IntermediateResponse>;

/// One LDAPMessage: message ID, operation and controls.
struct LdapMessage {
    std::int32_t message_id = 0;
    ProtocolOp op;
    /// The [0] controls; an empty list is not written.
    std::vector<Control> controls;
    bool operator==(const LdapMessage&) const = default;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(op); }
    template <typename T>
    const T& as() const { return std::get<T>(op); }

    /// The control of type `oid`, if the message has one.
    const Control* find_control(std::string_view oid) const;
};

/// The response of `request`'s own type carrying `result` (a bind gets a
/// BindResponse, a search a SearchResultDone, ...); absent for requests
/// without a response (Unbind, Abandon) and for responses.
std::optional<ProtocolOp> result_response_for(const ProtocolOp& request, LdapResult result);

/// The operation's name as RFC 4511 writes it ("BindRequest", "SearchResultEntry").
std::string_view operation_name(const ProtocolOp& op);

/// The BER octets of `message` (shortest lengths, minimal integers).
Bytes encode(const LdapMessage& message);

/// The message in exactly `octets` (one whole frame, as LdapFrameReader gives
/// it). Throws BerError for anything malformed, unknown operation tags
/// included, and for input over MAX_LDAP_MESSAGE_SIZE.
LdapMessage decode(std::span<const std::uint8_t> octets);

}  // namespace korvel::ldap
