#pragma once
// The words of the portal's REST API that the calls of this folder send and
// read: URL pieces, header names and values, members of request documents,
// bodies and answers. Each is written once here and named everywhere else.

namespace portal_rest {
// clang-format off
inline constexpr char kHttps[]             = "https://";
inline constexpr char kAccountLabel[]      = "portals";
inline constexpr char kSessionRefresh[]    = "session/refresh";
inline constexpr char kAppConfig[]         = "app/config";
inline constexpr char kAuthSession[]       = "auth/session";
inline constexpr char kPortalPath[]        = "portal/";

// The header set.
inline constexpr char kAuthorization[]     = "Authorization";
inline constexpr char kUserAgent[]         = "User-Agent";
inline constexpr char kAccept[]            = "Accept";
inline constexpr char kApplicationJson[]   = "application/json";
inline constexpr char kTokenPrefix[]       = "DovraneSvc authToken=";
inline constexpr char kBearerPrefix[]      = "Bearer ";
inline constexpr char kAppName[]           = "Brevanto Desktop App/";

// The request document.
inline constexpr char kHead[]              = "head";
inline constexpr char kBody[]              = "body";

// Answers of the transfer configuration and transfer id calls.
inline constexpr char kResult[]            = "result";
inline constexpr char kSuccess[]           = "SUCCESS";
inline constexpr char kResultCode[]        = "resultCode";
inline constexpr char kNoFolderAccess[]    = "no.folder.access";

// Bodies.
inline constexpr char kPortalId[]          = "portalId";
inline constexpr char kPortalFolder[]      = "portalFolder";
inline constexpr char kMemberFolderPath[]  = "memberFolderPath";
inline constexpr char kSender[]            = "sender";
inline constexpr char kIsSync[]            = "isSync";
inline constexpr char kFiles[]             = "files";
inline constexpr char kName[]              = "name";
inline constexpr char kIsDirectory[]       = "isDirectory";
inline constexpr char kFileName[]          = "fileName";
inline constexpr char kFileSize[]          = "fileSize";
inline constexpr char kMonitorFolder[]     = "monitorFolder";
inline constexpr char kPackageId[]         = "packageId";
inline constexpr char kContentDelivery[]   = "contentDelivery";
inline constexpr char kVelquinard[]        = "VELQUINARD";
inline constexpr char kProtocol[]          = "protocol";
inline constexpr char kDownloadId[]        = "downloadId";
inline constexpr char kStatus[]            = "status";
inline constexpr char kTransferId[]        = "transferId";
inline constexpr char kStarting[]          = "STARTING";
inline constexpr char kFileId[]            = "fileId";
inline constexpr char kCompletedFileIds[]  = "completedFileIds";
inline constexpr char kFileNameCollisions[] = "fileNameCollisionsArray";
inline constexpr char kRate[]              = "rate";
inline constexpr char kTransferEta[]       = "transferEta";
inline constexpr char kZero[]              = "0";
inline constexpr char kCompleted[]         = "COMPLETED";
inline constexpr char kError[]             = "ERROR";
inline constexpr char kCancelled[]         = "CANCELLED";
inline constexpr char kInProgress[]        = "IN PROGRESS";

// URL pieces of a portal's transfers.
inline constexpr char kShareDownload[]     = "/share/download";
inline constexpr char kPackage[]           = "/package";
inline constexpr char kPackageSlash[]      = "/package/";
inline constexpr char kTransfer[]          = "/transfer";
inline constexpr char kTransferSlash[]     = "/transfer/";
inline constexpr char kStat[]              = "/stat";
inline constexpr char kFile[]              = "/file/";
inline constexpr char kSkipQueueCheck[]    = "skipQueueCheck";
inline constexpr char kFalse[]             = "false";

// Manifests posted to their own endpoint.
inline constexpr char kManifestEndpoint[]  = "manifestEndpoint";
inline constexpr char kManifestToken[]     = "manifestToken";

// Engine properties written into requests made from configurations.
inline constexpr char kGenerateManifest[]  = "com.brevanto.interactivetransfer.engine.generate_manifest";
inline constexpr char kDestinationDir[]    = "com.brevanto.interactivetransfer.engine.destination_dir";
inline constexpr char kEngineFiles[]       = "com.brevanto.interactivetransfer.engine.files";
inline constexpr char kTrue[]              = "true";
// clang-format on
}  // namespace portal_rest
