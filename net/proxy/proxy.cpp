/*
 * Keeps a proxy's host and URL as wide text and hands them out as byte strings. fromUtf8 is the
 * way in for UTF-8 text, narrow the way out, and normalizeUrl completes a URL that lacks its
 * protocol.
 */
#include "net/proxy/proxy.h"

namespace Proxy {

namespace {

std::string narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Keeps the low eight bits of each character, so ASCII comes through unchanged.
  for (wchar_t c : text) out += static_cast<char>(static_cast<unsigned char>(c & 0xff));
  return out;
}

}  // namespace

Proxy::Proxy() = default;

std::string Proxy::getTypeName() const {
  switch (type_) {
    case auto_detect: return "auto-detect";
    case auto_config: return "auto-config";
    case manual: return "manual";
    case no_proxy: return "no proxy";
    default: return "unknown";
  }
}

std::string Proxy::getHost() const { return narrow(host_); }

std::string Proxy::getUrl() const { return narrow(url_); }

void Proxy::normalizeUrl() {
  // An empty URL stays empty instead of becoming a bare prefix; the test below makes a second call
  // harmless.
  if (url_.empty()) return;
  const std::wstring prefix = std::wstring(protocol_.begin(), protocol_.end()) + L"://";
  if (url_.compare(0, prefix.size(), prefix) != 0) url_ = prefix + url_;
}

std::wstring Proxy::fromUtf8(const std::string& text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow, -1 for none possible. For C3 A9, one follows: 3
    // shifted by six bits, plus 0x29, gives 0xE9.
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xe ? 2 : (lead >> 3) == 0x1e ? 3 : -1;
    char32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1f) : extra == 2 ? (lead & 0x0f) : (lead & 0x07);
    bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; valid && k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    if (!valid) {
      out += L'\xfffd';
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // read.
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(code);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

}  // namespace Proxy
