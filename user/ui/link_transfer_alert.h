#pragma once
// The product's own question for a transfer that a link's session asks for
// (user/browser/link_transfer_question.h): who asks, what (each name with
// what it is as far as known here: a download's names may be whole folders,
// which only the server knows), where; the transfer's verb as the first
// button and "Cancel" as the default one, so a key pressed in haste
// refuses. The set-up of an automatic delivery a link's session asks for
// (user/autodelivery/auto_delivery_init_browser.h) is put in the same
// question: its id, direction and folder as far as known, "Set up" first,
// "Cancel" the default; and so is a page's request to end one that a page
// of another site set up: the page's site and the id, "End it" first.
//
// Names are shown as they are, except characters that would hide what they
// are or draw lines of their own: controls, line and paragraph separators,
// format characters (direction marks, embeddings, overrides and isolates,
// zero-width marks, the byte order mark, tag characters), variation
// selectors and other invisible fillers, each shown by its code ("<U+2028>"),
// and bytes that are no UTF-8 ("<0xFF>"). Blanks other than the space are
// shown by code too, a run of one counted ("<160 × U+3000>"), as are three
// or more spaces in a row ("<160 spaces>"): a run of blanks would push what
// follows onto a line that looks like the question's own. Characters drawn
// like "/" are shown by code ("<U+2215>"), so no name fakes a path. Each name
// stands on a line of its own (AlertSpec::nameLines).

#include <string>

#include "foundation/module/user_command_message.h"
#include "user/ui/screen.h"

namespace ui {

// The most files the question lists by name; the rest are counted.
inline constexpr std::size_t kLinkQuestionNamedFiles = 20;
// The button a link's question gets when Enter is pressed: the refusal.
inline constexpr std::size_t kLinkQuestionDefaultButton = 1;

AlertSpec linkTransferAlert(const UserCommandMessage& question);

// `text` (UTF-8 from outside) with what would hide or move it shown by code.
std::string shownByCode(const std::string& text);

}  // namespace ui
