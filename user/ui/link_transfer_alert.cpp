#include "user/ui/link_transfer_alert.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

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
    0x0337, 0x0338, 0x1735, 0x2044, 0x2215, 0x2571, 0x27CB, 0x29F8,
    0x2F03, 0x3033, 0x31D3, 0x4E3F, 0xFF0F, 0x1D23A,
};
// clang-format on

// From this many on, spaces in a row are counted rather than drawn.
constexpr std::size_t kCountedSpaces = 3;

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
  // A line of its own holding a name (already shown by code: no line breaks).
  void addName(const std::string& line) {
    text += '\n';
    names.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    text += line;
  }
  void into(AlertSpec& alert) {
    alert.informativeText = std::move(text);
    alert.nameLines = std::move(names);
  }
};

std::string whoAsks(const UserCommandMessage& question, const char* agreeOnlyIf) {
  return "Asked through the push service " +
         shownByCode(question.getParam(link_question::kLinkHost)) +
         ", which a link opened. Any web site can make such a link: agree only if " + agreeOnlyIf;
}

// A page that did not set up an automatic delivery asks to end it.
AlertSpec endAlert(const UserCommandMessage& question) {
  const std::string origin = question.getParam(link_question::kPageOrigin);
  AlertSpec alert;
  alert.message = "A page asks Brevanto to end automatic delivery";
  // The site on a line of its own: no wrap splits it.
  Informative text;
  text.add("Asked by a page of");
  text.addName(origin.empty() ? std::string("a site not known") : shownByCode(origin));
  text.add(
      "\nwhich did not set up this automatic delivery on this computer. Agree only if you are "
      "ending it yourself: it stops, and its access key and the folders picked for it are "
      "forgotten.\n");
  text.addName("Automatic delivery: " + shownByCode(question.getParam(link_question::kDelivery)));
  text.into(alert);
  alert.buttons = {"End it", "Cancel"};
  alert.defaultButton = kLinkQuestionDefaultButton;
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

// An automatic delivery's set-up: what the portal named of it so far.
AlertSpec deliveryAlert(const UserCommandMessage& question) {
  if (question.getParam(link_question::kStep) == link_question::kEnd) return endAlert(question);
  AlertSpec alert;
  alert.message = "A link asks Brevanto to set up automatic delivery";
  Informative text;
  text.add(whoAsks(question,
                   "you have just set up this automatic delivery yourself; once set up "
                   "it moves files without asking.") +
           "\n");
  text.addName("Automatic delivery: " + shownByCode(question.getParam(link_question::kDelivery)));
  const std::string step = question.getParam(link_question::kStep);
  if (step == link_question::kStoreToken) text.add("\nKeep its access key on this computer");
  if (step == link_question::kStart)
    text.add("\nKeep its access key on this computer and start it, now and at every log-in");
  const std::string direction = question.getParam(link_question::kDirection);
  if (!direction.empty()) text.addName("Direction: " + shownByCode(direction));
  const std::vector<std::string> folders =
      UserCommandMessage::decodeStringList(question.getParam(link_question::kFolders));
  if (!folders.empty()) text.add("\n\nFolder:");
  for (const std::string& folder : folders) text.addName(shownByCode(folder));
  text.into(alert);
  alert.buttons = {"Set up", "Cancel"};
  alert.defaultButton = kLinkQuestionDefaultButton;
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

}  // namespace

std::string shownByCode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char code[32];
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
      if (c == ' ' && run < kCountedSpaces) {
        out.append(run, ' ');
      } else if (c == ' ') {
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
    if (hides(c) || looksLikeSlash(c)) {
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
  const std::vector<std::string> files =
      UserCommandMessage::decodeStringList(question.getParam(user_command_params::kFileList));
  const std::vector<std::string> contents =
      UserCommandMessage::decodeStringList(question.getParam(link_question::kContents));
  const std::vector<std::string> folders =
      UserCommandMessage::decodeStringList(question.getParam(link_question::kFolders));
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < files.size(); ++i)
    entries.push_back(i < contents.size() ? entryOf(contents[i]) : Entry{});
  AlertSpec alert;
  alert.message = std::string("A link asks Brevanto to ") + (upload ? "upload " : "download ") +
                  headline(entries);
  Informative text;
  text.add(whoAsks(question, "you have just asked for this transfer yourself.") + "\n\n" +
           (upload ? "Files to send:"
                   : "Names on the server to receive (any of them may be a whole folder: how "
                     "many files it holds and how large they are is known only as they "
                     "arrive):"));
  for (std::size_t i = 0; i < files.size() && i < kLinkQuestionNamedFiles; ++i)
    text.addName(shownByCode(files[i]) + describe(entries[i]));
  if (files.size() > kLinkQuestionNamedFiles) {
    text.add("\nand " + std::to_string(files.size() - kLinkQuestionNamedFiles) + " more");
  }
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
  text.add(upload ? "\n\nFrom:" : "\n\nInto:");
  for (const std::string& where : folders) text.addName(shownByCode(where));
  const std::vector<std::string> allows =
      UserCommandMessage::decodeStringList(question.getParam(link_question::kAllows));
  if (!allows.empty()) {
    text.add(
        "\n\nNot yet a folder downloads may go to; agreeing allows downloads into it from now "
        "on:");
    for (const std::string& folder : allows) text.addName(shownByCode(folder));
  }
  text.into(alert);
  alert.buttons = {upload ? "Upload" : "Download", "Cancel"};
  alert.defaultButton = kLinkQuestionDefaultButton;
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

}  // namespace ui
