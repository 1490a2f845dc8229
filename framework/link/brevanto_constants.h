#pragma once
// The words the user program and the launcher share with the portal page:
// message keys, types, page contexts, event names, result codes and fixed
// texts. Every user names the constant instead of repeating the text, so
// each is sent exactly as written here. Defined in brevanto_constants.cpp.

#include <string>

namespace brevanto_constants {

// Envelope of the page's messages.
extern const std::string kOriginator;
extern const std::string kMessageId;
extern const std::string kType;
extern const std::string kContext;
extern const std::string kContent;
extern const std::string kSession;
// The originator of the application's own messages.
extern const std::string kOriginatorName;
// Message types.
extern const std::string kResponse;
extern const std::string kRequest;
extern const std::string kEvent;
// Page contexts of the browser transfer API.
extern const std::string kFileSelect;
extern const std::string kUpload;
extern const std::string kDownload;
// Event names of the engine plug-in.
extern const std::string kPluginTransferStarted;
extern const std::string kPluginConnectionStatusChange;
extern const std::string kPluginPreTransfer;
extern const std::string kPluginPreFile;
extern const std::string kPluginTransferProgress;
extern const std::string kPluginPostTransfer;
extern const std::string kPluginWarn;
// The session context.
extern const std::string kSessionActive;
extern const std::string kFolderSelect;
// Event names of the transfer API.
extern const std::string kRetryTransfer;
extern const std::string kConnectionStatusComponentQueued;
extern const std::string kSetBandwidth;
extern const std::string kCancelTransfer;
extern const std::string kOpenFileSelect;
extern const std::string kOpenFolderSelect;
extern const std::string kOpenDragBubble;
extern const std::string kOpenFileSelectBubble;
extern const std::string kFilesDeletedEvent;
extern const std::string kGetFileSize;
extern const std::string kOpenFolder;
extern const std::string kFileMetadata;
extern const std::string kFileMetadataResult;
extern const std::string kTriggerAppUpgrade;
// Folder permission result.
extern const std::string kInvalidPermission;
extern const std::string kInvalidPermissionMessage;
// Page contexts of auto-delivery.
extern const std::string kSaveToken;
extern const std::string kInitAutoDelivery;
extern const std::string kGetAutoDeliveryInfo;
extern const std::string kTerminateAutoDelivery;
extern const std::string kAutoDeliveryFolderSelect;
extern const std::string kAutoDeliveryFolder;
// File list keys.
extern const std::string kFileList;
extern const std::string kFolderList;
extern const std::string kName;
extern const std::string kPath;
extern const std::string kIsDirectory;
extern const std::string kSize;
// Selection result.
extern const std::string kResultCode;
extern const std::string kResultOk;
extern const std::string kResultCancel;
extern const std::string kResultFail;
// Status object.
extern const std::string kStatus;
extern const std::string kError;
extern const std::string kMessage;
extern const std::string kCode;
extern const std::string kStatusCode;
extern const std::string kSuccess;
extern const std::string kFail;
extern const std::string kShuttingDown;
// Transfer event members.
extern const std::string kDestination;
extern const std::string kSandbox;
extern const std::string kRootFolder;
extern const std::string kTransferSize;
extern const std::string kLogFile;
extern const std::string kFileNamePairsAfterCollision;
extern const std::string kEmptyJsonArray;
// Transfer progress members; the engine counters, data plane first.
extern const std::string kBytesSent;
extern const std::string kTotalBytes;
extern const std::string kEta;
extern const std::string kFormatRate;
extern const std::string kRawRate;
extern const std::string kDataplaneLossPer10k;
extern const std::string kDataplanePacketsSent;
extern const std::string kDataplanePacketsResent;
extern const std::string kDataplanePacketsAcked;
extern const std::string kDataplanePacketsRead;
extern const std::string kDataplanePacketsRejectedDup;
extern const std::string kDataplanePacketsRejectedLeft;
extern const std::string kDataplanePacketsRejectedRight;
extern const std::string kDataplaneBytesSent;
extern const std::string kDataplaneBytesResent;
extern const std::string kDataplaneBytesAcked;
extern const std::string kDataplaneBytesRead;
extern const std::string kCtrlplaneLossPer10k;
extern const std::string kCtrlplanePacketsSent;
extern const std::string kCtrlplanePacketsResent;
extern const std::string kCtrlplanePacketsAcked;
extern const std::string kCtrlplanePacketsRead;
extern const std::string kCtrlplanePacketsRejectedDup;
extern const std::string kCtrlplanePacketsRejectedLeft;
extern const std::string kCtrlplanePacketsRejectedRight;
extern const std::string kCtrlplaneBytesSent;
extern const std::string kCtrlplaneBytesResent;
extern const std::string kCtrlplaneBytesAcked;
extern const std::string kCtrlplaneBytesRead;
extern const std::string kFilesTransferred;
extern const std::string kFilesSkipped;
extern const std::string kFilesFailed;
// Further transfer event members.
extern const std::string kProtocol;
extern const std::string kFileName;
extern const std::string kCurrentRetry;
extern const std::string kMaxRetries;
extern const std::string kEtaTime;
extern const std::string kConnectedServer;
extern const std::string kUsedRelay;
// Warning members.
extern const std::string kWarningErrorCode;
extern const std::string kShortMessage;
extern const std::string kPropertyName;
extern const std::string kBandwidth;
// Injection warnings: each code, then its short message.
extern const std::string kInjectedFileEntriesFound;
extern const std::string kInjectedFileEntriesMessage;
extern const std::string kInjectedFolderEntriesFound;
extern const std::string kInjectedFolderEntriesMessage;
extern const std::string kRelativeDestinationFound;
extern const std::string kRelativeDestinationMessage;
extern const std::string kNoDestinationDirectory;
extern const std::string kNoDestinationMessage;
// Presence event values.
extern const std::string kPresenceTimeout;
extern const std::string kPresenceLeave;
// Auto-delivery members.
extern const std::string kToken;
extern const std::string kAutoDeliveryId;
extern const std::string kEmailAddress;
extern const std::string kAutoDeliveryInfo;
extern const std::string kMachineId;
extern const std::string kConfigured;
extern const std::string kUserEmail;
extern const std::string kAutoDeliveryIds;
extern const std::string kDirection;
extern const std::string kTransferRunning;
// Media metadata members.
extern const std::string kMetadataType;
extern const std::string kMetadataRaw;
extern const std::string kMetadataXml;
extern const std::string kMetadataNone;
extern const std::string kEndpoint;
extern const std::string kPortalUrl;
extern const std::string kMetadataToken;
extern const std::string kAttributes;
extern const std::string kId;
extern const std::string kFrom;
extern const std::string kTo;
extern const std::string kFiles;
extern const std::string kMetadataName;
extern const std::string kLength;
extern const std::string kData;
extern const std::string kOffset;
extern const std::string kDataLength;
extern const std::string kValue;
extern const std::string kValueLength;
extern const std::string kMetadataResponse;

}  // namespace brevanto_constants
