#pragma once

#include <string_view>

namespace korvel::radius::test {

// Reference packets. A is the example of RFC 2865 section 7.1; B to D were
// computed independently (Python hashlib/hmac, cross-checked with
// `openssl dgst`), with MD5 and HMAC-MD5 as RFC 2865 and RFC 3579 define them.

/// A: RFC 2865 section 7.1, Access-Request; secret "xyzzy5461", user "nemo",
/// password "arctangent".
inline constexpr std::string_view VECTOR_A_REQUEST =
    "01 00 00 38 0f 40 3f 94 73 97 80 57 bd 83 d5 cb"
    "98 f4 22 7a 01 06 6e 65 6d 6f 02 12 0d be 70 8d"
    "93 d4 13 ce 31 96 e4 3f 78 2a 0a ee 04 06 c0 a8"
    "01 10 05 06 00 00 00 03";
/// A: the Access-Accept answering it (Service-Type=1, Login-Service=0,
/// Login-IP-Host=192.168.1.3) with its Response Authenticator.
inline constexpr std::string_view VECTOR_A_ACCEPT =
    "02 00 00 26 86 fe 22 0e 76 24 ba 2a 10 05 f6 bf"
    "9b 55 e0 b2 06 06 00 00 00 01 0f 06 00 00 00 00"
    "0e 06 c0 a8 01 03";
inline constexpr std::string_view VECTOR_A_SECRET = "xyzzy5461";
inline constexpr std::string_view VECTOR_A_HIDDEN_PASSWORD = "0dbe708d93d413ce3196e43f782a0aee";

/// B: Access-Request with Message-Authenticator first; secret "testing123",
/// user "alice", password "correct horse battery", NAS-IP-Address 192.0.2.10.
inline constexpr std::string_view VECTOR_B_REQUEST =
    "01 2a 00 55 00 01 02 03 04 05 06 07 08 09 0a 0b"
    "0c 0d 0e 0f 50 12 3f 8a a5 e6 03 34 ba 05 01 59"
    "84 b8 71 ed f2 f7 01 07 61 6c 69 63 65 02 22 f5"
    "81 7b b8 11 9e 0e 3a 78 29 75 57 65 34 e0 ea 7f"
    "1f cc a0 2b 5b 95 a1 36 db 48 29 fd fb 22 ce 04"
    "06 c0 00 02 0a";
inline constexpr std::string_view VECTOR_B_AUTHENTICATOR = "000102030405060708090a0b0c0d0e0f";
inline constexpr std::string_view VECTOR_B_SECRET = "testing123";
inline constexpr std::string_view VECTOR_B_HIDDEN_PASSWORD =
    "f5817bb8119e0e3a782975576534e0ea7f1fcca02b5b95a136db4829fdfb22ce";

/// C: Access-Accept answering B: Message-Authenticator, Reply-Message
/// "Welcome", Proxy-State 01 02 03.
inline constexpr std::string_view VECTOR_C_ACCEPT =
    "02 2a 00 34 b0 c4 bb e5 8f 20 59 e5 f0 db 4e e7"
    "4b 2f 65 68 50 12 d8 9e 60 ee e0 d3 b2 c1 0f ac"
    "5a 04 fd b7 98 15 12 09 57 65 6c 63 6f 6d 65 21"
    "05 01 02 03";

/// D: Access-Reject answering B, Message-Authenticator only.
inline constexpr std::string_view VECTOR_D_REJECT =
    "03 2a 00 26 35 4c 7b 0e 06 41 3e 37 3b 7c 9a 46"
    "59 99 17 f6 50 12 55 91 12 0c a6 5a 9c 59 eb 0d"
    "ff f8 84 bb 49 41";

}  // namespace korvel::radius::test
