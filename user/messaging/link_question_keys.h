#pragma once
// The parameters of the question put to the user, on the command bus
// (SHOW_LINK_TRANSFER_QUESTION, answered "yes" or "no" under "dialogresult"),
// for what a push-service session asks for: only a link opens such a
// session, and any web site can make a link. A transfer
// (user/browser/link_transfer_question.h) or an automatic delivery's set-up
// (user/autodelivery/auto_delivery_init_browser.h) both ask it.

namespace link_question {

// clang-format off
inline constexpr char kLinkHost[]  = "linkhost";   // who asks
inline constexpr char kDirection[] = "direction";  // transfer_direction::word, or the portal's word
inline constexpr char kFolders[]   = "folders";    // encodeStringList
// Set only for an automatic delivery's set-up: its id, and what it asks
// (kStoreToken or kStart).
inline constexpr char kDelivery[]  = "autodeliveryid";
inline constexpr char kStep[]      = "step";
inline constexpr char kStoreToken[] = "savetoken";
inline constexpr char kStart[]      = "start";
// clang-format on

}  // namespace link_question
