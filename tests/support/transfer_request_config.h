#pragma once
// The engine properties of a transfer request to the test transfer server
// (TransferServerFixture's user "alice", TCP on 127.0.0.1), as the user
// program sends them under "transferConfig" in "create_transfer".
//
//   Json::Value root;
//   root["transferConfig"] = transfer_config(server.port(), true, "/data/tree", "/up");

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

namespace brevanto::test {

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
  return config;
}

}  // namespace brevanto::test
