#pragma once
// The engine properties of a transfer request to the test transfer server
// (TransferServerFixture's user "alice", TCP on 127.0.0.1), as the user
// program sends them under "transferConfig" in "create_transfer", with the
// grant it would set once the user agreed.
//
//   Json::Value root;
//   root["transferConfig"] = transfer_config(server.port(), true, "/data/tree", "/up");

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

namespace brevanto::test {

// Adds to a request's "transferConfig" what the user program sets once the
// user agreed to it: its files ("files", separated as the engine reads
// them), or its destination, for this transfer only.
inline void add_user_grant(Json::Value& config) {
  const std::string prefix = "com.brevanto.interactivetransfer.engine.";
  const bool upload = config[prefix + "mode"].asString() == "SEND";
  Json::Value grant(Json::objectValue);
  grant["direction"] = upload ? "upload" : "download";
  if (upload) {
    Json::Value granted(Json::arrayValue);
    const std::string text = config[prefix + "files"].asString();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\\n", at);
      if (end == std::string::npos) end = text.size();
      if (end > at) granted.append(text.substr(at, end - at));
      at = end + 2;
    }
    grant["files"] = granted;
  } else {
    grant["folder"] = config[prefix + "destination_dir"].asString();
  }
  grant["for"] = "page";
  grant["once"] = true;
  config["app.grant"] = grant;
}

// `engine` adds or replaces properties by their short names ("generate_manifest").
inline Json::Value transfer_config(std::uint16_t serverPort, bool upload, const std::string& files,
                                   const std::string& destination,
                                   const std::map<std::string, std::string>& engine = {}) {
  const std::string prefix = "com.brevanto.interactivetransfer.engine.";
  Json::Value config(Json::objectValue);
  config[prefix + "mode"] = upload ? "SEND" : "RECEIVE";
  config[prefix + "url_list"] = "yzqtcp://localhost@127.0.0.1:" + std::to_string(serverPort);
  config[prefix + "user"] = "alice";
  config[prefix + "password"] = "alice-password";
  config[prefix + "files"] = files;
  config[prefix + "destination_dir"] = destination;
  for (const auto& [name, value] : engine) config[prefix + name] = value;
  add_user_grant(config);
  return config;
}

}  // namespace brevanto::test
