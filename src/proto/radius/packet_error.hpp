#pragma once

#include <stdexcept>
#include <string>

namespace korvel::radius {

/// A packet that cannot be decoded or encoded; `what()` is the reason, as
/// shown in "Dropping invalid packet from {addr}: {reason}".
class PacketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A User-Password that cannot be hidden or unhidden (too long, or not UTF-8
/// after unhiding, which is what a wrong shared secret produces).
class PasswordError : public PacketError {
public:
    using PacketError::PacketError;
};

}  // namespace korvel::radius
