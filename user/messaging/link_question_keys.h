#pragma once
// The parameters of the question put to the user, on the command bus
// (SHOW_LINK_TRANSFER_QUESTION, answered "yes" or "no" under "dialogresult"),
// for what a push-service session asks for: only a link opens such a
// session, and any web site can make a link. A transfer
// (user/browser/link_transfer_question.h) or an automatic delivery's set-up
// (user/autodelivery/auto_delivery_init_browser.h) both ask it.
//
// One question per link's session at a time (the session under
// user_command_params::kSession, the host under kLinkHost): one that comes
// while another of the same session is open or waiting is answered "no" at
// once, with kRefusal saying why.

namespace link_question {

// clang-format off
inline constexpr char kLinkHost[]  = "linkhost";   // who asks
inline constexpr char kDirection[] = "direction";  // transfer_direction::word, or the portal's word
inline constexpr char kFolders[]   = "folders";    // encodeStringList
// A transfer's: what each entry of the file list is, in the list's order
// (encodeStringList): "file <bytes>", "folder <files> <bytes>" (a "+" after
// the files when the count stopped short), "missing", or "" when not known
// here (a download's: the server tells only as it sends).
inline constexpr char kContents[]  = "contents";
// Set only for an automatic delivery's set-up: its id, and what it asks
// (kStart: keep the key the link gave and start; kStoreToken: keep it).
inline constexpr char kDelivery[]  = "autodeliveryid";
inline constexpr char kStep[]      = "step";
inline constexpr char kStoreToken[] = "savetoken";
inline constexpr char kStart[]      = "start";
// On a "no" that no user gave: why the question was not asked.
inline constexpr char kRefusal[]   = "refusal";
inline constexpr char kAnotherQuestionOpen[] = "Another question of this link is open";
// clang-format on

}  // namespace link_question
