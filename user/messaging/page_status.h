#pragma once
// The status object of a reply to the page, and of a refused session's
// "session-active" event: {"error": null, "status": "success"}, or
// {"error": {"code": "code", "message": <why>}, "status": "fail"}.

#include <json/value.h>

#include <string>

namespace messaging {

// The two values of a status object's "status".
inline constexpr char kStatusSuccess[] = "success";
inline constexpr char kStatusFail[] = "fail";

// A command answer's "ok" counts as success too; any other status is a failure for `error`.
Json::Value statusValue(const std::string& status, const std::string& error);

}  // namespace messaging
