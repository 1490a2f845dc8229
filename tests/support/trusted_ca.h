#pragma once
// The test certificate authority that the process's trust store trusts: made
// once per test program, its root added to the store before the first TLS
// connection of the tests.

#include "foundation/qsk/qsk_singleton.h"
#include "net/ssl/system_openssl_truststore.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace brevanto::test {

inline const TestCa& trusted_ca() {
  static TempDir folder;
  static TestCa ca(folder.path(), KeyKind::ec_p256);
  static const bool trusted =
      bv::singleton<SSLhelper::system_openssl_truststore>::instance()->add_pem(ca.root().cert_pem);
  (void)trusted;
  return ca;
}

}  // namespace brevanto::test
