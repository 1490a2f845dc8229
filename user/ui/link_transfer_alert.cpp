#include "user/ui/link_transfer_alert.h"

#include <cstdio>
#include <string>
#include <vector>

#include "user/browser/link_transfer_question.h"

namespace ui {

namespace {

// Whether the code point at `text[i]` (UTF-8, `length` bytes) would hide
// what a name is: C0 and C1 controls, DEL, zero-width and direction marks,
// direction embeddings, overrides and isolates, the byte order mark.
bool hides(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

std::string visible(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) length = 1;
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (hides(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// An automatic delivery's set-up: what the portal named of it so far.
AlertSpec deliveryAlert(const UserCommandMessage& question) {
  AlertSpec alert;
  alert.message = "A link asks Brevanto to set up automatic delivery";
  std::string text = "Asked through the push service " +
                     visible(question.getParam(link_question::kLinkHost)) +
                     ", which a link opened. Any web site can make such a link: agree only if "
                     "you have just set up this automatic delivery yourself; once set up it "
                     "moves files without asking.\n\nAutomatic delivery: " +
                     visible(question.getParam(link_question::kDelivery));
  if (question.getParam(link_question::kStep) == link_question::kStoreToken)
    text += "\nKeep its access key on this computer";
  const std::string direction = question.getParam(link_question::kDirection);
  if (!direction.empty()) text += "\nDirection: " + visible(direction);
  const std::vector<std::string> folders =
      UserCommandMessage::decodeStringList(question.getParam(link_question::kFolders));
  if (!folders.empty()) text += "\n\nFolder:";
  for (const std::string& folder : folders) text += "\n" + visible(folder);
  alert.informativeText = text;
  alert.buttons = {"Set up", "Cancel"};
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

}  // namespace

AlertSpec linkTransferAlert(const UserCommandMessage& question) {
  if (!question.getParam(link_question::kDelivery).empty()) return deliveryAlert(question);
  const bool upload = question.getParam(link_question::kDirection) ==
                      transfer_direction::word(TransferDirection::upload);
  const std::vector<std::string> files =
      UserCommandMessage::decodeStringList(question.getParam(user_command_params::kFileList));
  const std::vector<std::string> folders =
      UserCommandMessage::decodeStringList(question.getParam(link_question::kFolders));
  AlertSpec alert;
  alert.message = std::string("A link asks Brevanto to ") + (upload ? "upload " : "download ") +
                  counted(files.size(), "file", "files");
  std::string text = "Asked through the push service " +
                     visible(question.getParam(link_question::kLinkHost)) +
                     ", which a link opened. Any web site can make such a link: agree only if "
                     "you have just asked for this transfer yourself.\n\n" +
                     (upload ? "Files to send:" : "Files to receive:");
  for (std::size_t i = 0; i < files.size() && i < kLinkQuestionNamedFiles; ++i)
    text += "\n" + visible(files[i]);
  if (files.size() > kLinkQuestionNamedFiles) {
    text += "\nand " + counted(files.size() - kLinkQuestionNamedFiles, "more file", "more files");
  }
  text += upload ? "\n\nFrom:" : "\n\nInto:";
  for (const std::string& folder : folders) text += "\n" + visible(folder);
  alert.informativeText = text;
  alert.buttons = {upload ? "Upload" : "Download", "Cancel"};
  alert.icon = AlertSpec::Icon::caution;
  return alert;
}

}  // namespace ui
