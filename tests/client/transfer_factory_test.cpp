// The transfer factory: the compare upload or download a request gets, the
// exclusion entries a compare download holds, and the layers around it.

#include "client/transfer_factory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/custom_compare_download.h"
#include "client/custom_compare_upload.h"
#include "client/transfer_event_publisher.h"
#include "foundation/module/ioc_container.h"
#include "framework/process/app_environment.h"
#include "tests/support/log_capture.h"
#include "tests/support/registered_config.h"
#include "tests/support/request_document.h"
#include "tests/support/temp_dir.h"

namespace {

namespace dvt = Brevanto::Dvt;
using brevanto::test::LogCapture;
using brevanto::test::requestOf;
using brevanto::test::ScopedLoggerLevel;
using brevanto::test::TempDir;
using brevanto::test::TempHome;

class TransferFactoryTest : public ::testing::Test {
 protected:
  // The compare callbacks and the recorder read the configuration.
  void SetUp() override { ASSERT_TRUE(brevanto::test::registerJsonConfig(config, "{}")); }
  // The container is reached through static calls and shared by the whole process, so a
  // configuration left registered here would be met by the next test.
  void TearDown() override { ioc::Container::clear(); }

  TempHome home;
  TempDir config;
  LogCapture log;
  // The lines the tests count are written at DEBUG, so that level has to be on before a factory
  // makes anything.
  ScopedLoggerLevel level{"TransferFactory", logger::DEBUG};
};

// The class of the transfer depends on the method called and not on the request, while the
// controls change just the word in the log line.
TEST_F(TransferFactoryTest, TheLogWordFollowsTheControlsAndTheKindFollowsTheCall) {
  struct Case {
    const char* request;
    bool download;
    const char* word;
  };
  // Text that is not JSON gives the same line as an empty object, so it counts as a request
  // without controls and is no error.
  const Case cases[] = {
      {"{}", false, "Creating filtered upload transfer with id: "},
      {"{}", true, "Creating exclusion download transfer with id: "},
      {"not json", true, "Creating exclusion download transfer with id: "},
      {R"({"controls":"compare"})", false, "Creating compare upload transfer with id: "},
      {R"({"controls":"compare"})", true, "Creating compare download transfer with id: "},
  };
  for (const Case& c : cases) {
    // Without this, lines of earlier cases would stay in the capture and blur the exact count
    // below.
    log.clear();
    TransferFactory factory;
    std::shared_ptr<dvt::Transfer> transfer =
        c.download ? factory.createDownload(TransferConfigProperties(c.request))
                   : factory.createUpload(TransferConfigProperties(c.request));
    if (c.download) {
      EXPECT_NE(std::dynamic_pointer_cast<CustomCompareDownload>(transfer), nullptr) << c.request;
    } else {
      EXPECT_NE(std::dynamic_pointer_cast<CustomCompareUpload>(transfer), nullptr) << c.request;
    }
    // The expected line ends with the id of the returned object, which ties the line to this very
    // transfer.
    EXPECT_EQ(log.count(logger::DEBUG, c.word + transfer->getTransferId()), 1u) << c.request;
  }
}

TEST_F(TransferFactoryTest, ACompareDownloadSkipsWhatItsExclusionListSaysWasDelivered) {
  const std::string folder = AppEnvironment::create()->getExclusionFolder().toString();
  // An output stream creates a file but no directories, so the folder has to exist first.
  std::filesystem::create_directories(folder);
  // The stream is a temporary that dies at the end of this statement, which flushes and closes the
  // file before the factory reads it.
  std::ofstream(folder + "/sub-1.json") << R"([
      {"name": "/dest/kept.txt", "type": "F", "size": "10", "status": "SUCCESS", "modifyTime": "1700000000"},
      {"name": "/dest/gone.txt", "type": "F", "size": "20", "status": "DELETED", "modifyTime": "1700000001"}])";
  const std::string request =
      R"({"controls":"compare","manifest":")" + folder + R"(/sub-1.json"})";
  auto download = std::dynamic_pointer_cast<CustomCompareDownload>(
      TransferFactory().createDownload(TransferConfigProperties(request)));
  // The checks below dereference the pointer, so a wrong type has to end the test here.
  ASSERT_NE(download, nullptr);
  using D = CustomCompareDownload;
  // Size 10 and time 1700000000 both equal the SUCCESS entry, so the proposed kTransfer is turned
  // into kSkip.
  EXPECT_EQ(download->compareFile(dvt::FileManifestEntry("/dest/kept.txt", "F", 10, 1700000000), D::kTransfer),
            D::kSkip);
  // Only the size differs, 11 against 10, and the proposed action comes back unchanged.
  EXPECT_EQ(download->compareFile(dvt::FileManifestEntry("/dest/kept.txt", "F", 11, 1700000000), D::kTransfer),
            D::kTransfer)
      << "changed since";
  // A DELETED entry matches by name alone: size 99 and time 1 differ from the listed 20 and
  // 1700000001, yet the file is skipped.
  EXPECT_EQ(download->compareFile(dvt::FileManifestEntry("/dest/gone.txt", "F", 99, 1), D::kTransfer), D::kSkip);
  EXPECT_EQ(download->compareFile(dvt::FileManifestEntry("/dest/new.txt", "F", 1, 1), D::kTransfer), D::kTransfer);

  // The list is still on disk and the file asked for is the one skipped above, so the other answer
  // comes from the request alone.
  auto plain = std::dynamic_pointer_cast<CustomCompareDownload>(
      TransferFactory().createDownload(TransferConfigProperties("{}")));
  EXPECT_EQ(plain->compareFile(dvt::FileManifestEntry("/dest/kept.txt", "F", 10, 1700000000), D::kTransfer),
            D::kTransfer)
      << "no list without the compare control";
}

TEST_F(TransferFactoryTest, TheDecoratedTransferIsThePublisherOverTheSameTransfer) {
  TransferFactory factory;
  auto inner = factory.createUpload(TransferConfigProperties("{}"));
  // The wrapper must report the inner id, or code that looks a transfer up by id would not find
  // the decorated one.
  auto outer = factory.decorateTransfer(inner, requestOf(R"({"transferType":"API"})"));
  EXPECT_NE(std::dynamic_pointer_cast<TransferEventPublisher>(outer), nullptr);
  EXPECT_EQ(outer->getTransferId(), inner->getTransferId());
}

}  // namespace
