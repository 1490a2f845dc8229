#pragma once

#include <string>

namespace Brevanto::Dvt {

// CA certificates arrive as PEM text inside JSON or properties, often with
// their line ends written as backslash and "n". These turn such text into
// plain PEM and check that it holds a certificate before a transfer starts.

// Escaped "\n" becomes a line end; escaped "\r" and carriage returns go.
std::string normalizeCertificate(const std::string& text);

// Throws ValidationException "Invalid server certificate: missing header or
// footer", or "Invalid server certificate: " and OpenSSL's reason.
void validateCertificate(const std::string& text);

// Reads the PEM text as an X.509 certificate and releases it again; throws
// as validateCertificate does.
void loadCertificate(const std::string& pem);

}  // namespace Brevanto::Dvt
