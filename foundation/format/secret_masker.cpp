#include "foundation/format/secret_masker.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>

#include "foundation/format/json_forms.h"
#include "foundation/logging/secret_names.h"

namespace secrets {

namespace {

constexpr int kMaxDepth = 64;

// A document nested deeper is scanned as text instead.
bool parseJson(const std::string& text, Json::Value& out) {
  return json_forms::parse(text, out, {.collectComments = false, .maxDepth = kMaxDepth - 1});
}

std::string writeCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string maskScanned(const std::string& text);
void maskValue(Json::Value& value, int depth);

// A string value may itself hold a JSON document.
std::string maskString(const std::string& text, int depth) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && (text[start] == '{' || text[start] == '[')) {
    Json::Value inner;
    if (depth >= kMaxDepth || !parseJson(text, inner)) return notJson(text);
    maskValue(inner, depth + 1);
    return writeCompact(inner);
  }
  return maskScanned(text);
}

void maskValue(Json::Value& value, int depth) {
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      Json::Value& member = value[name];
      if (isMaskedMemberName(name)) {
        member = kMask;
      } else {
        maskValue(member, depth);
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) maskValue(element, depth);
  } else if (value.isString()) {
    value = maskString(value.asString(), depth);
  }
}

// Where the value that starts at `from` ends: a string closed by a quote with
// as many backslashes before it as the opening one, or an object, array or
// scalar up to the next delimiter at its level.
std::size_t valueEnd(const std::string& text, std::size_t from) {
  std::size_t slashes = 0;
  std::size_t i = from;
  while (i < text.size() && text[i] == '\\') ++slashes, ++i;
  if (i < text.size() && text[i] == '"') {
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] != '"') continue;
      std::size_t before = 0;
      while (before < j - i - 1 && text[j - 1 - before] == '\\') ++before;
      if (before == slashes) return j + 1;
    }
    return text.size();
  }
  int nesting = 0;
  for (std::size_t j = from; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '{' || c == '[') ++nesting;
    if (c == '}' || c == ']') {
      if (nesting == 0) return j;
      if (--nesting == 0) return j + 1;
    }
    if (c == ',' && nesting == 0) return j;
  }
  return text.size();
}

// For text that does not parse: finds `"name":` with any escaping of the
// quotes and masks the values of masked names.
std::string maskScanned(const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t nameStart = i + 1;
    std::size_t nameEnd = nameStart;
    while (nameEnd < text.size() && text[nameEnd] != '"' && text[nameEnd] != '\\') ++nameEnd;
    std::size_t after = nameEnd;
    while (after < text.size() && text[after] == '\\') ++after;
    if (after >= text.size() || text[after] != '"') {
      i = nameEnd > i ? nameEnd : i + 1;
      continue;
    }
    std::size_t colon = after + 1;
    while (colon < text.size() && std::isspace(static_cast<unsigned char>(text[colon]))) ++colon;
    if (colon >= text.size() || text[colon] != ':' ||
        !isMaskedMemberName(std::string_view(text).substr(nameStart, nameEnd - nameStart))) {
      i = after + 1;
      continue;
    }
    std::size_t value = colon + 1;
    while (value < text.size() && std::isspace(static_cast<unsigned char>(text[value]))) ++value;
    const std::size_t end = valueEnd(text, value);
    // Quoted as the name is, so an escaped document stays one string.
    const std::string quote = text.substr(nameEnd, after - nameEnd + 1);
    out.append(text, copied, value - copied);
    out += quote;
    out += kMask;
    out += quote;
    copied = end;
    i = end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

// Control bytes as "\xNN": a log line stays one line and sends no
// terminal commands.
std::string escapeControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
      continue;
    }
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

bool isMaskedMemberName(std::string_view name) {
  if (isSecretName(name)) return true;
  std::string folded;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view word :
       {"key", "storage", "servicedata", "usercredentials", "filecryptconfig"}) {
    if (folded.find(word) != std::string::npos && (word != "key" || folded == "key")) return true;
  }
  return false;
}

std::string maskJsonText(const std::string& text) {
  Json::Value document;
  if (parseJson(text, document) && (document.isObject() || document.isArray())) {
    maskValue(document, 0);
    return writeCompact(document);
  }
  return escapeControls(maskScanned(text));
}

std::string maskLinkText(const std::string& text) {
  Json::Value document;
  if (!parseJson(text, document)) return notJson(text);
  maskValue(document, 0);
  return writeCompact(document);
}

std::string notJson(const std::string& text) {
  return "<" + std::to_string(text.size()) + " bytes that are not JSON>";
}

}  // namespace secrets
