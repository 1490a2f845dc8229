/*
 * Builds portal URLs piece by piece. A static function sets the host and base path from the
 * configuration, then chained calls append to the one text, each checking its outside value before
 * adding it. Path pieces must come before the first query, which sets hasQuery_. A refusal is
 * thrown as PortalRequestRefused, and the half-built URL should then be dropped.
 */
#include "user/portal/portal_url.h"

#include <memory>

#include "foundation/config/i_json_config.h"
#include "foundation/module/ioc_container.h"
#include "user/portal/portal_request_refused.h"
#include "user/portal/portal_rest_words.h"

namespace {

constexpr std::size_t kMaxLabelLength = 63;

std::shared_ptr<IJsonConfig> config() { return ioc::Container::get<IJsonConfig>(); }

// Takes an unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as below
// 0x20.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

// Capitals and dots are refused: "demo-1" passes, "Demo" and "a.b" do not. A dot would add another
// label to the host.
void PortalUrl::checkLabel(const std::string& label) {
  bool valid = !label.empty() && label.size() <= kMaxLabelLength;
  for (unsigned char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
  }
  if (!valid) throw PortalRequestRefused("the portal label is not a host label ([a-z0-9-]{1,63})");
}

PortalUrl PortalUrl::account() {
  return PortalUrl(std::string(portal_rest::kHttps) + portal_rest::kAccountLabel + "." +
                   config()->getRestServer() + config()->getRestVersion());
}

PortalUrl PortalUrl::portal(const std::string& label) {
  checkLabel(label);
  // The version text has to bring the slashes on both sides, as "/REST/v4.0/" does.
  return PortalUrl(portal_rest::kHttps + label + "." + config()->getRestServer() +
                   config()->getRestVersion() + portal_rest::kPortalPath + label);
}

PortalUrl PortalUrl::portalV5(const std::string& label) {
  checkLabel(label);
  return PortalUrl(portal_rest::kHttps + label + "." + config()->getRestServer() +
                   config()->getRestVersionV5());
}

// A "?" in the text would not set hasQuery_, so parameters belong in query.
PortalUrl& PortalUrl::words(const std::string& text) {
  text_ += text;
  return *this;
}

PortalUrl& PortalUrl::segment(const std::string& value) {
  // Text added now would become part of the last query value instead of the path.
  if (hasQuery_) throw PortalRequestRefused("a path segment after the query");
  // Just the whole segment counts: "..a" is an ordinary name and passes.
  if (value == "." || value == "..") throw PortalRequestRefused("a path segment \"" + value + "\"");
  for (unsigned char c : value) {
    if (c == '/' || c == '\\' || c == '?' || isControl(c)) {
      throw PortalRequestRefused(
          "a path segment holds \"/\", \"\\\", \"?\" or a control character");
    }
  }
  text_ += value;
  return *this;
}

// "a/b" becomes segment "a", a slash, segment "b". Empty segments pass, so leading, doubled and
// trailing slashes are kept, while "a/../b" throws at its second piece.
PortalUrl& PortalUrl::path(const std::string& value) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    segment(value.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return *this;
    text_ += '/';
    start = slash + 1;
  }
}

// The name is not checked, so it must be one of our own words.
PortalUrl& PortalUrl::query(const std::string& name, const std::string& value) {
  for (unsigned char c : value) {
    if (c == '&' || isControl(c))
      throw PortalRequestRefused("a query value holds \"&\" or a control character");
  }
  // The first parameter gives "?a=1", the next "&b=2".
  text_ += (hasQuery_ ? "&" : "?") + name + "=" + value;
  hasQuery_ = true;
  return *this;
}

// Walks the string by its size, so a NUL in the middle is found as well.
void checkHeaderValue(const std::string& name, const std::string& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      throw PortalRequestRefused("the " + name + " holds a line break or NUL");
    }
  }
}
