// The RAW byte budget of the page's metadata requests when the browser API's
// workers serve two at once with one controller: each request has its own
// budget, neither cuts nor widens the other's (also under ThreadSanitizer).

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/base64.h"
#include "tests/support/temp_dir.h"
#include "user/portal/metadata_controller.h"

namespace brevanto::test {
namespace {

TEST(MetadataBudget, RequestsServedAtOnceEachKeepTheirOwnBudget) {
  TempDir dir;
  const std::string path = dir.write("big.bin", patterned_bytes(4096)).string();
  // Two ranges of 600 bytes against a budget of 1000: 600, then the 400 left.
  Json::Value content;
  for (int i = 0; i < 2; ++i) {
    content["filelist"][i]["path"] = path;
    content["filelist"][i]["data"]["type"] = "RAW";
    content["filelist"][i]["data"]["length"] = 600;
  }
  MetadataController controller(1000);
  constexpr int kRequests = 300;
  std::atomic<int> wrong{0};
  auto serve = [&] {
    for (int i = 0; i < kRequests; ++i) {
      const Json::Value files = controller.extractMetadata(content)["files"];
      const std::size_t first =
          SSLhelper::base64().decode(files[0]["data"]["value"].asString()).size();
      const std::size_t second =
          SSLhelper::base64().decode(files[1]["data"]["value"].asString()).size();
      if (first != 600 || second != 400) ++wrong;
    }
  };
  std::thread one(serve);
  std::thread other(serve);
  one.join();
  other.join();
  EXPECT_EQ(wrong.load(), 0) << "a request's budget was cut or widened by the other's";
}

}  // namespace
}  // namespace brevanto::test
