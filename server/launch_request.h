#pragma once
// The launch request an engine writes on its logged-on control channel to
// start the remote agent: variable lines "NAME=value", then one line
//   execute <agent> -<source|target> -sslauth serveronly -encryption <high|none|off>
//           -slave -streams 2 -cleanlogs [-trace]
// The reader takes the lines one by one and says when the request is whole
// or why it is not one.

#include <map>
#include <string>

#include "server/encryption_mode.h"

namespace brevanto::server {

struct LaunchRequest {
  std::map<std::string, std::string> variables;  // a later line of a name replaces an earlier one
  std::string agent;                             // "xvq_file_agnt" or "xvq_object_agnt"
  bool agent_is_source = false;                  // "-source": the agent sends, the peer receives
  EncryptionMode encryption = EncryptionMode::high;
  bool trace = false;
};

class LaunchRequestReader {
 public:
  static constexpr size_t kMaxVariables = 64;

  enum class Result { more, complete, fault };

  // One line without its line feed. After complete or fault the reader takes no more.
  Result add(const std::string& line);
  const LaunchRequest& request() const { return request_; }
  // Why the request was refused, for the peer.
  const std::string& fault() const { return fault_; }

 private:
  Result refuse(std::string why);
  Result execute_line(const std::string& line);

  LaunchRequest request_;
  std::string fault_;
  bool done_ = false;
};

}  // namespace brevanto::server
