// The page content parsers: the file and folder sets a transfer request names.

#include "user/messaging/message_parser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/log_capture.h"

namespace {

using Set = std::set<std::string>;

// The value goes in as raw JSON text under both names, so a string case brings its own quotes and
// one input tests both getters.
std::string filesContent(const std::string& jsonValue) {
  return R"({"com.brevanto.interactivetransfer.engine.files":)" + jsonValue +
         R"(,"com.brevanto.interactivetransfer.engine.destination_dir":)" + jsonValue + "}";
}

TEST(MessageParser, SplitsPropertyValuesAtLineFeedsOnly) {
  struct Case {
    const char* shows;
    std::string value;  // as JSON
    Set lines;
  };
  // In these raw literals \n is a JSON escape that becomes a line feed only when parsed.
  // "/a\n\n/b" then splits into /a, an empty piece and /b, while the empty piece after a trailing
  // line feed is dropped.
  const Case cases[] = {
      {"a repeated path", R"("/a\n/b\n/a")", {"/a", "/b"}},
      {"a trailing line feed adds nothing", R"("/a\n")", {"/a"}},
      {"two line feeds add the empty path", R"("/a\n\n/b")", {"", "/a", "/b"}},
      {"a leading line feed adds the empty path", R"("\n/a")", {"", "/a"}},
      {"carriage returns stay", R"("/a\r\n/b\r\n/c")", {"/a\r", "/b\r", "/c"}},
      {"blanks stay", R"(" /a \n/b")", {" /a ", "/b"}},
      {"an empty value", R"("")", {}},
      {"an array is no property value", R"(["/a","/b"])", {}},
      {"a number is no property value", R"(5)", {}},
  };
  for (const Case& c : cases) {
    const FileListParser parser(filesContent(c.value));
    EXPECT_EQ(parser.getFiles(), c.lines) << c.shows;
    EXPECT_EQ(parser.getDestinationDirs(), c.lines) << c.shows;
  }
}

TEST(MessageParser, ReadsThePathsOfAFileList) {
  // Only objects with a non-empty string path count: the name entry, the empty path, the 5 and the
  // bare "/q" drop out, and the second /p folds into the first.
  const DeletedFilesParser parser(
      R"({"filelist":[{"path":"/p"},{"name":"x"},{"path":""},{"path":5},"/q",{"path":"/a"},{"path":"/p"}]})");
  EXPECT_EQ(parser.getFileListPaths(), (Set{"/a", "/p"}));
  // A list that is no array, a missing list and a root that is an array each answer an empty set.
  for (const char* content :
       {R"({"filelist":"/p"})", R"({})", R"([{"path":"/p"}])", R"({"filelist":{"path":"/p"}})"}) {
    EXPECT_TRUE(MessageParser(content).getFileListPaths().empty()) << content;
  }
}

TEST(MessageParser, ContentThatIsNotJsonAnswersNothingAndIsLoggedMasked) {
  brevanto::test::LogCapture capture;
  const MessageParser parser(R"(not json "token":"t0ken")");
  EXPECT_TRUE(parser.getContent().isNull());
  EXPECT_TRUE(parser.getFiles().empty());
  EXPECT_TRUE(parser.getDestinationDirs().empty());
  EXPECT_TRUE(parser.getFileListPaths().empty());
  const auto lines = capture.lines("Cannot parse message content :not json ");
  // Fatal on a mismatch, because the next line indexes the first captured line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("t0ken"), std::string::npos) << lines[0];
}

TEST(MessageParser, KeepsTheParsedContent) {
  const MessageParser parser(R"({"a":[1,2]})");
  EXPECT_EQ(parser.getContent()["a"][1].asInt(), 2);
}

}  // namespace
