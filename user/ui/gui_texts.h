#pragma once
// The GUI texts: the parameter keys of the dialog commands on the command
// bus and the user-visible texts of the update and quit dialogs, shared by
// the update service, the update download, the system-command controller and
// the quit flow. Spaces at the ends belong to the texts.

namespace gui_texts {
// clang-format off
// Parameter keys.
inline constexpr char kDialogText[]           = "dialogText";
inline constexpr char kDisplayWarningIcon[]   = "displayWarningIcon";  // "true" / "false"
inline constexpr char kReleaseNotesUrl[]      = "releaseNotesUrl";
inline constexpr char kReleaseNotesTextKey[]  = "releaseNotesTextKey";
inline constexpr char kParentEventId[]        = "parentEventId";
inline constexpr char kCheckForUpdateStatus[] = "checkforupdatestatus";
inline constexpr char kCheckForUpdateCause[]  = "checkforupdatecause";  // why a check failed
inline constexpr char kQuitError[]            = "quitError";

// Status words of a check for update (the update service's).
inline constexpr char kUpdateAvailable[] = "updateavailable";
inline constexpr char kLatest[]          = "latest";
inline constexpr char kFail[]            = "fail";

// Texts.
inline constexpr char kUpdateAvailableText[]  = "An update to the Brevanto App is available.";
inline constexpr char kLearnMore[]            = "Learn more";
inline constexpr char kReleaseNotes[]         = "Release Notes";
inline constexpr char kUpToDate[]             = "The Brevanto App is up to date.";
inline constexpr char kCouldNotConnect[]      = "Could not connect to update server. Please try again.";
inline constexpr char kCouldNotDownload[]     = "Could not download update.";
inline constexpr char kDialogTitle[]          = "Brevanto App";
inline constexpr char kQuitErrorHead[] =
    "Brevanto App websocket connection is in a bad state - cannot communicate via localhost port ";
inline constexpr char kQuitErrorTail[] =
    ". Please see the Brevanto App Troubleshooting docs for more information";
// clang-format on
}  // namespace gui_texts
