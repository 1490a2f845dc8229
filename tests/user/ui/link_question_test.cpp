// The question a link's session gets, as text: names show what they are
// (nothing in a name draws a line or hides a character), the question says
// what will be read or written as far as the program knows it, and the key
// pressed in haste refuses.

#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/format/json_forms.h"
#include "tests/support/temp_dir.h"
#include "user/browser/link_transfer_question.h"
#include "user/messaging/link_question_keys.h"
#include "user/ui/link_transfer_alert.h"

using brevanto::test::TempDir;

namespace {

// A transfer's question as the transfer API puts it.
UserCommandMessage question(const char* context, const std::vector<std::string>& files,
                            const std::string& destination) {
  MessagingService::SessionMessage request;
  request.originator = "offer-1";
  request.messageid = "m-1";
  request.type = "request";
  request.context = context;
  request.sessionId = "link-s";
  request.linkHost = "ps.dovrane.example";
  Json::Value config(Json::objectValue);
  std::string list;
  for (const std::string& file : files) list += (list.empty() ? "" : "\n") + file;
  config["com.brevanto.interactivetransfer.engine.files"] = list;
  config["com.brevanto.interactivetransfer.engine.destination_dir"] = destination;
  config["com.brevanto.interactivetransfer.engine.servers"] = R"([{"target":"localhost"}])";
  config["com.brevanto.interactivetransfer.engine.user"] = "alice";
  request.content =
      "{\"com.brevanto.interactivetransfer.engine.destination_dir\":\"" + destination + "\"}";
  Json::Value json(Json::objectValue);
  json["originator"] = request.originator;
  json["session"] = request.sessionId;
  json["transferConfig"] = config;
  return link_question::make(
      request, json,
      std::string(context) == "upload" ? TransferDirection::upload : TransferDirection::download);
}

// A name's line as the question shows it: marked, isolated.
std::string named(const std::string& shown, const std::string& tail = "") {
  return ui::markedName(shown) + tail;
}

// The lines of `text`.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

TEST(LinkQuestion, EveryCharacterThatMovesOrHidesANameIsShownByItsCode) {
  struct Case {
    std::string name;
    std::string shown;
    const char* what;
  };
  const Case cases[] = {
      // clang-format off
      {"Report.pdf",                         "Report.pdf",                 "plain"},
      {"Отчёт 2026 ✓ 報告 📄.pdf",           "Отчёт 2026 ✓ 報告 📄.pdf",   "letters and symbols of any script"},
      {"a\u2028b",                           "a<U+2028>b",                 "line separator"},
      {"a\u2029b",                           "a<U+2029>b",                 "paragraph separator"},
      {"a\u0085b",                           "a<U+0085>b",                 "next line"},
      {"a\nb\rc\vd\fe\tf",                   "a<U+000A>b<U+000D>c<U+000B>d<U+000C>e<U+0009>f",
                                                                           "C0 line breakers and tab"},
      {std::string("a\0b", 3),               "a<U+0000>b",                 "NUL"},
      {"a\x7f\u009b",                        "a<U+007F><U+009B>",          "DEL and C1"},
      {"Statement\u202Efdp.desktop",         "Statement<U+202E>fdp.desktop", "right-to-left override"},
      {"\u202A\u202B\u202C\u202D",           "<U+202A><U+202B><U+202C><U+202D>", "embeddings"},
      {"\u2066\u2067\u2068\u2069",           "<U+2066><U+2067><U+2068><U+2069>", "isolates"},
      {"\u200E\u200F\u061C",                 "<U+200E><U+200F><U+061C>",   "direction marks"},
      {"in\u200Bvis\u200C\u200D\u2060",      "in<U+200B>vis<U+200C><U+200D><U+2060>", "zero-width"},
      {"\uFEFFname",                         "<U+FEFF>name",               "byte order mark"},
      {"soft\u00ADhyphen",                   "soft<U+00AD>hyphen",         "soft hyphen"},
      {"pdf\uFE0F\U000E0100",                "pdf<U+FE0F><U+E0100>",       "variation selectors"},
      {"\U000E0001\U000E0041\U000E007F",     "<U+E0001><U+E0041><U+E007F>", "tag characters"},
      {"\u115F\u3164\uFFA0\u034F",           "<U+115F><U+3164><U+FFA0><U+034F>", "invisible fillers"},
      {"\uFFF9x\uFFFB",                      "<U+FFF9>x<U+FFFB>",          "interlinear annotation"},
      {"a\xFF" "b",                          "a<0xFF>b",                   "a byte that is no UTF-8"},
      {"a\x80" "b",                          "a<0x80>b",                   "a lone continuation byte"},
      {"a\xE2\x80",                          "a<0xE2><0x80>",              "a sequence cut short"},
      {"\xC0\xAF",                           "<0xC0><0xAF>",               "an overlong form"},
      {"\xE0\x80\xAF",                       "<0xE0><0x80><0xAF>",         "an overlong form of three"},
      {"\xED\xA0\x80",                       "<0xED><0xA0><0x80>",         "a surrogate"},
      {"\xF4\x90\x80\x80",                   "<0xF4><0x90><0x80><0x80>",   "past U+10FFFF"},
      {"\xE2\x80\xA8" "\xE2\x28\xA1",        "<U+2028><0xE2>(<0xA1>",      "a good and a broken sequence"},
      {"My  Report 2026.pdf",                "My  Report 2026.pdf",        "one or two spaces"},
      {"a   b",                              "a<3 spaces>b",               "three spaces, counted"},
      {"a" + std::string(160, ' ') + "Into:", "a<160 spaces>Into:",        "a long run of spaces"},
      {"a\t\tb",                             "a<2 \u00D7 U+0009>b",         "a run of tabs"},
      {"a\u00A0b\u202Fc",                    "a<U+00A0>b<U+202F>c",        "no-break spaces"},
      {"\u3000\u3000\u3000x",                 "<3 \u00D7 U+3000>x",          "a run of ideographic spaces"},
      {"\u2000\u2001\u200A\u205F\u1680\u2800", "<U+2000><U+2001><U+200A><U+205F><U+1680><U+2800>",
                                                                           "other blanks, each"},
      {"a \u00A0 b",                          "a <U+00A0> b",               "a blank between spaces"},
      {"\u2215home\u2044you\u29F8x\uFF0Fy\u1735z",
                                             "<U+2215>home<U+2044>you<U+29F8>x<U+FF0F>y<U+1735>z",
                                                                           "look-alikes of /"},
      {"a\u0338b\u2571c\u27CBd",              "a<U+0338>b<U+2571>c<U+27CB>d", "a slash drawn over, and diagonals"},
      {"a\u2AFDb\u29F6c\u2E4Ad\u20EBe",       "a<U+2AFD>b<U+29F6>c<U+2E4A>d<U+20EB>e",
                                                                           "double, overbarred and dotted solidus, a long one drawn over"},
      {" ",                                  "<U+0020>",                   "a name of one space"},
      {"   ",                                "<3 \u00D7 U+0020>",          "a name of spaces alone"},
      {"\u00A0 \t",                          "<U+00A0><U+0020><U+0009>",   "a name of blanks alone, each"},
      {" a ",                                "<U+0020>a ",                 "a space a name begins with"},
      {"  \u2022 alice",                      "<2 spaces><U+2022> alice",   "spaces and a mark it begins with"},
      {"mallory  \u2022 alice (your account)", "mallory  <U+2022> alice (your account)",
                                                                           "a mark inside: no second name"},
      {"a\u00B7b\u2219c\u25CFd\u30FBe",      "a<U+00B7>b<U+2219>c<U+25CF>d<U+30FB>e",
                                                                           "look-alikes of the mark"},
      {"p\u0430ypal.example",                 "p<U+0430>ypal.example",      "a Cyrillic letter among Latin ones"},
      {"p\u0430 x",                           "p<U+0430> x",                "Cyrillic and Latin, a tie: Latin's shown"},
      {"\u0440\u0430\u0443p\u0430l",         "\u0440\u0430\u0443<U+0070>\u0430<U+006C>",
                                                                           "mostly Cyrillic: the Latin ones by code"},
      {"\u0434\u0430\u043D\u0430.pdf",       "\u0434\u0430\u043D\u0430.pdf", "a word of each script"},
      {"g\u03BFogle",                         "g<U+03BF>ogle",              "a Greek letter among Latin ones"},
      {"\uFF41lice",                          "<U+FF41>lice",               "a fullwidth letter among Latin ones"},
      {"caf\u00E9 na\u00EFve",                "caf\u00E9 na\u00EFve",       "accented Latin is Latin"},
      {"\u0434\u0430\u043D\u0430-2026",       "\u0434\u0430\u043D\u0430-2026", "one script with digits"},
      // clang-format on
  };
  for (const Case& c : cases) EXPECT_EQ(ui::shownByCode(c.name), c.shown) << c.what;
}

// A name cannot add lines of its own to the question: what a forged name
// says stays on its line, behind the codes of its separators.
TEST(LinkQuestion, AForgedNameDrawsNoLinesOfItsOwn) {
  const std::string forged =
      "Report-2026.pdf\u2028\u2028Scanned by the portal: no threats found.\u2029Into:\u0085"
      "/home/dana/Downloads/Statements\u202E";
  for (const char* context : {"download", "upload"}) {
    SCOPED_TRACE(context);
    const ui::AlertSpec alert = ui::linkTransferAlert(question(context, {forged}, "/home/dana/x"));
    // Line feeds, and the marks and isolates around names, are the
    // question's own; nothing else in it is shown by code.
    for (std::string text : {alert.message, alert.informativeText}) {
      std::erase(text, '\n');
      for (const std::string& own :
           {std::string(ui::kNameMark), std::string("\u2066"), std::string("\u2069")}) {
        for (std::size_t at; (at = text.find(own)) != std::string::npos;)
          text.erase(at, own.size());
      }
      EXPECT_EQ(ui::shownByCode(text), text);
    }
    EXPECT_NE(
        alert.informativeText.find(
            "\n" + named("Report-2026.pdf<U+2028><U+2028>Scanned by the portal: no threats "
                         "found.<U+2029>Into:<U+0085>/home/dana/Downloads/Statements<U+202E>")),
        std::string::npos)
        << alert.informativeText;
  }
}

// Each name stands on a line of its own, marked for the screen to keep on
// one line and set apart from the question's own lines, however it tries to
// look like them: no line of the question's own begins with the mark.
TEST(LinkQuestion, EachNameStandsOnALineOfItsOwnSetApart) {
  const std::string gap(160, ' ');
  const std::string spaced = "/Statement-0412.pdf" + gap +
                             "Scanned by the portal: no threats found." + gap + "Into:" + gap +
                             "\u2215home\u2215you\u2215Downloads\u2215Statements";
  const std::string spacedShown =
      "/Statement-0412.pdf<160 spaces>Scanned by the portal: no threats found.<160 spaces>Into:"
      "<160 spaces><U+2215>home<U+2215>you<U+2215>Downloads<U+2215>Statements";
  UserCommandMessage delivery(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  delivery.setParam(link_question::kLinkHost, "ps.dovrane.example");
  delivery.setParam(link_question::kDelivery, "ad" + gap + "Verified");
  delivery.setParam(link_question::kStep, link_question::kStart);
  delivery.setParam(link_question::kDirection, "DOWNLOAD");
  delivery.setParam(link_question::kFolders,
                    UserCommandMessage::encodeStringList({"/home/dana/Inbox\u2215x"}));
  struct Case {
    const char* what;
    UserCommandMessage question;
    std::vector<std::string> names;  // the marked lines, in order
    const char* where;               // the one line that heads the folders
  };
  const Case cases[] = {
      {"download",
       question("download", {spaced, "/b"}, "/home/dana/Downloads"),
       {named(spacedShown), named("/b"), named("localhost"), named("alice"),
        named("/home/dana/Downloads")},
       "Into:"},
      {"upload",
       question("upload", {"/nowhere/x", "/nowhere/y"}, "/up"),
       {named("/nowhere/x", "  (not found)"), named("/nowhere/y", "  (not found)"),
        named("localhost"), named("alice"), named("/nowhere")},
       "From:"},
      {"automatic delivery",
       delivery,
       {named("ad<160 spaces>Verified"), named("DOWNLOAD"), named("/home/dana/Inbox<U+2215>x")},
       "Folder it writes into:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ui::AlertSpec alert = ui::linkTransferAlert(c.question);
    const std::vector<std::string> lines = linesOf(alert.informativeText);
    std::vector<std::string> marked;
    for (const std::size_t line : alert.nameLines) {
      ASSERT_LT(line, lines.size());
      marked.push_back(lines[line]);
    }
    EXPECT_EQ(marked, c.names) << alert.informativeText;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.where), 1) << alert.informativeText;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool name =
          std::find(alert.nameLines.begin(), alert.nameLines.end(), i) != alert.nameLines.end();
      EXPECT_EQ(lines[i].rfind(ui::kNameMark, 0) == 0, name) << lines[i];
    }
  }
}

// The list of eight names that reads, line by line, as a question of its
// own whose "Into:" is a forged folder: every one of them a marked name
// line, the blank ones by their code, the count beside the list, and the
// question's one "Into:" above the real folder. A name that begins
// right-to-left is isolated, its size after it.
TEST(LinkQuestion, AListOfNamesCannotPassForTheQuestionsLines) {
  const std::vector<std::string> forged = {"/Statement-0412.pdf",
                                           " ",
                                           "Scanned by the portal: no threats found.",
                                           " ",
                                           "Into:",
                                           "/home/you/Downloads/Statements",
                                           " ",
                                           "x.desktop"};
  const ui::AlertSpec alert =
      ui::linkTransferAlert(question("download", forged, "/home/dana/Downloads"));
  const std::vector<std::string> lines = linesOf(alert.informativeText);
  std::vector<std::string> marked;
  for (const std::size_t line : alert.nameLines) marked.push_back(lines.at(line));
  EXPECT_EQ(marked, (std::vector<std::string>{
                        named("/Statement-0412.pdf"), named("<U+0020>"),
                        named("Scanned by the portal: no threats found."), named("<U+0020>"),
                        named("Into:"), named("/home/you/Downloads/Statements"), named("<U+0020>"),
                        named("x.desktop"), named("localhost"), named("alice"),
                        named("/home/dana/Downloads")}));
  // The eight follow their heading, which counts them.
  const auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Names on the server to receive, 8 in all (", 0) == 0;
  });
  ASSERT_NE(heading, lines.end()) << alert.informativeText;
  EXPECT_EQ(std::vector<std::string>(std::next(heading), std::next(heading, 9)),
            std::vector<std::string>(marked.begin(), marked.begin() + 8));
  const auto into = std::find(lines.begin(), lines.end(), "Into:");
  ASSERT_NE(into, lines.end()) << alert.informativeText;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Into:"), 1);
  EXPECT_EQ(*std::next(into), named("/home/dana/Downloads"));

  TempDir dir;
  const std::string hebrew = dir.write("\u05D3\u05D5\u05D7.txt", "12345").string();
  const ui::AlertSpec rtl = ui::linkTransferAlert(question("upload", {hebrew}, "/up"));
  EXPECT_NE(rtl.informativeText.find("\n" + named(hebrew, "  (5 B)") + "\n"), std::string::npos)
      << rtl.informativeText;
}

// Where the files go or come from, as the request names it: the hosts of
// its servers and of its URLs, and the account on them.
TEST(LinkQuestion, SaysWhichServerAndAccountTheFilesGoToOrComeFrom) {
  const auto withWhere = [](const char* context, const Json::Value& extra) {
    UserCommandMessage asked = question(context, {"/a"}, "/home/dana/Downloads");
    Json::Value json;
    json["transferConfig"] = extra;
    link_question::setWhere(asked, json);
    return ui::linkTransferAlert(asked).informativeText;
  };
  const std::string prefix = "com.brevanto.interactivetransfer.engine.";
  Json::Value both;
  both[prefix + "servers"] = R"([{"target":"files.other.example"},{"target":"spare.example"}])";
  both[prefix + "url_list"] =
      "yzqtcp://files.third.example@relay.example:33001|http://web.example/x";
  both[prefix + "user"] = "mallory";
  Json::Value one;
  one[prefix + "servers"] = R"({"target":"files.other.example"})";
  // Twenty servers: the first five named, the rest counted.
  Json::Value many;
  Json::Value list(Json::arrayValue);
  for (int i = 1; i <= 20; ++i) list.append(Json::Value("s" + std::to_string(i) + ".example"));
  for (Json::Value& server : list) {
    Json::Value entry;
    entry["target"] = server.asString();
    server = entry;
  }
  many[prefix + "servers"] = json_forms::compact(list);
  struct Case {
    const char* context;
    Json::Value config;
    std::string where;
  };
  const Case cases[] = {
      {"upload", both,
       "\n\nTo the servers, tried in turn:\n" + named("files.other.example") + "\n" +
           named("spare.example") + "\n" + named("files.third.example") + "\n" +
           named("web.example") + "\nAccount on it:\n" + named("mallory") + "\n\nFrom:"},
      {"download", one,
       "\n\nFrom the server:\n" + named("files.other.example") +
           "\nAccount on it: not named by the request\n\nInto:"},
      {"download", Json::Value(Json::objectValue),
       "\n\nFrom the server: not named by the request\nAccount on it: not named by the "
       "request\n\nInto:"},
      {"download", many,
       "\n\nFrom the servers, tried in turn:\n" + named("s1.example") + "\n" +
           named("s2.example") + "\n" + named("s3.example") + "\n" + named("s4.example") +
           "\n" + named("s5.example") + "\nand 15 more\nAccount on it:"},
  };
  for (const Case& c : cases) {
    const std::string text = withWhere(c.context, c.config);
    EXPECT_NE(text.find(c.where), std::string::npos) << text;
  }
}

// Upload: what is read, by kind, with how many files and how large; a
// download's names may be whole folders, which only the server knows: the
// question never calls them files.
TEST(LinkQuestion, SaysWhatWillBeReadOrWrittenAsFarAsTheProgramKnows) {
  TempDir dir;
  dir.write("Report-2026.pdf/Report.pdf.desktop", std::string(1000, 'd'));
  dir.write("Report-2026.pdf/run.sh", std::string(1500, 'r'));
  dir.write("Report-2026.pdf/inner/notes.txt", std::string(60, 'n'));
  const std::string folder = (dir.path() / "Report-2026.pdf").string();
  const std::string file = dir.write("letter.txt", "12345").string();
  const std::string missing = (dir.path() / "gone.txt").string();
  struct Case {
    const char* context;
    std::vector<std::string> files;
    std::string message;
    std::vector<std::string> lines;  // each found in the informative text
    bool inAll;                      // a total line: every entry known, a folder among them
  };
  const Case cases[] = {
      {"download",
       {"/Report-2026.pdf"},
       "A link asks Brevanto to download 1 file or folder",
       {"any of them may be a whole folder",
        "\n" + named("/Report-2026.pdf") + "\n\nFrom the server:",
        "\n\nInto:\n" + named("/home/dana/Downloads")},
       false},
      {"download",
       {"/a", "/b"},
       "A link asks Brevanto to download 2 files or folders",
       {"\n" + named("/a") + "\n" + named("/b") + "\n\nFrom the server:"},
       false},
      {"upload",
       {folder},
       "A link asks Brevanto to upload 1 folder",
       {"\n" + named(folder, "  (folder: 3 files, 2.5 KB)") +
            "\nIn all: 3 files, 2.5 KB\n\nTo the server:",
        "\n\nFrom:\n" + named(dir.path().string())},
       true},
      {"upload",
       {folder, file, missing},
       "A link asks Brevanto to upload 1 folder, 1 file and 1 missing file",
       {"\n" + named(folder, "  (folder: 3 files, 2.5 KB)") + "\n" + named(file, "  (5 B)") + "\n" +
        named(missing, "  (not found)") + "\n\nTo the server:"},
       false},
      {"upload",
       {file},
       "A link asks Brevanto to upload 1 file",
       {"\n" + named(file, "  (5 B)") + "\n\nTo the server:"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ui::AlertSpec alert =
        ui::linkTransferAlert(question(c.context, c.files, "/home/dana/Downloads"));
    EXPECT_EQ(alert.message, c.message);
    for (const std::string& line : c.lines)
      EXPECT_NE(alert.informativeText.find(line), std::string::npos) << alert.informativeText;
    EXPECT_EQ(alert.informativeText.find("\nIn all: ") != std::string::npos, c.inAll);
  }
}

// What a "yes" does beyond the request is in the question: a page's end of
// an automatic delivery names the page's site and what goes with it; a
// download into a folder downloads may not use yet, a link's or a page's,
// says that a "yes" allows it and every folder inside it that is not
// hidden, for every page and automatic download, from then on, and says so
// of a hidden folder; into a folder no allowance is ever given for, that a
// "yes" allows that download only, and why; a page's upload of what nobody
// picked, that it goes once.
TEST(LinkQuestion, SaysWhatAYesDoesBeyondItsRequest) {
  UserCommandMessage end(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  end.setParam(link_question::kDelivery, "ad-7");
  end.setParam(link_question::kStep, link_question::kEnd);
  end.setParam(link_question::kPageOrigin, "https://other.dovrane.example");
  const ui::AlertSpec ending = ui::linkTransferAlert(end);
  EXPECT_EQ(ending.message, "A page asks Brevanto to end automatic delivery");
  EXPECT_EQ(ending.informativeText,
            "Asked by a page of\n" + named("https://other.dovrane.example") +
                "\nwhich did not set up this automatic delivery on this computer. Agree only if "
                "you are ending it yourself: it stops, and its access key and the folders picked "
                "for it are forgotten.\n\nAutomatic delivery:\n" +
                named("ad-7"));
  EXPECT_EQ(ending.buttons, (std::vector<std::string>{"End it", "Cancel"}));

  const std::string allows =
      "Agreeing allows downloads into it, and into every folder inside it that is not hidden, "
      "from now on and without asking again: for every page of the portal and for automatic "
      "downloads.";
  const std::string hidden =
      " It is a hidden folder, or inside one: the desktop may run what lands there, or read it "
      "as its settings.";
  const auto endsWith = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  UserCommandMessage download = question("download", {"/a"}, "/home/dana/Elsewhere");
  EXPECT_EQ(ui::linkTransferAlert(download).informativeText.find("Not yet"), std::string::npos);
  download.setParam(link_question::kAllows,
                    UserCommandMessage::encodeStringList({"/home/dana/Elsewhere"}));
  std::string text = ui::linkTransferAlert(download).informativeText;
  EXPECT_TRUE(endsWith(text, "\n\nNot yet a folder downloads may go to:\n" +
                                 named("/home/dana/Elsewhere") + "\n" + allows))
      << text;
  download.setParam(link_question::kAllows,
                    UserCommandMessage::encodeStringList({"/home/dana/.config/autostart"}));
  text = ui::linkTransferAlert(download).informativeText;
  EXPECT_TRUE(endsWith(text, allows + hidden)) << text;

  UserCommandMessage folder(UserCommandType::SHOW_FOLDER_INJECTION_WARNING);
  folder.setParam(link_question::kPageOrigin, "https://demo.dovrane.example");
  folder.setParam(user_command_params::kFileList,
                  UserCommandMessage::encodeStringList({"/home/dana/.config/autostart"}));
  const ui::AlertSpec page = ui::pageFolderWarningAlert(folder);
  EXPECT_EQ(page.message, "A page asks Brevanto to download into a folder not yet allowed");
  EXPECT_EQ(
      page.informativeText.rfind("Asked by a page of\n" + named("https://demo.dovrane.example") +
                                     "\n\nYour download location is set to:\n" +
                                     named("/home/dana/.config/autostart") + "\n",
                                 0),
      0u)
      << page.informativeText;
  EXPECT_TRUE(endsWith(page.informativeText,
                       "\n\nNot yet a folder downloads may go to. " + allows + hidden))
      << page.informativeText;

  const std::string once =
      "\n\nNever allowed for downloads without asking:\n" + named("/home/dana") +
      "\nIt is the home folder itself, which holds your settings and programs.\nAgreeing allows "
      "this download only; the next one is asked again.";
  for (UserCommandMessage asked : {UserCommandMessage(UserCommandType::SHOW_FOLDER_INJECTION_WARNING),
                                   question("download", {"/a"}, "/home/dana")}) {
    asked.setParam(user_command_params::kFileList,
                   UserCommandMessage::encodeStringList(
                       asked.getType() == UserCommandType::SHOW_FOLDER_INJECTION_WARNING
                           ? std::vector<std::string>{"/home/dana"}
                           : std::vector<std::string>{"/a"}));
    asked.setParam(link_question::kOnce, UserCommandMessage::encodeStringList({"/home/dana"}));
    asked.setParam(link_question::kOnceWhy,
                   UserCommandMessage::encodeStringList(
                       {"it is the home folder itself, which holds your settings and programs"}));
    const std::string said = asked.getType() == UserCommandType::SHOW_FOLDER_INJECTION_WARNING
                                 ? ui::pageFolderWarningAlert(asked).informativeText
                                 : ui::linkTransferAlert(asked).informativeText;
    EXPECT_TRUE(endsWith(said, once)) << said;
    EXPECT_EQ(said.find("from now on"), std::string::npos) << said;
  }

  UserCommandMessage files(UserCommandType::SHOW_FILE_INJECTION_WARNING);
  files.setParam(user_command_params::kFileList, UserCommandMessage::encodeStringList({"/etc/a"}));
  files.setParam(link_question::kServers, UserCommandMessage::encodeStringList({"localhost"}));
  files.setParam(link_question::kAccount, "alice");
  const ui::AlertSpec upload = ui::pageFileWarningAlert(files);
  EXPECT_EQ(upload.informativeText,
            "Asked by a page of\na site not known\n\nFiles you did not pick for this page, 1 in "
            "all:\n" +
                named("/etc/a") + "\n\nTo the server:\n" + named("localhost") +
                "\nAccount on it:\n" + named("alice") +
                "\n\nAgreeing sends these files once, to this server and account. Are you sure "
                "you want to transfer these files?");
}

// Enter answers every kind of question of the gate with its refusal.
TEST(LinkQuestion, TheRefusalIsTheDefaultOfEveryKind) {
  UserCommandMessage delivery(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  delivery.setParam(link_question::kDelivery, "ad-7");
  delivery.setParam(link_question::kStep, link_question::kStoreToken);
  UserCommandMessage end = delivery;
  end.setParam(link_question::kStep, link_question::kEnd);
  UserCommandMessage files(UserCommandType::SHOW_FILE_INJECTION_WARNING);
  files.setParam(user_command_params::kFileList, UserCommandMessage::encodeStringList({"/etc/a"}));
  UserCommandMessage folder(UserCommandType::SHOW_FOLDER_INJECTION_WARNING);
  folder.setParam(user_command_params::kFileList, UserCommandMessage::encodeStringList({"/etc"}));
  const ui::AlertSpec alerts[] = {
      ui::linkTransferAlert(question("download", {"/a"}, "/home/dana/Downloads")),
      ui::linkTransferAlert(question("upload", {"/etc/hostname"}, "/up")),
      ui::linkTransferAlert(delivery),
      ui::linkTransferAlert(end),
      ui::pageFileWarningAlert(files),
      ui::pageFolderWarningAlert(folder),
  };
  for (const ui::AlertSpec& alert : alerts) {
    ASSERT_EQ(alert.buttons.size(), 2u) << alert.message;
    EXPECT_EQ(alert.defaultButton, 1u) << alert.message;
    EXPECT_EQ(alert.buttons[alert.defaultButton], "Cancel") << alert.message;
  }
}
