#pragma once
// The update-info document and the product's version numbers, shared by the
// user program's update checker and the launcher's update validation, so
// both agree on what a version is and which one is newer.
//
// The document is read as plain text: a value is whatever lies between the
// first exact start tag of its element and the end tag after it.
//
// A version is at most three unsigned 32-bit components. A component
// written with a minus sign or beyond 32 bits makes the whole version
// invalid: it parses to no components, and an invalid or empty version is
// never newer than anything. Missing components count as 0 when comparing,
// so "2.0" equals "2.0.0".

#include <cstdint>
#include <string>
#include <vector>

namespace UpdateInfoParser {

std::string extractTag(const std::string& document, const std::string& tag);
// Without the C locale's whitespace (space, \t, \n, \v, \f, \r).
std::string removeWhitespace(const std::string& text);
// The raw values of "version" and "minimum-version", read from the document
// with all its whitespace removed; not normalised.
std::string getVersion(const std::string& document);
std::string getMinimumVersion(const std::string& document);
// The element as a decimal number; -1 when it is not one or lies outside the
// signed 32-bit range.
std::int32_t getIntTag(const std::string& document, const std::string& tag);

// At most three components; anything after the third is ignored. A
// component without digits counts as 0. Empty for an invalid version.
std::vector<std::uint32_t> parseVersion(const std::string& text);
std::string joinVersion(const std::vector<std::uint32_t>& components);
std::string normalizeVersion(const std::string& text);
// True when `a` is a valid, non-empty version greater than `b`; an invalid
// or empty `b` is older than every valid non-empty `a`.
bool isNewerVersion(const std::string& a, const std::string& b);

// The Linux update artefact: an archive of the install tree named
// "Brevanto_App_" + version + ".tar.gz".
inline constexpr char kUpdateFilePrefix[] = "Brevanto_App_";
inline constexpr char kUpdateFileExtension[] = ".tar.gz";
// True for exactly that pattern with a version of one to three decimal
// components (no sign, no empty component) that normalises to `version`.
bool isUpdateFileName(const std::string& name, const std::string& version);
// True for an empty server path (its root) or one whose segments are neither empty, "." nor "..",
// and hold no "%", "?", "#", backslash or control character: the HTTP client percent-encodes the
// rest once.
bool isSafeLocation(const std::string& location);

}  // namespace UpdateInfoParser
