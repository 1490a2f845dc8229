/*
 * Fills the trust store from the configured PEM files and then from the system bundle. The base
 * class calls load_certificates under its lock from add_to_store, and again on later calls until
 * it returns true, which depends on the bundle alone. Both sources go through read_file, which
 * hands each certificate to append.
 */
#include "net/ssl/system_openssl_truststore.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"

#include "net/ssl/ssl_helper.h"

namespace SSLhelper {

system_openssl_truststore::system_openssl_truststore(std::string bundle)
    : openssl_truststore("system_openssl_truststore"), bundle_(std::move(bundle)) {}

bool system_openssl_truststore::load_certificates() {
  // Before the bundle: they count even where the bundle cannot be read.
  add_configured_certificates();
  if (logger_->isEnabled(logger::INFO)) logger_->info("loading certificates from system");
  if (logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("loading trusted certificates from certificate store: ", bundle_);
  }
  int added = read_file(bundle_);
  // A bundle that cannot be opened leaves the store unloaded, so the next add_to_store tries
  // again. One that opens but holds no certificate counts as loaded.
  if (added < 0) {
    if (logger_->isEnabled(logger::ERROR)) logger_->error("error opening certificate store \"", bundle_, "\".");
    return false;
  }
  if (added == 0 && logger_->isEnabled(logger::DEBUG)) {
    logger_->debug("certificate store \"", bundle_, "\" has no certificate items");
  }
  return true;
}

void system_openssl_truststore::add_configured_certificates() {
  std::vector<std::string> files;
  try {
    files = ioc::Container::get<IJsonConfig>()->getTrustedCertificateFiles();
  } catch (const std::out_of_range&) {
    return;  // a process without a configuration trusts the bundle alone
  }
  for (const std::string& path : files) {
    // Recorded before the checks below, so a path that is refused or unreadable is also tried and
    // logged only once, even when a missing bundle makes load_certificates run again.
    if (!configured_.insert(path).second) continue;
    // The empty test has to come first: front() on an empty string is undefined.
    if (path.empty() || path.front() != '/') {
      if (logger_->isEnabled(logger::ERROR)) {
        logger_->error("trusted certificate file \"", path,
                       "\" is not an absolute path; it is not read.");
      }
      continue;
    }
    if (add_certificate_file(path) && logger_->isEnabled(logger::INFO)) {
      logger_->info("trusting the certificates of \"", path, "\"");
    }
  }
}

bool system_openssl_truststore::add_certificate_file(const std::string& path) {
  int added = read_file(path);
  if (added > 0) return true;
  if (logger_->isEnabled(logger::ERROR)) {
    logger_->error(added < 0 ? "error opening certificate file \"" : "no certificate in file \"", path, "\".");
  }
  return false;
}

int system_openssl_truststore::read_file(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) {
    ERR_clear_error();
    return -1;
  }
  int added = 0;
  // Blocks of other types are skipped. The loop ends at the end of the file or at a certificate
  // that cannot be parsed; those before it stay, so three good ones ahead of a damaged one give 3.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    logCertificate("Certificate:", certificate, logger::TRACE, false);
    // The store now owns the reference, so it is not freed here.
    append(certificate);
    ++added;
  }
  // The read that finds no further certificate leaves an error behind.
  ERR_clear_error();
  return added;
}

}  // namespace SSLhelper
