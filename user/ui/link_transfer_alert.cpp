#include "user/ui/link_transfer_alert.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/config/path_whitelist_config.h"
#include "foundation/format/byte_formatter.h"
#include "user/browser/link_transfer_question.h"

namespace ui {

namespace {

// Code points that draw nothing of their own yet move, hide or break the
// text around them: controls (Cc), format characters (Cf), the line and
// paragraph separators (Zl, Zp) and the other default-ignorable ones
// (variation selectors, fillers, tags).
// clang-format off
constexpr struct { char32_t first, last; } kShownByCode[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x034F, 0x034F},
    {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
    {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Blanks other than the plain space: they pass for spaces, and a run of
// them, like a long run of spaces, pushes what follows to where a line of
// the question's own would stand.
constexpr char32_t kBlanks[] = {
    0x0009, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x202F, 0x205F, 0x2800, 0x3000,
};

// Characters drawn like the folder separator "/": a name could fake a path
// with them.
constexpr char32_t kSlashLookalikes[] = {
    0x0337, 0x0338, 0x1735, 0x20EB, 0x2044, 0x2215, 0x2571, 0x27CB, 0x29F6, 0x29F8,
    0x2AFD, 0x2E4A, 0x2F03, 0x3033, 0x31D3, 0x4E3F, 0xFF0F, 0x1D23A,
};
// clang-format on

// Characters drawn like the mark that sets a name apart ("•"): a name
// holding one after spaces would read as two names.
constexpr char32_t kMarkLookalikes[] = {
    0x00B7, 0x0387, 0x2022, 0x2023, 0x2024, 0x2027, 0x2043, 0x2219, 0x25AA,
    0x25C9, 0x25CF, 0x25E6, 0x26AB, 0x2981, 0x30FB, 0xFF65,
};

// From this many on, spaces in a row are counted rather than drawn.
constexpr std::size_t kCountedSpaces = 3;

// The scripts whose letters pass for one another's ("а" and "a", "ο" and
// "o"): a name mixing them shows the letters of all but its main one by
// code. Other scripts' letters are left as they are.
enum class Script { none, latin, greek, cyrillic, armenian, cherokee, coptic, fullwidth, math };

Script scriptOf(char32_t c) {
  // clang-format off
  static constexpr struct { char32_t first, last; Script script; } kRanges[] = {
      {0x0041, 0x005A, Script::latin},    {0x0061, 0x007A, Script::latin},
      {0x00C0, 0x00D6, Script::latin},    {0x00D8, 0x00F6, Script::latin},
      {0x00F8, 0x024F, Script::latin},    {0x0250, 0x02AF, Script::latin},
      {0x0370, 0x03FF, Script::greek},    {0x0400, 0x052F, Script::cyrillic},
      {0x0531, 0x058F, Script::armenian}, {0x13A0, 0x13FF, Script::cherokee},
      {0x1C80, 0x1C8F, Script::cyrillic}, {0x1D00, 0x1D7F, Script::latin},
      {0x1E00, 0x1EFF, Script::latin},    {0x1F00, 0x1FFF, Script::greek},
      {0x2C60, 0x2C7F, Script::latin},    {0x2C80, 0x2CFF, Script::coptic},
      {0x2DE0, 0x2DFF, Script::cyrillic}, {0xA640, 0xA69F, Script::cyrillic},
      {0xA720, 0xA7FF, Script::latin},    {0xAB30, 0xAB6F, Script::latin},
      {0xAB70, 0xABBF, Script::cherokee}, {0xFF21, 0xFF3A, Script::fullwidth},
      {0xFF41, 0xFF5A, Script::fullwidth}, {0x1D400, 0x1D7FF, Script::math},
  };
  // clang-format on
  for (const auto& range : kRanges) {
    if (c < range.first) return Script::none;
    if (c <= range.last) return range.script;
  }
  return Script::none;
}

bool hides(char32_t c) {
  for (const auto& range : kShownByCode) {
    if (c < range.first) return false;
    if (c <= range.last) return true;
  }
  return false;
}

bool isBlank(char32_t c) {
  return std::find(std::begin(kBlanks), std::end(kBlanks), c) != std::end(kBlanks);
}

bool looksLikeSlash(char32_t c) {
  return std::find(std::begin(kSlashLookalikes), std::end(kSlashLookalikes), c) !=
         std::end(kSlashLookalikes);
}

bool looksLikeMark(char32_t c) {
  return std::find(std::begin(kMarkLookalikes), std::end(kMarkLookalikes), c) !=
         std::end(kMarkLookalikes);
}

// The code point of the well-formed UTF-8 sequence at `text[i]` and its
// length; length 0 when the bytes there are none (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t decode(const std::string& text, std::size_t i, char32_t& c) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || i + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (k > 1 && (byte(k) < 0x80 || byte(k) > 0xBF)) return 0;
    c = (c << 6) | (byte(k) & 0x3F);
  }
  return length;
}

std::string counted(std::uintmax_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string bytes(std::uintmax_t n) { return ByteFormatter().formatBytes(n, 1); }

// One entry of the file list with what it is (link_question_keys.h, kContents).
struct Entry {
  enum class Kind { unknown, file, folder, missing } kind = Kind::unknown;
  std::uintmax_t files = 0;
  std::uintmax_t size = 0;
  bool more = false;  // the count stopped short
};

Entry entryOf(const std::string& contents) {
  Entry entry;
  unsigned long long files = 0, size = 0;
  char plus = 0;
  if (contents == "missing") {
    entry.kind = Entry::Kind::missing;
  } else if (std::sscanf(contents.c_str(), "file %llu", &size) == 1) {
    entry.kind = Entry::Kind::file;
    entry.files = 1;
    entry.size = size;
  } else if (std::sscanf(contents.c_str(), "folder %llu%c %llu", &files, &plus, &size) == 3 &&
             (plus == '+' || plus == ' ')) {
    entry.kind = Entry::Kind::folder;
    entry.files = files;
    entry.size = size;
    entry.more = plus == '+';
  }
  return entry;
}

std::string describe(const Entry& entry) {
  switch (entry.kind) {
    case Entry::Kind::file: return "  (" + bytes(entry.size) + ")";
    case Entry::Kind::folder:
      return entry.more ? "  (folder: more than " + counted(entry.files, "file", "files") +
                              ", at least " + bytes(entry.size) + ")"
                        : "  (folder: " + counted(entry.files, "file", "files") + ", " +
                              bytes(entry.size) + ")";
    case Entry::Kind::missing: return "  (not found)";
    case Entry::Kind::unknown: break;
  }
  return {};
}

// "1 folder and 2 files", "3 files or folders": what the list holds by kind.
std::string headline(const std::vector<Entry>& entries) {
  std::uintmax_t folders = 0, files = 0, unknown = 0, missing = 0;
  for (const Entry& entry : entries) {
    switch (entry.kind) {
      case Entry::Kind::folder: ++folders; break;
      case Entry::Kind::file: ++files; break;
      case Entry::Kind::missing: ++missing; break;
      case Entry::Kind::unknown: ++unknown; break;
    }
  }
  std::vector<std::string> parts;
  if (folders) parts.push_back(counted(folders, "folder", "folders"));
  if (files) parts.push_back(counted(files, "file", "files"));
  if (unknown) parts.push_back(counted(unknown, "file or folder", "files or folders"));
  if (missing) parts.push_back(counted(missing, "missing file", "missing files"));
  if (parts.empty()) return "nothing";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

// The informative text as it grows, with the lines that carry names from
// outside (AlertSpec::nameLines).
struct Informative {
  std::string text;
  std::vector<std::size_t> names;

  // Text of the question's own; it may hold line breaks.
  void add(const std::string& more) { text += more; }
  // A line of its own holding a name from outside, set apart (markedName),
  // with `tail` of the question's own after it.
  void addName(const std::string& name, const std::string& tail = {}) {
    text += '\n';
    names.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    text += markedName(shownByCode(name)) + tail;
  }
  void addNames(const std::vector<std::string>& list) {
    for (const std::string& name : list) addName(name);
  }
  // The first `cap` of `list`, the rest counted: no list pushes the
  // question's buttons away.
  void addNames(const std::vector<std::string>& list, std::size_t cap) {
    for (std::size_t i = 0; i < list.size() && i < cap; ++i) addName(list[i]);
    if (list.size() > cap) add("\nand " + std::to_string(list.size() - cap) + " more");
  }
  void into(AlertSpec& alert) {
    alert.informativeText = std::move(text);
    alert.nameLines = std::move(names);
  }
};

std::vector<std::string> listOf(const UserCommandMessage& question, const char* key) {
  return UserCommandMessage::decodeStringList(question.getParam(key));
}

// Where the files go to or come from, as the request names it: the servers
// and the account on them.
void addWhere(Informative& text, const UserCommandMessage& question, bool upload) {
  const std::vector<std::string> servers = listOf(question, link_question::kServers);
  const std::string account = question.getParam(link_question::kAccount);
  const char* heading = upload ? "To the server" : "From the server";
  if (servers.empty()) {
    text.add("\n\n" + std::string(heading) + ": not named by the request");
  } else {
    text.add("\n\n" + std::string(heading) + (servers.size() == 1 ? ":" : "s, tried in turn:"));
    text.addNames(servers, kLinkQuestionNamedServers);
  }
  if (account.empty()) {
    text.add("\nAccount on it: not named by the request");
  } else {
    text.add("\nAccount on it:");
    text.addName(account);
  }
}

// What a "yes" allows beyond the request: downloads into `folders` from now
// on; `listed` when the question named them already.
void addAllowance(Informative& text, const std::vector<std::string>& folders, bool listed) {
  if (folders.empty()) return;
  const bool one = folders.size() == 1;
  text.add(std::string("\n\n") +
           (one ? "Not yet a folder downloads may go to" : "Not yet folders downloads may go to"));
  if (listed) {
    text.add(".");
  } else {
    text.add(":");
    text.addNames(folders);
  }
  text.add(
      std::string(listed ? " " : "\n") + "Agreeing allows downloads into " +
      (one ? "it, and into every folder inside it" : "them, and into every folder inside them") +
      " that is not hidden, from now on and without asking again: for every page of the "
      "portal and for automatic downloads.");
  if (std::any_of(folders.begin(), folders.end(), [](const std::string& folder) {
        return PathWhitelistConfig::hasHiddenPart(folder);
      })) {
    text.add(std::string(" ") +
             (one ? "It is a hidden folder, or inside one"
                  : "A hidden folder, or one inside a hidden folder, is among them") +
             ": the desktop may run what lands there, or read it as its settings.");
  }
}

// Folders no allowance is ever given for (link_question::kOnce): a "yes"
// allows this download only, each with why.
void addOnce(Informative& text, const UserCommandMessage& question) {
  const std::vector<std::string> folders = listOf(question, link_question::kOnce);
  if (folders.empty()) return;
  const std::vector<std::string> why = listOf(question, link_question::kOnceWhy);
  const bool one = folders.size() == 1;
  text.add(std::string("\n\n") + (one ? "Never allowed for downloads without asking:"
                                       : "Never allowed for downloads without asking, each:"));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    text.addName(folders[i]);
    if (i >= why.size() || why[i].empty()) continue;
    std::string reason = why[i];
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    text.add("\n" + reason + ".");
  }
  text.add("\nAgreeing allows this download only; the next one is asked again.");
}

// `folders` without those of link_question::kOnce.
std::vector<std::string> allowedFromNowOn(const std::vector<std::string>& folders,
                                          const UserCommandMessage& question) {
  const std::vector<std::string> once = listOf(question, link_question::kOnce);
  std::vector<std::string> kept;
  for (const std::string& folder : folders)
    if (std::find(once.begin(), once.end(), folder) == once.end()) kept.push_back(folder);
  return kept;
}

std::string whoAsks(const UserCommandMessage& question, const char* agreeOnlyIf) {
  return "Asked through the push service " +
         shownByCode(question.getParam(link_question::kLinkHost)) +
         ", which a link opened. Any web site can make such a link: agree only if " + agreeOnlyIf;
}

// A page's site: on a line of its own, which no wrap splits.
void addPage(Informative& text, const UserCommandMessage& question) {
  const std::string origin = question.getParam(link_question::kPageOrigin);
  text.add("Asked by a page of");
  if (origin.empty()) {
    text.add("\na site not known");
  } else {
    text.addName(origin);
  }
}

AlertSpec questionAlert(std::string message, Informative& text, const char* agree) {
  AlertSpec alert;
  alert.message = std::move(message);
  text.into(alert);
  alert.buttons = {agree, "Cancel"};
  alert.defaultButton = kLinkQuestionDefaultButton;
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

// A page that did not set up an automatic delivery asks to end it.
AlertSpec endAlert(const UserCommandMessage& question) {
  Informative text;
  addPage(text, question);
  text.add(
      "\nwhich did not set up this automatic delivery on this computer. Agree only if you are "
      "ending it yourself: it stops, and its access key and the folders picked for it are "
      "forgotten.\n\nAutomatic delivery:");
  text.addName(question.getParam(link_question::kDelivery));
  return questionAlert("A page asks Brevanto to end automatic delivery", text, "End it");
}

// An automatic delivery's set-up: what the portal named of it so far.
AlertSpec deliveryAlert(const UserCommandMessage& question) {
  if (question.getParam(link_question::kStep) == link_question::kEnd) return endAlert(question);
  Informative text;
  text.add(whoAsks(question,
                   "you have just set up this automatic delivery yourself; once set up "
                   "it moves files without asking.") +
           "\n\nAutomatic delivery:");
  text.addName(question.getParam(link_question::kDelivery));
  const std::string step = question.getParam(link_question::kStep);
  if (step == link_question::kStoreToken) text.add("\nKeep its access key on this computer");
  if (step == link_question::kStart)
    text.add("\nKeep its access key on this computer and start it, now and at every log-in");
  const std::vector<std::string> portal = listOf(question, link_question::kServers);
  if (!portal.empty()) {
    text.add("\nPortal:");
    text.addNames(portal, kLinkQuestionNamedServers);
  }
  const std::string account = question.getParam(link_question::kAccount);
  if (!account.empty()) {
    text.add("\nAccount:");
    text.addName(account);
  }
  const std::string direction = question.getParam(link_question::kDirection);
  if (!direction.empty()) {
    text.add("\nDirection:");
    text.addName(direction);
  }
  const std::vector<std::string> folders = listOf(question, link_question::kFolders);
  if (!folders.empty()) {
    text.add(std::string("\n\nFolder") + (direction == "UPLOAD"     ? " whose files it sends:"
                                          : direction == "DOWNLOAD" ? " it writes into:"
                                                                    : ":"));
  }
  text.addNames(folders);
  return questionAlert("A link asks Brevanto to set up automatic delivery", text, "Set up");
}

// The list of a transfer's names, its count beside it, each set apart.
void addFiles(Informative& text, const std::string& heading, const std::vector<std::string>& files,
              const std::vector<Entry>& entries) {
  text.add(heading);
  for (std::size_t i = 0; i < files.size() && i < kLinkQuestionNamedFiles; ++i)
    text.addName(files[i], i < entries.size() ? describe(entries[i]) : std::string());
  if (files.size() > kLinkQuestionNamedFiles) {
    text.add("\nand " + std::to_string(files.size() - kLinkQuestionNamedFiles) + " more");
  }
}

}  // namespace

std::string markedName(const std::string& shown) {
  // Isolated: a name that begins right-to-left keeps its parts, and the
  // line's, in their order.
  return std::string(kNameMark) + "\u2066" + shown + "\u2069";
}

std::string shownByCode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char code[32];
  // A name of blanks alone looks like no name, or like a gap between lines
  // of the question: every blank of it is shown by its code. A word whose
  // letters come from scripts that pass for one another's shows those of
  // all but its main script by code.
  bool blanksOnly = !text.empty();
  for (std::size_t i = 0; i < text.size() && blanksOnly;) {
    char32_t c = 0;
    const std::size_t length = decode(text, i, c);
    blanksOnly = length != 0 && (c == ' ' || isBlank(c));
    i += length;
  }
  // Per word (a run of letters of those scripts), the script of most
  // letters, Latin in a tie, as the one every host name has; none where the
  // word keeps to one script.
  std::vector<Script> mainOf(text.size(), Script::none);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t letters[static_cast<std::size_t>(Script::math) + 1] = {};
    std::size_t end = start;
    for (char32_t c = 0; end < text.size();) {
      const std::size_t length = decode(text, end, c);
      if (length == 0 || scriptOf(c) == Script::none) break;
      ++letters[static_cast<std::size_t>(scriptOf(c))];
      end += length;
    }
    Script main = Script::none;
    std::size_t scripts = 0;
    for (std::size_t k = 1; k < std::size(letters); ++k) {
      if (letters[k] == 0) continue;
      ++scripts;
      if (main == Script::none || letters[k] > letters[static_cast<std::size_t>(main)])
        main = static_cast<Script>(k);
    }
    if (scripts > 1) std::fill(mainOf.begin() + start, mainOf.begin() + end, main);
    if (end == start) {
      char32_t c = 0;
      const std::size_t length = decode(text, start, c);
      end = start + (length != 0 ? length : 1);
    }
    start = end;
  }
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode(text, i, c);
    if (length == 0) {
      std::snprintf(code, sizeof code, "<0x%02X>", static_cast<unsigned char>(text[i]));
      out += code;
      ++i;
      continue;
    }
    if (c == ' ' || isBlank(c)) {
      // The run of this one blank, counted.
      std::size_t run = 1;
      std::size_t next = i + length;
      for (char32_t following = 0;
           next < text.size() && decode(text, next, following) == length && following == c;
           next += length) {
        ++run;
      }
      // Spaces a name begins with would shift it to where the question's
      // own parts stand.
      const bool leading = i == 0;
      if (c == ' ' && !blanksOnly && leading && run == 1) {
        out += "<U+0020>";
      } else if (c == ' ' && !blanksOnly && !leading && run < kCountedSpaces) {
        out.append(run, ' ');
      } else if (c == ' ' && !blanksOnly) {
        out += "<" + std::to_string(run) + " spaces>";
      } else if (run == 1) {
        std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
        out += code;
      } else {
        std::snprintf(code, sizeof code, "<%zu \u00D7 U+%04X>", run, static_cast<unsigned>(c));
        out += code;
      }
      i = next;
      continue;
    }
    const Script script = scriptOf(c);
    if (hides(c) || looksLikeSlash(c) || looksLikeMark(c) ||
        (mainOf[i] != Script::none && script != mainOf[i])) {
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

AlertSpec linkTransferAlert(const UserCommandMessage& question) {
  if (!question.getParam(link_question::kDelivery).empty()) return deliveryAlert(question);
  const bool upload = question.getParam(link_question::kDirection) ==
                      transfer_direction::word(TransferDirection::upload);
  const std::vector<std::string> files = listOf(question, user_command_params::kFileList);
  const std::vector<std::string> contents = listOf(question, link_question::kContents);
  const std::vector<std::string> folders = listOf(question, link_question::kFolders);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < files.size(); ++i)
    entries.push_back(i < contents.size() ? entryOf(contents[i]) : Entry{});
  Informative text;
  text.add(whoAsks(question, "you have just asked for this transfer yourself.") + "\n\n");
  const std::string count = ", " + std::to_string(files.size()) + " in all";
  addFiles(text,
           upload ? "To send" + count + ":"
                  : "Names on the server to receive" + count +
                        " (any of them may be a whole folder: how many files it holds and how "
                        "large they are is known only as they arrive):",
           files, entries);
  std::uintmax_t total = 0, size = 0;
  bool folder = false, known = !entries.empty(), more = false;
  for (const Entry& entry : entries) {
    folder = folder || entry.kind == Entry::Kind::folder;
    known = known && (entry.kind == Entry::Kind::file || entry.kind == Entry::Kind::folder);
    more = more || entry.more;
    total += entry.files;
    size += entry.size;
  }
  if (folder && known) {
    text.add(std::string("\nIn all: ") + (more ? "more than " : "") +
             counted(total, "file", "files") + ", " + (more ? "at least " : "") + bytes(size));
  }
  addWhere(text, question, upload);
  text.add(upload ? "\n\nFrom:" : "\n\nInto:");
  text.addNames(folders);
  addAllowance(text, listOf(question, link_question::kAllows), false);
  addOnce(text, question);
  return questionAlert(std::string("A link asks Brevanto to ") +
                           (upload ? "upload " : "download ") + headline(entries),
                       text, upload ? "Upload" : "Download");
}

AlertSpec pageFileWarningAlert(const UserCommandMessage& warning) {
  const std::vector<std::string> files = listOf(warning, user_command_params::kFileList);
  Informative text;
  addPage(text, warning);
  text.add("\n\nFiles you did not pick for this page, " + std::to_string(files.size()) +
           " in all:");
  addFiles(text, "", files, {});
  addWhere(text, warning, true);
  text.add("\n\nAgreeing sends these files once, to this server and account. " +
           std::string(api_texts::kFileInjectionQuestion));
  // The question's own closing line feed is not a line of the alert's.
  while (!text.text.empty() && text.text.back() == '\n') text.text.pop_back();
  return questionAlert(api_texts::kFileInjection, text, "Upload");
}

AlertSpec pageFolderWarningAlert(const UserCommandMessage& warning) {
  const std::vector<std::string> folders = listOf(warning, user_command_params::kFileList);
  Informative text;
  addPage(text, warning);
  text.add(std::string("\n\n") + api_texts::kFolderInjection);
  text.addNames(folders);
  addWhere(text, warning, false);
  const std::vector<std::string> allowed = allowedFromNowOn(folders, warning);
  addAllowance(text, allowed, allowed.size() == folders.size());
  addOnce(text, warning);
  return questionAlert("A page asks Brevanto to download into a folder not yet allowed", text,
                       "Download");
}

}  // namespace ui
