/*
 * Runs an update server for one test and hands out downloader options that fit it.
 * UpdateServer::publish() puts the info document, the archive and its signature in place so that
 * all three agree; a test that needs a fault then calls setDocument(), putFile() or putSignature()
 * again to replace one of them. The signing key is shared: publish() signs with it, and
 * downloaderOptions() gives its public half to the downloader. Events the downloader reports reach
 * the RecordingReporter through the options' factory, and updatesContent() shows what ended up on
 * disk.
 */
#pragma once
// A user process as update checks meet it: the portal process's registry
// (configuration, proxy service, HTTP client) with the stand-in also playing
// the update server, a signing key pair the test makes, and helpers that
// publish an update's info document, file and signature on the stand-in.

#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "framework/process/linux_app_environment.h"
#include "net/analytics/i_ga_reporter.h"
#include "tests/support/portal_process.h"
#include "tests/support/update_signer.h"
#include "user/lifecycle/update_checker.h"

namespace brevanto::test {

inline constexpr char kUpdateHost[] = "updates.brevanto.example";

// Keeps events as text joined by slashes, such as "update/9/2.1.0" for code 9 and version 2.1.0.
// Hits are dropped, and so is the number that sendEvent() gets. Reports may come from a download's
// thread, hence the lock.
class RecordingReporter : public IGAReporter {
 public:
  void sendUpdateEvent(std::int32_t code, const std::string& label) override {
    record("update/" + std::to_string(code) + "/" + label);
  }
  void sendHit(const Json::Value&) override {}
  void sendEvent(const std::string& category, const std::string& action, const std::string& label,
                 std::uint32_t) override {
    record(category + "/" + action + "/" + label);
  }
  void cancelAllRequests() override {}
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// One published update: its version, content and where it lies.
struct Published {
  std::string version;
  std::string fileName;
  std::string content;
  std::string digestHex;
};

class UpdateServer {
 public:
  UpdateServer() : process_(options()) {}

  PortalProcess& process() { return process_; }
  Standin& standin() { return process_.standin(); }
  const UpdateSigner& key() const { return key_; }
  std::filesystem::path updatesFolder() const {
    return LinuxAppEnvironment().getUpdatesFolder().toString();
  }

  // The values go in as they are, without escaping or checks, which lets tests pass names such as
  // "../x". The extra text lands just before the closing tag.
  static std::string document(const std::string& version, const std::string& file,
                              const std::string& digest, const std::string& extra = "") {
    return "<brevanto-app>\n  <version>" + version +
           "</version>\n  <minimum-version>1.0</minimum-version>\n" + "  <file>" + file +
           "</file>\n  <location>releases/linux</location>\n  <sha256>" + digest +
           "</sha256>\n  <release-notes>https://notes.example/" + version + "</release-notes>\n" +
           extra + "</brevanto-app>\n";
  }
  void setDocument(const std::string& text) {
    Json::Value body;
    body["document"] = text;
    standin().control("PUT", "/updates/info", body);
  }
  // Publishes file and signature under releases/linux; the document names them.
  Published publish(const std::string& version, const std::string& content,
                    const std::string& extra = "") {
    Published update{version, "Brevanto_App_" + version + ".tar.gz", content,
                     UpdateSigner::sha256Hex(content)};
    setDocument(document(version, update.fileName, update.digestHex, extra));
    putFile(update.fileName, content);
    putSignature(update.fileName, key_.sign(update.fileName, update.digestHex));
    return update;
  }
  // A negative cutAfter means no cut, while 0 is passed on as a cut.
  void putFile(const std::string& name, const std::string& content, int cutAfter = -1) {
    Json::Value body;
    // The content goes to a file of its own, published/1, published/2 and so on, and the request
    // carries its path. A second call for the same name thus leaves the earlier file untouched.
    body["path"] = files_.write("published/" + std::to_string(++count_), content).string();
    if (cutAfter >= 0) body["cut_after"] = cutAfter;
    standin().control("PUT", "/updates/files/releases/linux/" + name, body);
  }
  void putSignature(const std::string& name, const std::string& signature) {
    Json::Value body;
    // A signature is raw bytes, which a JSON string cannot carry reliably, so it travels as
    // base64.
    body["body_base64"] = SSLhelper::base64().encode(signature);
    standin().control("PUT", "/updates/files/releases/linux/" + name + ".sig", body);
  }

  UpdateFileDownloader::Options downloaderOptions(
      std::shared_ptr<RecordingReporter> reporter) const {
    UpdateFileDownloader::Options options;
    options.publicKeyPem = key_.publicPem();
    options.currentVersion = "1.0.0";
    options.downloadTimeoutSeconds = 3;
    // The lambda holds a share of the reporter, so it lives as long as any copy of these options.
    options.reporterFactory = [reporter] { return reporter; };
    return options;
  }

  // What the Updates folder holds, names only.
  std::vector<std::string> updatesContent() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty listing instead of an
    // exception. The order of a listing is unspecified, hence the sort below.
    for (const auto& entry : std::filesystem::directory_iterator(updatesFolder(), error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Static, because it runs in the initializer of process_, before the other members exist.
  static StandinOptions options() {
    StandinOptions options;
    options.other_names = {kUpdateHost};
    return options;
  }

  PortalProcess process_;
  UpdateSigner key_;
  TempDir files_;
  int count_ = 0;
};

}  // namespace brevanto::test
