#pragma once
// The kind of certificate the ends of the local link present: the
// per-install product certificate, self-signed, for "localhost" and
// 127.0.0.1. Issue two to have the product's and a stranger's like it.
//
//   TestCredential product = ca.issue("product", product_certificate_spec());

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace brevanto::test {

inline CertSpec product_certificate_spec() {
  CertSpec spec;
  spec.common_name = "Brevanto local link";
  spec.dns_names = {"localhost"};
  spec.ip_addresses = {"127.0.0.1"};
  spec.self_signed = true;
  return spec;
}

// A test CA's folder with the product's certificate and a stranger's made
// like it, for a suite to share.
struct ProductCertificates {
  TempDir dir;
  TestCa ca{dir.path() / "ca"};
  TestCredential product = ca.issue("product", product_certificate_spec());
  TestCredential other = ca.issue("other", product_certificate_spec());
};

}  // namespace brevanto::test
