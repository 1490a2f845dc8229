#pragma once
// The URLs of the portal's REST API, built from our own words and checked
// outside values. The host names come from the configured portal domain
// ("rest-server"); a portal's label becomes the first label of its host and
// a path segment, so it must be a host label ([a-z0-9-], 1 to 63 characters).
// Outside values in the path may not leave their segment ("/", "\", "?",
// "." and "..", control characters) and query values may not add a
// parameter ("&"). The HTTP client percent-encodes the rest once, when it
// sends.
//
//   PortalUrl::portal("demo").words("/package/").segment(packageId).text()
//   // "https://demo.dovrane.example/REST/v4.0/portal/demo/package/pkg-1"
//
// Building throws PortalRequestRefused for a value it refuses.

#include <string>

class PortalUrl {
 public:
  // "https://portals." + REST server + REST version.
  static PortalUrl account();
  // "https://" + label + "." + REST server + REST version + "portal/" + label.
  static PortalUrl portal(const std::string& label);
  // "https://" + label + "." + REST server + the fixed "/REST/v5.0/".
  static PortalUrl portalV5(const std::string& label);

  // Our own words, appended as they are.
  PortalUrl& words(const std::string& text);
  // One outside path segment; may be empty.
  PortalUrl& segment(const std::string& value);
  // Outside path segments separated by "/", each checked as a segment.
  PortalUrl& path(const std::string& value);
  // "?" or "&", the name, "=" and the outside value.
  PortalUrl& query(const std::string& name, const std::string& value);

  const std::string& text() const { return text_; }

  // Throws PortalRequestRefused unless `label` is a host label.
  static void checkLabel(const std::string& label);

 private:
  explicit PortalUrl(std::string text) : text_(std::move(text)) {}

  std::string text_;
  bool hasQuery_ = false;
};

// Throws PortalRequestRefused when `value` holds CR, LF or NUL, which would
// end the header line it goes into; `name` names it in the reason.
void checkHeaderValue(const std::string& name, const std::string& value);
