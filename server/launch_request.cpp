#include "server/launch_request.h"

#include <sstream>
#include <vector>

namespace brevanto::server {

namespace {

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool has_control_character(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

LaunchRequestReader::Result LaunchRequestReader::refuse(std::string why) {
  done_ = true;
  fault_ = std::move(why);
  return Result::fault;
}

LaunchRequestReader::Result LaunchRequestReader::add(const std::string& line) {
  if (done_) return refuse("the launch request is over");
  if (has_control_character(line)) return refuse("control character in the launch request");
  if (line.compare(0, 8, "execute ") == 0) return execute_line(line);
  size_t equals = line.find('=');
  if (equals == std::string::npos || !valid_name(line.substr(0, equals)))
    return refuse("expected \"NAME=value\" or \"execute ...\" in the launch request");
  if (request_.variables.size() >= kMaxVariables &&
      request_.variables.count(line.substr(0, equals)) == 0)
    return refuse("too many variables in the launch request");
  request_.variables[line.substr(0, equals)] = line.substr(equals + 1);
  return Result::more;
}

LaunchRequestReader::Result LaunchRequestReader::execute_line(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  const char* usage =
      "expected \"execute <agent> -<source|target> -sslauth serveronly -encryption "
      "<high|none|off> -slave -streams 2 -cleanlogs [-trace]\"";
  if (w.size() != 11 && w.size() != 12) return refuse(usage);
  if (w[1] != "xvq_file_agnt" && w[1] != "xvq_object_agnt")
    return refuse("unknown agent '" + w[1] + "'");
  if ((w[2] != "-source" && w[2] != "-target") || w[3] != "-sslauth" || w[4] != "serveronly" ||
      w[5] != "-encryption" || w[7] != "-slave" || w[8] != "-streams" || w[9] != "2" ||
      w[10] != "-cleanlogs" || (w.size() == 12 && w[11] != "-trace"))
    return refuse(usage);
  auto mode = encryption_mode_from_word(w[6]);
  if (!mode) return refuse("unknown encryption '" + w[6] + "'");
  request_.agent = w[1];
  request_.agent_is_source = w[2] == "-source";
  request_.encryption = *mode;
  request_.trace = w.size() == 12;
  done_ = true;
  return Result::complete;
}

}  // namespace brevanto::server
