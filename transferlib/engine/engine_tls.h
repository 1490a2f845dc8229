#pragma once

#include <openssl/types.h>

#include <string>

namespace Brevanto::Dvt {

// The engine's TLS rules, which the library's own HTTPS client follows too.

// The cipher list the engine's channels offer.
const char* strongCipherList();

// The certificate check the library's HTTPS client installs: never accepts
// what OpenSSL's own chain verification refused, and requires the leaf to
// name `hostName` by the standard host-name rules.
bool verifyServerIdentity(bool preverified, X509_STORE_CTX* context, const std::string& hostName);

}  // namespace Brevanto::Dvt
