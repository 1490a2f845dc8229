// libFuzzer target for a page's transfer request on its way to a transfer:
// the request document, the servers JSON it carries, its file encryption
// settings and the engine's reading of the server URLs built from it. The
// input's first byte picks where the rest goes in. Every server the library
// accepts must come out as URLs the engine reads back to the same server.

#include <stdint.h>
#include <stdlib.h>

#include <exception>
#include <string>
#include <vector>

#include <json/value.h>

#include "engine/runtime/url.h"
#include "requests/transfer_config_properties.h"
#include "transferlib/file_crypt_config.h"
#include "transferlib/server.h"

namespace {

using namespace Brevanto::Dvt;

void check(bool condition) {
  if (!condition) abort();
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool fits_engine(const std::string& name) { return name.size() < URL_NAME_SIZE; }

void urls_of(const Server& server) {
  const std::vector<std::string>& relays = server.getRelays();
  bool fits = fits_engine(server.getTarget());
  for (const std::string& relay : relays) fits = fits && fits_engine(relay);
  for (int32_t type : {ServerProtocol::udp, ServerProtocol::tcp, ServerProtocol::http}) {
    const std::string list = server.buildUrlList(type);
    const size_t expected = server.getProtocols(type).size() * (relays.empty() ? 1 : relays.size());
    size_t count = 0;
    for (size_t at = 0; at < list.size(); ++count) {
      size_t end = list.find('|', at);
      if (end == std::string::npos) end = list.size();
      const std::string url = list.substr(at, end - at);
      at = end + 1;
      // The engine takes names of up to URL_NAME_SIZE - 1 characters.
      if (!fits) continue;
      char scheme[URL_SCHEME_SIZE];
      char name[URL_NAME_SIZE];
      char address[URL_NAME_SIZE];
      int port = 0;
      check(url_parse(url.c_str(), scheme, name, address, &port) == 0);
      check(name == server.getTarget());
      const std::string relay = relays.empty() ? "" : relays[(count % relays.size())];
      check(address == lowered(relay));
      check(port >= 1 && port <= 65535);
    }
    check(count == expected);
  }
}

void servers(const std::string& text) {
  std::vector<Server> list;
  try {
    list = parseServers(text);
  } catch (const std::exception&) {
    return;  // a malformed entry: the transfer is refused
  }
  for (const Server& server : list) {
    check(!server.getTarget().empty() && server.getTarget().size() <= Server::kMaxNameLength);
    urls_of(server);
  }
  const std::vector<Server> again = parseServers(serversToJson(list));
  check(again.size() == list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    check(again[i].getTarget() == list[i].getTarget());
    check(again[i].getRelays() == list[i].getRelays());
    check(again[i].getAllProtocols().size() == list[i].getAllProtocols().size());
  }
}

void file_crypt(const std::string& text) {
  try {
    const FileCryptConfig config = FileCryptConfig::parse(text);
    (void)config;
  } catch (const std::runtime_error&) {
  }
}

void url(const std::string& text) {
  char scheme[URL_SCHEME_SIZE];
  char name[URL_NAME_SIZE];
  char address[URL_NAME_SIZE];
  int port = 0;
  if (url_parse(text.c_str(), scheme, name, address, &port) != 0) return;
  check(lowered(name) == name && lowered(address) == address);
  check(port >= 0 && port <= 65535);
}

bool config_names_grant(const TransferConfigProperties& properties) {
  const Json::Value& config = properties.getRoot()["transferConfig"];
  return config.isObject() && config.isMember(TransferGrant::kMember);
}

void request(const std::string& text) {
  TransferConfigProperties properties(text);
  properties.getTransferId();
  properties.isDownload();
  properties.isGenerateManifest();
  properties.getDestinationDir();
  properties.getProcessManifestEndpoint();
  properties.getMessagingProvider();
  properties.getMonitorFolder();
  properties.getProxyHost();
  properties.toJsonString();
  // The grant as the transfer client reads it: what it names is absolute,
  // and no ".." in a source leads into it.
  if (const std::optional<TransferGrant>& grant = properties.getGrant()) {
    check(properties.getGrantError().empty());
    check(grant->folder.empty() || grant->folder[0] == '/');
    check(!grant->folder.empty() || !grant->files.empty());
    for (const std::string& file : grant->files) check(!file.empty() && file[0] == '/');
    check(!grant->allowsSource(grant->folder + "/../x"));
    if (!grant->folder.empty()) check(grant->allowsSource(grant->folder));
  } else {
    check(properties.getGrantError().empty() == !config_names_grant(properties));
  }
  const Json::Value& config = properties.getReceivedConfig();
  if (!config.isObject()) return;
  const std::string prefix = TransferConfigProperties::kEnginePrefix;
  if (const Json::Value& list = config[prefix + "servers"]; list.isString())
    servers(list.asString());
  if (const Json::Value& crypt = config[prefix + "file_crypt_config"]; crypt.isString())
    file_crypt(crypt.asString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: request(text); break;
    case 1: servers(text); break;
    case 2: file_crypt(text); break;
    default: url(text.c_str()); break;
  }
  return 0;
}
