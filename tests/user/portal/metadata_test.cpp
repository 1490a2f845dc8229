// The metadata of files the user chose, as the page asks for it: byte ranges
// and media reports of files the tests write, the document built from them,
// and the portal's answer turned into the page's reply.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "foundation/format/json_forms.h"
#include "tests/user/portal/portal_fixture.h"
#include "user/portal/metadata_controller.h"
#include "user/portal/xml_extractor.h"

namespace brevanto::test {
namespace {

std::string decoded(const std::string& base64) { return SSLhelper::base64().decode(base64); }

// A mono 16-bit PCM WAV file of `samples` samples at 8 kHz.
void writeWav(const std::filesystem::path& path, std::uint32_t samples) {
  // Writes the low `bytes` bytes of a value, least significant first, whatever the byte order of
  // the host: 8000 in 4 bytes becomes 40 1f 00 00.
  auto le = [](std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::ofstream out(path, std::ios::binary);
  // Two bytes a sample: 800 samples give 1600 bytes of data.
  const std::uint32_t data = samples * 2;
  out << "RIFF";
  // The size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk, 8 of the
  // data chunk's header, then the data. For 800 samples that is 1636.
  le(out, 36 + data, 4);
  out << "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);     // PCM
  le(out, 1, 2);     // channels
  le(out, 8000, 4);  // sample rate
  // Bytes per second, 8000 samples of 2 bytes. The two fields after it are the bytes of one sample
  // and its bits, and must agree with this one.
  le(out, 16000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out << "data";
  le(out, data, 4);
  for (std::uint32_t i = 0; i < samples; ++i) le(out, (i * 37) & 0xffff, 2);
}

class Metadata : public PortalFixture {
 public:
  // A file of `size` patterned bytes in the test's folder.
  std::string file(const std::string& name, std::size_t size) {
    // The stream is a temporary, so the file is flushed and closed before its path is returned. A
    // second call with the same name replaces the content, which the range test relies on for
    // "range.bin".
    const auto path = folder() / name;
    std::ofstream(path, std::ios::binary) << patterned_bytes(size);
    return path.string();
  }

  // The ids are fixed so that a test can tell whether the reply carries them back.
  MessagingService::SessionMessage request(const Json::Value& content) {
    MessagingService::SessionMessage message;
    message.originator = "page";
    message.messageid = "m-1";
    message.context = "filemetadata";
    message.type = "request";
    message.sessionId = "s-1";
    message.content = json_forms::compact(content);
    return message;
  }

  // A null `filelist` is stored as a null member, which is how the tests ask without a file list.
  Json::Value content(const Json::Value& filelist) {
    Json::Value value;
    value["portalurl"] = "demo";
    value["endpoint"] = "files/metadata";
    value["token"] = kSessionToken;
    value["filelist"] = filelist;
    return value;
  }
};

TEST_F(Metadata, ARawRangeIsReadWithinTheFileAndTheRequestsBudget) {
  struct Case {
    const char* shows;
    std::size_t size;      // of the file
    Json::Value data;      // the entry's "data"
    std::uint64_t cap;     // bytes per request
    std::size_t from, to;  // the bytes expected: [from, to)
  };
  auto data = [](const char* text) { return parsedJson(text); };
  const std::size_t mib = 1024 * 1024;
  // The offset of 18446744073709551615 plus the length 4 would wrap round to 3 in 64 bits; the
  // empty result shows that the sum is not taken for a range inside the file. With the small
  // budget, 64 bytes from 50 would reach the file's end at 100, but a cap of 10 stops at 60.
  const Case cases[] = {
      {"more than the file holds", 10, data(R"({"type":"RAW","length":16})"), mib, 0, 10},
      {"an offset past the end", 10, data(R"({"type":"RAW","length":16,"offset":20})"), mib, 0, 0},
      {"an offset at the end", 10, data(R"({"type":"RAW","length":16,"offset":10})"), mib, 0, 0},
      {"a range inside", 10, data(R"({"type":"RAW","length":4,"offset":3})"), mib, 3, 7},
      {"no length", 10, data(R"({"type":"RAW","offset":3})"), mib, 0, 0},
      {"a length of true", 10, data(R"({"type":"RAW","length":true})"), mib, 0, 1},
      {"an empty file", 0, data(R"({"type":"RAW","length":16})"), mib, 0, 0},
      {"a range past the budget is cut to it", 3 * mib, data(R"({"type":"RAW","length":2097152})"),
       mib, 0, mib},
      {"a small budget", 100, data(R"({"type":"RAW","length":64,"offset":50})"), 10, 50, 60},
      {"an offset beyond any size", 10,
       data(R"({"type":"RAW","length":4,"offset":18446744073709551615})"), mib, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string path = file("range.bin", c.size);
    Json::Value list;
    list[0]["path"] = path;
    list[0]["data"] = c.data;
    // The cap is given at construction, hence a controller for each case.
    const Json::Value document = MetadataController(c.cap).extractMetadata(content(list));
    const std::string expected = patterned_bytes(c.size).substr(c.from, c.to - c.from);
    EXPECT_EQ(decoded(document["files"][0]["data"]["value"].asString()), expected);
    // Checks the undecoded text too: an empty range has to be the empty string itself, not text
    // that decodes to nothing.
    EXPECT_EQ(document["files"][0]["data"]["value"].asString().empty(), expected.empty());
  }
}

TEST_F(Metadata, TheEntriesOfARequestShareOneBudget) {
  const std::string path = file("big.bin", 900 * 1024);
  Json::Value list = parsedJson(
      R"([{"data":{"type":"RAW","length":819200}},{"data":{"type":"RAW","length":819200}},
                                {"data":{"type":"RAW","length":10}}])");
  // The list leaves the paths out because the folder is known only at run time.
  for (Json::Value& entry : list) entry["path"] = path;
  MetadataController controller;
  // The same controller serves both rounds, so a budget that was not renewed for the second
  // request would leave its first entry short.
  for (int request = 0; request < 2; ++request) {
    const Json::Value files = controller.extractMetadata(content(list))["files"];
    EXPECT_EQ(decoded(files[0]["data"]["value"].asString()).size(), 819200u);
    // The first entry takes 819200 of the default 1048576 bytes, so 229376 are left for the second
    // although it asks for 819200. The third then gets an empty value, not an error.
    EXPECT_EQ(decoded(files[1]["data"]["value"].asString()).size(), 1048576u - 819200u);
    EXPECT_EQ(files[2]["data"]["value"], "");
  }
}

TEST_F(Metadata, OnlyRegularFilesNamedByTheirWholePathAreRead) {
  const std::string regular = file("plain.bin", 32);
  // Opening a pipe for reading blocks while nobody writes to it, so a controller that opened this
  // one would hang the test.
  const std::string fifo = (folder() / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(regular, folder() / "link.bin");
  struct Case {
    std::string path;
    bool read;
  };
  // The link counts as the regular file it leads to. "plain.bin" exists in the folder, yet a name
  // without its whole path is not looked up, and "/dev/zero" would never come to an end.
  const Case cases[] = {{regular, true},
                        {(folder() / "link.bin").string(), true},
                        {fifo, false},
                        {folder().string(), false},
                        {"/dev/zero", false},
                        {"plain.bin", false},
                        {(folder() / "missing").string(), false}};
  MetadataController controller;
  for (const Case& c : cases) {
    Json::Value entry;
    entry["path"] = c.path;
    entry["data"]["type"] = "RAW";
    entry["data"]["length"] = 8;
    EXPECT_EQ(!controller.extractHeader(entry).empty(), c.read) << c.path;
    // The same entry is now asked for as a media report; the length stays in it.
    entry["data"]["type"] = "XML";
    if (!c.read) {
      // The library never gets the path: its report is that of no file.
      EXPECT_EQ(decoded(controller.extractXml(entry)).find("<track"), std::string::npos) << c.path;
    }
  }
}

TEST_F(Metadata, AWavFileIsDescribedOnOneLineWithoutItsPath) {
  const auto path = folder() / "tone.wav";
  writeWav(path, 800);
  Json::Value entry;
  entry["path"] = path.string();
  entry["data"]["type"] = "XML";
  const std::string value = MetadataController().extractData(entry);
  const std::string xml = decoded(value);
  // Encoding the decoded report again must give the same text, so the value is exactly in the form
  // encode() writes.
  EXPECT_EQ(SSLhelper::base64().encode(xml), value);
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
  EXPECT_NE(xml.find("<Format>Wave</Format>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Format>PCM</Format>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<SamplingRate>8000</SamplingRate>"), std::string::npos) << xml;
  // The report has to be a single line, so both kinds of line end are looked for.
  EXPECT_EQ(xml.find('\n'), std::string::npos);
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  // The folder's name must not show anywhere in the report. The bare "<media>" further down shows
  // that the tag lost its attribute and not just the attribute's value.
  EXPECT_EQ(xml.find(folder().string()), std::string::npos) << xml;
  EXPECT_EQ(xml.find("ref="), std::string::npos) << xml;
  EXPECT_NE(xml.find("<media>"), std::string::npos) << xml;
}

TEST_F(Metadata, WithoutTheLibraryTheReportSaysSoAndRangesStillWork) {
  const std::string path = file("data.bin", 8);
  MetadataController controller;
  // Nothing was written under this name, so loading fails. The message expected below names the
  // library without its folder.
  controller.setMediaInfoLibrary((folder() / "libmediainfo.so.0").string());
  Json::Value list;
  list[0]["path"] = path;
  list[0]["data"]["type"] = "XML";
  list[1]["path"] = path;
  list[1]["data"]["type"] = "RAW";
  list[1]["data"]["length"] = 8;
  // Both entries go through one request: the failed report must not keep the range after it from
  // being read.
  const Json::Value files = controller.extractMetadata(content(list))["files"];
  EXPECT_EQ(decoded(files[0]["data"]["value"].asString()), "Unable to load libmediainfo.so.0");
  EXPECT_EQ(decoded(files[1]["data"]["value"].asString()), patterned_bytes(8));
}

TEST(MediaReport, RefAttributesAreTakenOutOfTagsOnly) {
  // The space before the attribute goes with it. In the second case the ">" stands inside the
  // quoted value and must not end the tag early. "prefref" only ends in the same letters and
  // stays, as do text between tags and a value whose quote is never closed.
  const std::pair<const char*, const char*> cases[] = {
      {R"(<media ref="/home/dana/a.wav">x</media>)", "<media>x</media>"},
      {R"(<media  ref = '/a b>c.wav' kind="f">)", R"(<media kind="f">)"},
      {R"(<t prefref="1" ref="/p"/>)", R"(<t prefref="1"/>)"},
      {R"(<Title>see ref="x"</Title>)", R"(<Title>see ref="x"</Title>)"},
      {R"(<media ref="/unterminated)", R"(<media ref="/unterminated)"},
      {"", ""},
  };
  for (const auto& [report, expected] : cases)
    EXPECT_EQ(XMLExtractor::withoutRefs(report), expected) << report;
}

TEST_F(Metadata, TheDocumentKeepsTheEntriesWithoutTheirPaths) {
  const std::string path = file("doc.bin", 10);
  Json::Value value =
      content(parsedJson(R"([{"name":"n"},{"data":{"type":"raw","length":4},"size":"10"},
                                        {"data":{"type":"RAW","length":4}},{"data":{"type":"JPEG"}}])"));
  // Set after parsing, so that each of the four entries has a path that must be gone from the
  // posted document.
  for (Json::Value& entry : value["filelist"]) entry["path"] = path;
  // The attributes become members of the document itself: "a" is kept, while "files" gives way to
  // the real list.
  value["attributes"] = parsedJson(R"({"a":1,"files":"replaced"})");
  const auto reply = MetadataController().handleRequest(request(value));

  EXPECT_EQ(reply.context, "filemetadataresult");
  EXPECT_EQ(reply.type, "response");
  EXPECT_EQ(reply.messageid, "m-1");
  EXPECT_EQ(reply.sessionId, "s-1");
  // The content is JSON, and its "response" is a string that holds the portal's own JSON, so it is
  // parsed a second time below.
  const Json::Value result = parsedJson(reply.content);
  EXPECT_EQ(result["status"], "success");
  EXPECT_TRUE(result["error"].isNull());
  EXPECT_EQ(parsedJson(result["response"].asString()),
            parsedJson(R"({"result":"SUCCESS","files":4})"));

  const auto sent = standin_.requests("portal.metadata");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/REST/v5.0/files/metadata");
  EXPECT_EQ(sent[0].body.find(path), std::string::npos);
  // An entry without "data" gets no value. The type is matched as spelled: "raw" and "JPEG" get an
  // empty value, and only "RAW" is read. Other members, such as the size given as text, pass
  // unchanged.
  Json::Value expected = parsedJson(
      R"({"a":1,"files":[{"name":"n"},{"data":{"type":"raw","length":4,"value":""},"size":"10"},
                                   {"data":{"type":"RAW","length":4,"value":""}},{"data":{"type":"JPEG","value":""}}]})");
  expected["files"][2]["data"]["value"] = SSLhelper::base64().encode(patterned_bytes(4));
  EXPECT_EQ(sent[0].json(), expected);
}

TEST_F(Metadata, TheReplySaysWhyTheRequestFailed) {
  const std::string path = file("f.bin", 4);
  Json::Value one;
  one[0]["path"] = path;
  // Without an `answer` nothing is scripted. An empty `error` asks only for some message,
  // `response` is a prefix, and `sent` says whether the portal was reached.
  struct Case {
    const char* shows;
    Json::Value content;
    std::optional<StandinAnswer> answer;
    std::string error;
    std::string response;
    bool sent;
  };
  // The bad number is met while the document is built, so the request fails before anything is
  // posted.
  Json::Value negative = content(parsedJson(R"([{"data":{"type":"RAW","length":-1}}])"));
  negative["filelist"][0]["path"] = path;
  Json::Value text = content(parsedJson(R"([{"data":{"type":"RAW","offset":"3"}}])"));
  text["filelist"][0]["path"] = path;
  Json::Value label = content(one);
  label["portalurl"] = "demo.evil.example";
  const Case cases[] = {
      {"the portal says 201", content(one), standin_status(201, "created"),
       "Rest call failed with status code: 201", "created", true},
      {"the portal says 500", content(one), standin_status(500, "down"),
       "Rest call failed with status code: 500", "down", true},
      {"the portal does not answer", content(one), standin_close(),
       "Rest call failed with status code: -1", "Network error", true},
      {"no file list", content(Json::Value()), std::nullopt, "missing file list", "", false},
      {"an empty file list", content(Json::Value(Json::arrayValue)), std::nullopt,
       "missing file list", "", false},
      {"content that is not JSON", Json::Value("not json"), std::nullopt, "missing file list", "",
       false},
      {"a negative length", negative, std::nullopt, "", "", false},
      {"an offset that is text", text, std::nullopt, "", "", false},
      {"a portal that is no host label", label, std::nullopt,
       "the portal label is not a host label ([a-z0-9-]{1,63})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    // Drops the requests of the case before, which would otherwise count as sent by this one.
    standin_.reset();
    if (c.answer) standin_.script("portal.metadata", {}, *c.answer);
    auto message = request(c.content);
    // request() would write the text as a JSON string with quotes; the raw text replaces it so
    // that parsing fails.
    if (c.content.isString()) message.content = c.content.asString();
    const Json::Value result = parsedJson(MetadataController().handleRequest(message).content);
    EXPECT_EQ(result["status"], "fail");
    if (!c.error.empty()) {
      EXPECT_EQ(result["error"]["message"], c.error);
    } else {
      EXPECT_FALSE(result["error"]["message"].asString().empty());
    }
    // Compares the start only. An empty expectation matches any response, so those cases say
    // nothing about it.
    EXPECT_EQ(result["response"].asString().rfind(c.response, 0), 0u)
        << json_forms::compact(result);
    EXPECT_EQ(!standin_.requests("portal.metadata").empty(), c.sent);
  }
}

TEST_F(Metadata, ThePathsOfARequestAreListedOnceEach) {
  Json::Value list = parsedJson(
      R"([{"path":"/a"},{"path":"/b","data":{"type":"RAW"}},{"path":"/a"},"/c",{"name":"x"}])");
  // "/a" is named twice and listed once. The bare "/c" is no object and the last entry has no
  // path, so neither adds anything.
  EXPECT_EQ(MetadataController().getFilePaths(request(content(list))),
            (std::set<std::string>{"/a", "/b"}));
  EXPECT_TRUE(MetadataController().getFilePaths(request(content(Json::Value()))).empty());
  // An unfinished array gives an empty set and no exception.
  auto notJson = request(Json::Value());
  notJson.content = "[";
  EXPECT_TRUE(MetadataController().getFilePaths(notJson).empty());
}

}  // namespace
}  // namespace brevanto::test
