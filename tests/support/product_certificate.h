#pragma once
// The kind of certificate the ends of the local link present: the
// per-install product certificate, self-signed, for "localhost" and
// 127.0.0.1. Issue two to have the product's and a stranger's like it.
//
//   TestCredential product = ca.issue("product", product_certificate_spec());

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

}  // namespace brevanto::test
