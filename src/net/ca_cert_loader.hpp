#pragma once

#include <string>

#include "logging/abstract_logger.hpp"
#include "net/openssl_handles.hpp"

namespace korvel {

/// The certificates of the CA file `path`, in file order: every run from a
/// "-----BEGIN CERTIFICATE-----" line to the nearest following end line.
/// Throws CertificateFileExtensionError when the name does not end in
/// ".cer", ".crt" or ".pem", and NoReadableCertificateError when the file
/// cannot be read, holds no certificate block, or any block is damaged (no
/// certificate of such a file is used).
CaCertList load_certs_from_file(const std::string& path);

/// The certificates of every file directly in `dir_path`, in listing order.
/// Files that give none are skipped with a warning to `logger`; when nothing
/// was found at all, that is logged too and the list is empty.
CaCertList load_certs_from_directory(const std::string& dir_path, AbstractLogger& logger);

}  // namespace korvel
