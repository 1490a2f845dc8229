#pragma once
// The texts of the questions that pass the consent gate (consent_gate.h):
// what a link's session asks for (user/browser/link_transfer_question.h), a
// page's file and folder warnings (user/browser/api_transfer_adapter_secure.h)
// and a page's end of what another site set up. Each says who asks, what a
// "yes" allows (which files go to or come from which server and account, for
// a download which folder, and that a folder not yet allowed is allowed from
// then on with every folder inside it that is not hidden, for every page of
// the portal and automatic downloads) and has the refusal, "Cancel", as its
// default button. The set-up of an automatic delivery a link's session asks
// for (user/autodelivery/auto_delivery_init_browser.h) says its id, portal,
// account, direction and folder as far as known, "Set up" first; a page's
// request to end one that a page of another site set up names the page's
// site and the id, "End it" first.
//
// A name from outside never passes for a line of the question: each stands
// on a line of its own (AlertSpec::nameLines), set apart by an indent and a
// mark (markedName) that no line of the question's own has, isolated as
// left-to-right text so a name that begins right-to-left keeps its parts in
// order, and the count of a list stands beside it. Names are shown as they
// are, except characters that would hide what they are or draw lines of
// their own: controls, line and paragraph separators, format characters
// (direction marks, embeddings, overrides and isolates, zero-width marks,
// the byte order mark, tag characters), variation selectors and other
// invisible fillers, each shown by its code ("<U+2028>"), and bytes that are
// no UTF-8 ("<0xFF>"). Blanks other than the space are shown by code too, a
// run of one counted ("<160 × U+3000>"), as are three or more spaces in a
// row ("<160 spaces>"), the spaces a name begins with ("<U+0020>", "<2
// spaces>"), and every blank of a name of blanks alone ("<U+0020>").
// Characters drawn like "/" or like the mark are shown by code ("<U+2215>",
// "<U+2022>"), so no name fakes a path or a second name on its line; so are
// the letters of a name that mixes scripts whose letters pass for one
// another's (Latin, Greek, Cyrillic, ...), all but those of its main
// script ("p<U+0430>ypal"). A question whose names fill more than the
// screen scrolls them, its buttons kept on the screen.

#include <string>

#include "foundation/module/user_command_message.h"
#include "user/ui/screen.h"

namespace ui {

namespace api_texts {
// clang-format off
inline constexpr char kFileInjection[] =
    "Additional files have been added to your Brevanto App transfer\u200b\u200b.";
inline constexpr char kFileInjectionQuestion[] = "Are you sure you want to transfer these files?\n";
inline constexpr char kFolderInjection[]       = "Your download location is set to:";
// A folder picked in a page's folder chooser is one downloads may go to.
inline constexpr char kFolderChooserTitle[] =
    "Downloads into the folder picked here, and into every folder inside it that is not "
    "hidden, are allowed from now on: for every page of the portal and automatic downloads";
// clang-format on
}  // namespace api_texts

// The most files, and servers, the question lists by name; the rest are
// counted.
inline constexpr std::size_t kLinkQuestionNamedFiles = 20;
inline constexpr std::size_t kLinkQuestionNamedServers = 5;
// The button a question gets when Enter is pressed: the refusal.
inline constexpr std::size_t kLinkQuestionDefaultButton = 1;
// What stands before every name from outside, on its line.
inline constexpr char kNameMark[] = "    \u2022 ";

// A link's transfer, a link's set-up, a page's end of a subscription (46).
AlertSpec linkTransferAlert(const UserCommandMessage& question);
// A page's upload of files the user did not pick for it (2).
AlertSpec pageFileWarningAlert(const UserCommandMessage& warning);
// A page's download into a folder downloads may not use yet (3).
AlertSpec pageFolderWarningAlert(const UserCommandMessage& warning);

// `text` (UTF-8 from outside) with what would hide or move it shown by code.
std::string shownByCode(const std::string& text);
// A name already shown by code, as its line shows it: marked and isolated.
std::string markedName(const std::string& shown);

}  // namespace ui
