#pragma once
// The product's own question for a transfer that a link's session asks for
// (user/browser/link_transfer_question.h): who asks, what, where, with the
// transfer's verb as the first (default) button and "Cancel". Names are
// shown as they are, except characters that would hide what they are
// (controls, direction overrides, invisible marks), shown by their code.
// The set-up of an automatic delivery a link's session asks for
// (user/autodelivery/auto_delivery_init_browser.h) is put in the same
// question: its id, direction and folder as far as known, "Set up" first.

#include "foundation/module/user_command_message.h"
#include "user/ui/screen.h"

namespace ui {

// The most files the question lists by name; the rest are counted.
inline constexpr std::size_t kLinkQuestionNamedFiles = 20;

AlertSpec linkTransferAlert(const UserCommandMessage& question);

}  // namespace ui
