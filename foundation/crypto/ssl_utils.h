#pragma once
// How many whole days remain until a PEM certificate expires; the update
// service decides about the application's expiry with it and holds an
// SSLUtils for the purpose.

#include <string>

namespace SSLhelper {

// Whole days from now until the end of validity of the first certificate in
// `pem`, rounded toward zero: 36 hours ahead gives 1, 12 hours ago 0, three
// days ago -3. Throws std::runtime_error naming the OpenSSL step that failed,
// such as "PEM_read_bio_X509 failed (could not parse the cert)".
int daysUntilExpiry(const std::string& pem);

}  // namespace SSLhelper

class SSLUtils {
 public:
  virtual ~SSLUtils() = default;
  // SSLhelper::daysUntilExpiry.
  virtual int daysUntilExpiry(const std::string& pem);
};
