// The stand-in of the outside services (tools/standin), tried through the
// product's own HTTP clients: its scripting per route, its request log, its
// routing by host name, and a portal round trip of an auto-delivery download.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/rest/http_client.h"
#include "net/rest/retry/retry_policy.h"
#include "tests/support/portal_process.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trusted_ca.h"
#include "transferlib/server.h"

namespace {

using brevanto::test::PortalProcess;
using brevanto::test::ScopedEnv;
using brevanto::test::Standin;
using brevanto::test::standin_close;
using brevanto::test::standin_delay;
using brevanto::test::standin_status;
using brevanto::test::StandinAnswer;
using brevanto::test::StandinOptions;
using brevanto::test::StandinRequest;
using brevanto::test::StandinTransferServer;
using brevanto::test::TempDir;
using brevanto::test::trusted_ca;

constexpr char kToken[] = "DovraneSvc authToken=t-1";
// Ends in a dot so that a setting's name can be appended directly: with "mode" it gives
// com.brevanto.interactivetransfer.engine.mode. The name has to be a std::string at the place of
// use, because two character arrays cannot be added.
constexpr char kEngine[] = "com.brevanto.interactivetransfer.engine.";

// The status starts at -1, which no HTTP answer can have, so a test can tell a lost connection or
// a time-out from a refusal by the server.
struct Reply {
  int status = -1;
  std::string body;
};

// One exchange of the rest:: client, without retries (a retry would take the
// route's next scripted answer); status -1 when no answer came in `timeout`
// seconds.
Reply exchange(const std::string& method, const std::string& url, const std::string& body = "",
               std::uint32_t timeout = 20,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  rest::http_client client;
  client.set_timeout(timeout);
  const rest::url target(url);
  std::shared_ptr<rest::http_request> request;
  // These two methods go out without a body; one passed in by the caller is dropped. Every method
  // other than GET, DELETE and POST is sent as PUT, so a misspelt name would not be noticed here.
  if (method == "GET" || method == "DELETE") {
    request = method == "GET" ? client.get(target) : client.del(target);
  } else {
    auto stream = method == "POST" ? client.post(target) : client.put(target);
    stream->headers()->set("content-type", "application/json");
    // The length is the body's size in bytes, and must agree with what the writer below puts out.
    stream->headers()->set("content-length", std::to_string(body.size()));
    // The lambda keeps its own copy of the body, so the writer does not depend on the caller's
    // string, which may be a temporary.
    stream->set_body_writer([body](std::ostream& out) { out << body; });
    // Both pointers now share one request, so the headers and the retry policy set below reach
    // requests with and without a body alike.
    request = stream;
  }
  request->headers()->set("authorization", kToken);
  for (const auto& [name, value] : headers) request->headers()->set(name, value);
  request->set_retry_policy(std::make_shared<rest::no_retry_policy>());
  Reply reply;
  // A null response leaves the reply as it was made: status -1 and an empty body.
  if (auto response = request->send()) {
    reply.status = static_cast<int>(response->status_code());
    reply.body = response->body();
  }
  return reply;
}

// A text that is not JSON, an empty one included, marks the test as failed but does not end it;
// the caller goes on with whatever value the reader left. Callers can therefore use it only on
// answers that must have a JSON body.
Json::Value parsed(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << text;
  return value;
}

std::string refresh_url(const Standin& standin) {
  return standin.url("portals", "/REST/v4.0/session/refresh");
}

TEST(StandinScripts, AnswersComeInOrderThenTheLastOneForEveryLaterRequest) {
  Standin standin;
  // The answers in the list are used up one request at a time; the third argument is the standing
  // answer after them. Requests one and two get 500 and 404, and requests three and four both get
  // the 201.
  standin.script("portal.session_refresh", {standin_status(500, "boom"), standin_status(404)},
                 standin_status(201, R"({"emailAddress":"then@dovrane.example"})"));
  // The 201 is listed twice on purpose: one request would only show that it comes after the list,
  // the second shows that it stays.
  const std::vector<std::pair<int, std::string>> expected = {
      {500, "boom"},
      {404, ""},
      {201, R"({"emailAddress":"then@dovrane.example"})"},
      {201, R"({"emailAddress":"then@dovrane.example"})"}};
  for (const auto& [status, body] : expected) {
    const Reply reply = exchange("GET", refresh_url(standin));
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
  }
  // Other routes keep their own answers meanwhile.
  EXPECT_EQ(exchange("GET", standin.url("portals", "/REST/v4.0/app/config/ad-upload")).status, 200);

  // Asking by route leaves out the request to the app configuration made just above, so four
  // entries are expected although five requests were sent.
  const auto seen = standin.requests("portal.session_refresh");
  // Has to stop the test when it fails, because the loop below uses the same index in both lists.
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].answer["status"].asInt(), expected[i].first);
    EXPECT_TRUE(seen[i].answer["scripted"].asBool());
  }

  // Takes away the standing 201 too, which would otherwise answer this route for as long as the
  // script is there.
  standin.unscript("portal.session_refresh");
  const Reply builtin = exchange("GET", refresh_url(standin));
  EXPECT_EQ(builtin.status, 200);
  EXPECT_EQ(parsed(builtin.body)["emailAddress"], "dana@dovrane.example");
  EXPECT_FALSE(standin.requests("portal.session_refresh").back().answer["scripted"].asBool());
}

TEST(StandinScripts, ADelayedAnswerOutlastsTheClientsTimeOutWithoutHoldingUpOthers) {
  Standin standin;
  // No standing answer is given, so the script covers a single request and the one after it falls
  // back to the built-in answer.
  standin.script("portal.session_refresh", {standin_delay(30)});
  // The client gives up after 3 seconds, well before the 30 of the delay, and reports no answer at
  // all.
  EXPECT_EQ(exchange("GET", refresh_url(standin), "", 3).status, -1);
  // The delayed request is logged at once; the next one, while the first is
  // still held, gets the built-in answer.
  const auto held = standin.wait_for_requests(1, "portal.session_refresh");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].answer["delay"].asDouble(), 30.0);
  EXPECT_EQ(exchange("GET", refresh_url(standin)).status, 200);
}

TEST(StandinScripts, AClosedConnectionGivesTheClientNoAnswer) {
  struct Case {
    StandinAnswer::Close how;
    // The word under which the log records this way of closing.
    const char* logged;
  };
  const Case cases[] = {{StandinAnswer::Close::close, "close"},
                        {StandinAnswer::Close::reset, "reset"}};
  Standin standin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // Each round sends two requests to the same route, so without emptying the log the second
    // round would find more than the one entry it expects.
    standin.reset();
    standin.script("portal.app_config", {standin_close(c.how)});
    EXPECT_EQ(exchange("GET", standin.url("portals", "/REST/v4.0/app/config/ad-upload")).status,
              -1);
    // Read before the second exchange below, which goes to the same route and would add an entry.
    const auto seen = standin.requests("portal.app_config");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].answer["close"], c.logged);
    // The connection ended before any HTTP status was sent, so the log has none to show.
    EXPECT_TRUE(seen[0].answer["status"].isNull());
    // The script held one answer and it is spent, so the same address works again with its
    // built-in 200.
    EXPECT_EQ(exchange("GET", standin.url("portals", "/REST/v4.0/app/config/ad-upload")).status,
              200);
  }
}

TEST(StandinLog, EveryRequestIsOneJsonLineWithItsBodyAfterGunzip) {
  PortalProcess process;
  Standin& standin = process.standin();
  RestCallInfo info;
  // The space in the query is left raw on purpose. The client has to escape it, which is why the
  // log is expected to hold a%20b as the query, while param() gives the decoded value with its
  // space.
  info.url = standin.url("api", "/REST/v4.0/telemetry?run=7&note=a b");
  info.headAndBody["head"]["Accept"] = "application/json";
  info.headAndBody["body"]["appVersion"] = "1.2.3";
  // The two escaped bytes are one accented letter in UTF-8, to show that text beyond ASCII
  // survives the JSON writer, the compression and the log. The second escape ends before the N
  // because N is not a hexadecimal digit.
  info.headAndBody["body"]["direction"] = "S\xC3\xA9ND";
  info.compressBody = true;
  EXPECT_EQ(process.http().sendPostMsg(info)->getStatusCode(), 200);

  const auto seen = standin.wait_for_requests(1, "collectors.telemetry");
  ASSERT_EQ(seen.size(), 1u);
  const StandinRequest& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.host, "api.dovrane.example");
  EXPECT_EQ(request.tls_server_name, "api.dovrane.example");
  EXPECT_EQ(request.path, "/REST/v4.0/telemetry");
  EXPECT_EQ(request.query, "run=7&note=a%20b");
  EXPECT_EQ(request.param("run"), "7");
  EXPECT_EQ(request.param("note"), "a b");
  EXPECT_EQ(request.header("content-encoding"), "gzip");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_TRUE(request.body_gzip);
  // Compared as JSON values, so the order of members and the spacing on the wire do not matter.
  // Only the "body" part of headAndBody is sent as the body; "head" became headers.
  EXPECT_EQ(request.json(), info.headAndBody["body"]);

  // A body that says gzip and is not: kept as received, with the reason.
  EXPECT_EQ(exchange("POST", standin.url("api", "/REST/v4.0/analytics"), "plain", 20,
                     {{"content-encoding", "gzip"}})
                .status,
            400);
  const auto broken = standin.wait_for_requests(1, "collectors.analytics");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].body, "plain");
  // The flag tells whether the body was really unpacked, not what the header claimed: here the
  // header says gzip and the flag is still false.
  EXPECT_FALSE(broken[0].body_gzip);
  EXPECT_FALSE(broken[0].entry["body_error"].asString().empty());

  // The file holds the same entries, one line each, in order.
  std::ifstream file(standin.log_file());
  std::vector<Json::Value> lines;
  // Each line goes through parsed() by itself, so an entry spread over several lines would fail
  // the test here.
  for (std::string line; std::getline(file, line);) lines.push_back(parsed(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], request.entry);
  EXPECT_EQ(lines[1], broken[0].entry);
}

TEST(StandinStop, AStoppedStandinLeavesNothingInTheTemporaryFolder) {
  trusted_ca();  // the process's shared CA keeps its folder where it is
  const TempDir temporary;
  ScopedEnv env;
  env.set("TMPDIR", temporary.str());
  Standin standin;
  // Beside the fixture's own folder, what the stand-in process made there.
  const auto made = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temporary.path())) {
      // The log file's folder belongs to the fixture and is still there after stop(), so it is
      // left out of the count.
      if (entry.path() != standin.log_file().parent_path())
        names.push_back(entry.path().filename());
    }
    return names;
  };
  // A published update file lies in the stand-in's own temporary folder.
  Json::Value file;
  file["body_base64"] = "dXBkYXRl";
  standin.control("PUT", "/updates/files/releases/linux/update.tar.gz", file);
  EXPECT_FALSE(made().empty());
  EXPECT_EQ(standin.stop(), 0) << standin.output();
  // Checked while the Standin object still exists, so it is stop() that has to empty the folder
  // and not the destructor.
  EXPECT_EQ(made(), std::vector<std::string>{});
}

TEST(StandinRouting, TheHostNameChoosesTheService) {
  struct Case {
    const char* method;
    // The first part of the host name; the full name is the label followed by .dovrane.example, as
    // the check on the logged host below shows.
    const char* label;
    const char* path;
    const char* body;
    const char* route;
    int status;
  };
  // The same path appears under two labels with different results: session/refresh is answered
  // with 200 under "portals" and is unmatched under "demo". Route and status are separate columns
  // because a request can reach its route and still be refused, as the portal "other" is on the
  // host "demo".
  const Case cases[] = {
      {"GET", "portals", "/REST/v4.0/session/refresh", "", "portal.session_refresh", 200},
      {"GET", "demo", "/REST/v4.0/session/refresh", "", "unmatched", 404},
      {"POST", "api", "/REST/v4.0/analytics", R"({"ec":"Brevanto App"})", "collectors.analytics",
       200},
      {"POST", "portals", "/REST/v4.0/analytics", R"({"ec":"Brevanto App"})", "unmatched", 404},
      {"POST", "demo", "/REST/v4.0/portal/demo/share/download",
       R"({"portalFolder":"/Inbox","memberFolderPath":"/members/dana"})", "portal.share_download",
       200},
      // The portal in the path is not the host's.
      {"POST", "demo", "/REST/v4.0/portal/other/share/download", "{}", "portal.share_download",
       404},
      {"PUT", "other", "/REST/v5.0/files/metadata", R"({"files":[]})", "portal.metadata", 200},
  };
  Standin standin;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.label + c.path);
    // Empties the log, so that the one entry found below is the request of this round.
    standin.reset();
    EXPECT_EQ(exchange(c.method, standin.url(c.label, c.path), c.body).status, c.status);
    const auto seen = standin.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].route, c.route);
    EXPECT_EQ(seen[0].host, std::string(c.label) + ".dovrane.example");
    // The name in the TLS handshake and the one in the HTTP request must agree, since a client
    // could get one right and the other wrong.
    EXPECT_EQ(seen[0].tls_server_name, seen[0].host);
  }
}

// A program that cannot resolve the domain is given one name for the push
// service and the update server: the push routes still answer although the
// update server's files match any path, and the update server still serves
// what was published.
TEST(StandinRouting, PushAndUpdatesShareOneHost) {
  const std::string host = "services.standin.example";
  StandinOptions options;
  options.other_names = {host};
  options.extra_arguments = {"--push-host",         host, "--updates-host", host,
                             "--push-poll-seconds", "0.1"};
  Standin standin(options);
  Json::Value file;
  file["body_base64"] = "aGVsbG8=";
  // What is put under /updates/files is served by the update server at the rest of the path, here
  // /releases/linux/a.tar.gz.
  standin.control("PUT", "/updates/files/releases/linux/a.tar.gz", file);
  Json::Value info;
  info["document"] = "<brevanto-app/>";
  standin.control("PUT", "/updates/info", info);

  struct Case {
    const char* path;
    const char* route;
    int status;
    // Null where the body is not compared; it must not reach the comparison with a string, hence
    // the test before it.
    const char* body;
  };
  // The push rows have paths that the update server's files would match as well, so their route
  // names show which service was asked first. The last row was never published: it still lands on
  // updates.file, but with 404.
  const Case cases[] = {
      {"/subscribe/sk/app-in,app-in-pnpres/0/0?uuid=u1", "push.subscribe", 200, nullptr},
      {"/publish/pk/sk/0/app-out/0/7?uuid=u1", "push.publish", 200, nullptr},
      {"/v2/presence/sub-key/sk/channel/app-in/heartbeat?uuid=u1&heartbeat=60", "push.heartbeat",
       200, nullptr},
      {"/v2/presence/sub-key/sk/channel/app-in/leave?uuid=u1", "push.leave", 200, nullptr},
      {"/brevanto_app/brevanto-app-info-linux.xml", "updates.info", 200, "<brevanto-app/>"},
      {"/releases/linux/a.tar.gz", "updates.file", 200, "hello"},
      {"/releases/linux/b.tar.gz", "updates.file", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is not emptied between rounds here, so each round expects one entry more than before
    // and looks at the last.
    const auto before = standin.requests().size();
    const Reply reply = exchange("GET", "https://" + host + c.path);
    EXPECT_EQ(reply.status, c.status);
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
    const auto seen = standin.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().route, c.route);
    EXPECT_EQ(seen.back().host, host);
  }
  // The push service's own label no longer answers for it.
  EXPECT_EQ(exchange("GET", standin.url("ps", "/subscribe/sk/app-in/0/0")).status, 404);
  EXPECT_EQ(standin.requests().back().route, "unmatched");
}

// The calls of an auto-delivery download as the HTTP client module makes them:
// the answers carry what the next call needs, and the transfer configuration
// names the transfer server the stand-in was told about in the form the
// transfer library reads.
TEST(StandinPortal, AnAutoDeliveryDownloadGoesRoundTrip) {
  StandinOptions options;
  StandinTransferServer server;
  server.host = "localhost";
  server.port = 4242;
  server.user = "alice";
  server.password = "alice-password";
  server.ca_pem = trusted_ca().root().cert_pem;
  options.transfer_server = server;
  PortalProcess process(options);
  Standin& standin = process.standin();
  Json::Value subscription;
  subscription["token"] = "t-1";
  subscription["emailAddress"] = "ola@dovrane.example";
  // This folder and the remote path below are followed through the whole exchange: the folder
  // comes back in the app configuration, the remote path as the engine's "files" setting.
  subscription["folder"] = "/home/ola/Deliveries";
  subscription["remotePath"] = "/shared/in";
  standin.update_subscription("ad-download", subscription);

  auto call = [&](const std::string& method, const std::string& url,
                  const Json::Value& body = Json::Value(), bool gzip = false) {
    RestCallInfo info;
    info.url = url;
    info.headAndBody["head"]["Authorization"] = kToken;
    info.headAndBody["head"]["Accept"] = "application/json";
    // A null body, the default, leaves the member out altogether, so that a GET or DELETE does not
    // carry a JSON null.
    if (!body.isNull()) info.headAndBody["body"] = body;
    info.compressBody = gzip;
    std::shared_ptr<RestResponse> answer = method == "GET"    ? process.http().sendGetMsg(info)
                                           : method == "POST" ? process.http().sendPostMsg(info)
                                           : method == "PUT"  ? process.http().sendPutMsg(info)
                                                              : process.http().sendDeleteMsg(info);
    // Every answer goes through parsed(), so refusals such as the 400 and the 401 further down
    // must have a JSON body as well.
    return std::make_pair(answer->getStatusCode(), parsed(answer->getBody()));
  };
  const std::string account = standin.url("portals", "/REST/v4.0/");
  // Has no slash at its end, unlike the account address above, so the paths added to it begin with
  // one.
  const std::string portal = standin.url("demo", "/REST/v4.0/portal/demo");

  auto [status, user] = call("GET", account + "session/refresh");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(user["emailAddress"], "ola@dovrane.example");
  auto [configured, settings] = call("GET", account + "app/config/ad-download");
  EXPECT_EQ(configured, 200);
  EXPECT_EQ(settings["transferDirection"], "DOWNLOAD");
  EXPECT_EQ(settings["folder"], "/home/ola/Deliveries");
  EXPECT_EQ(settings["portalUrl"], "demo");

  Json::Value folder;
  // Both folders are taken from the configuration just received and not written out here, which
  // shows that the one answer is enough to make the next call.
  folder["portalFolder"] = settings["portalFolder"];
  folder["memberFolderPath"] = settings["memberFolderPath"];
  auto [offered, download] = call("POST", portal + "/share/download", folder);
  EXPECT_EQ(offered, 200);
  // Stops the test on failure, since nearly everything below reads its ids and settings from this
  // answer.
  ASSERT_EQ(download["result"], "SUCCESS") << download;
  const Json::Value& engine = download["transferConfig"];
  // The portal speaks of the direction as DOWNLOAD, the transfer engine's configuration as
  // RECEIVE.
  EXPECT_EQ(engine[kEngine + std::string("mode")], "RECEIVE");
  EXPECT_EQ(engine[kEngine + std::string("files")], "/shared/in");
  EXPECT_EQ(engine[kEngine + std::string("user")], "alice");
  EXPECT_EQ(engine[kEngine + std::string("password")], "alice-password");
  const auto servers =
      Brevanto::Dvt::parseServers(engine[kEngine + std::string("servers")].asString());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].buildUrlList(1), "yzqtcp://localhost:4242");
  EXPECT_FALSE(servers[0].getCaCert().empty());
  EXPECT_EQ(download["files"][0]["fileId"], download["fileId"]);

  // Only the portal folder changes; the member folder stays valid, so the refusal must come from
  // the folder asked for.
  folder["portalFolder"] = "/Elsewhere";
  EXPECT_EQ(call("POST", portal + "/share/download", folder).second["resultCode"],
            "no.folder.access");

  const std::string package = download["packageId"].asString();
  Json::Value starting;
  starting["contentDelivery"] = "VELQUINARD";
  starting["downloadId"] = download["downloadId"];
  starting["packageId"] = package;
  starting["portalId"] = "demo";
  starting["status"] = "STARTING";
  const std::string transfers = portal + "/package/" + package + "/transfer?downloadId=" +
                                download["downloadId"].asString() + "&skipQueueCheck=false";
  // The values go one level down, under the body's one member "body".
  EXPECT_EQ(call("POST", transfers, starting).first, 400);
  // With call() placing it as the body, the text sent is {"body": {...}}, with the values one
  // level down. The unwrapped form was refused with 400 just above.
  Json::Value wrapped;
  wrapped["body"] = starting;
  auto [assigned, id] = call("POST", transfers, wrapped);
  EXPECT_EQ(assigned, 200);
  const std::string transfer = id["transferId"].asString();
  // The id becomes part of the address of the next calls; an empty one would send them to another
  // path.
  ASSERT_FALSE(transfer.empty()) << id;

  const std::string resource = portal + "/package/" + package + "/transfer/" + transfer;
  // The update repeats the values of the start with a new status, and unlike the POST before it
  // takes them directly, without the outer "body".
  Json::Value finished = starting;
  finished["status"] = "COMPLETED";
  EXPECT_EQ(call("PUT", resource, finished).first, 200);
  Json::Value manifest;
  manifest["files"][0]["name"] = "report.pdf";
  EXPECT_EQ(call("POST", resource + "/stat", manifest, true).first, 200);
  EXPECT_EQ(standin.control("GET", "/portal/transfers")[transfer]["status"], "COMPLETED");

  EXPECT_EQ(call("DELETE", account + "auth/session").first, 200);
  // The token is the same as in the first call, which got 200; ending the session is what makes it
  // invalid.
  EXPECT_EQ(call("GET", account + "session/refresh").first, 401);

  // What reached the wire.
  const auto posted = standin.requests("portal.transfer_manifest");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].body_gzip);
  EXPECT_EQ(posted[0].json(), manifest);
  // The refused form (tried again by the client) first, then the one taken.
  const auto asked = standin.requests("portal.transfer_id");
  // At least two and not exactly two, because the client repeats the refused request and the
  // number of its tries is not the concern here. The first and last entries are enough to show the
  // order.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked.front().answer["status"], 400);
  EXPECT_EQ(asked.back().answer["status"], 200);
  EXPECT_EQ(asked.back().param("downloadId"), download["downloadId"].asString());
  EXPECT_EQ(asked.back().json(), wrapped);
  for (const StandinRequest& request : standin.requests()) {
    EXPECT_EQ(request.header("authorization"), kToken) << request.route;
    EXPECT_EQ(request.header("accept"), "application/json") << request.route;
  }
}

}  // namespace
