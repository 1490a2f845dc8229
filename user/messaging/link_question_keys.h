#pragma once
// The parameters of the question put to the user, on the command bus
// (SHOW_LINK_TRANSFER_QUESTION, answered "yes" or "no" under "dialogresult"),
// for what a push-service session asks for: only a link opens such a
// session, and any web site can make a link. A transfer
// (user/browser/link_transfer_question.h) or an automatic delivery's set-up
// (user/autodelivery/auto_delivery_init_browser.h) both ask it; so does a
// page that ends an automatic delivery another site set up. A page's file
// and folder warnings (SHOW_FILE_INJECTION_WARNING,
// SHOW_FOLDER_INJECTION_WARNING) name their asker with the same keys.
//
// Every one of these questions passes one gate (user/ui/consent_gate.h):
// one at a time, whoever asks (the session under
// user_command_params::kSession, the link's host under kLinkHost or the
// page's site under kPageOrigin): one that comes while another is open or
// waiting is answered "no" at once, with kRefusal saying why; so is a
// request (kRequest, its message id) already put to the user, and one of an
// asker the user refused twice or more in a row a moment ago (a link's
// session, kLinkSession; a page's site).

namespace link_question {

// clang-format off
inline constexpr char kLinkHost[]  = "linkhost";   // who asks: a link's push service
inline constexpr char kPageOrigin[] = "pageorigin"; // or a page's site
// The connection a link's session came on (MessagingService::pageKey): what
// its refusals back off, which no link chooses and no other link shares.
inline constexpr char kLinkSession[] = "linksession";
inline constexpr char kRequest[]   = "messageid";  // the request asked about
inline constexpr char kDirection[] = "direction";  // transfer_direction::word, or the portal's word
inline constexpr char kFolders[]   = "folders";    // encodeStringList
// A download's: those of kFolders downloads may not use yet, which a "yes"
// allows from now on (encodeStringList).
inline constexpr char kAllows[]    = "allows";
// A download's: folders no allowance is ever given for (the root, the home
// folder, a system folder), which a "yes" allows for this download only,
// and why, in the same order (encodeStringList).
inline constexpr char kOnce[]      = "once";
inline constexpr char kOnceWhy[]   = "oncewhy";
// A transfer's: the servers (their host names) and the account on them, as
// the request names them (encodeStringList, text): where an upload's files
// go, where a download's come from. A set-up's: the portal and the account
// its key belongs to.
inline constexpr char kServers[]   = "servers";
inline constexpr char kAccount[]   = "account";
// A transfer's: what each entry of the file list is, in the list's order
// (encodeStringList): "file <bytes>", "folder <files> <bytes>" (a "+" after
// the files when the count stopped short), "missing", or "" when not known
// here (a download's: the server tells only as it sends).
inline constexpr char kContents[]  = "contents";
// Set only for an automatic delivery: its id, and what it asks (kStart:
// keep the key the link gave and start; kStoreToken: keep it; kEnd: end it).
inline constexpr char kDelivery[]  = "autodeliveryid";
inline constexpr char kStep[]      = "step";
inline constexpr char kStoreToken[] = "savetoken";
inline constexpr char kStart[]      = "start";
inline constexpr char kEnd[]        = "end";
// On a "no" that no user gave: why the question was not asked.
inline constexpr char kRefusal[]   = "refusal";
inline constexpr char kAnotherQuestionOpen[] = "Another question of this link is open";
inline constexpr char kPageQuestionOpen[] = "Another question of this page is open";
inline constexpr char kQuestionOpen[] = "Another link or page has a question open";
inline constexpr char kOwnQuestionOpen[] = "The user is answering a question of Brevanto's own";
inline constexpr char kAskedAlready[] = "This request was put to the user already";
inline constexpr char kLinkRefusedLately[] =
    "The user refused the questions of this link: it is not asked again for a while";
inline constexpr char kPageRefusedLately[] =
    "The user refused the questions of this site: it is not asked again for a while";
// clang-format on

}  // namespace link_question
