/*
 * Collects log files into a ZIP built as a hidden draft in the log folder, then renames the draft
 * over the old archive. compressLogs() drives it all: ArchiveDraft owns the temporary file and
 * deletes it unless it was kept, and ArchiveWriter streams one file after another into the ZIP. An
 * exception on the way unwinds through both and ends as one logged error.
 */
#include "foundation/logfiles/compress_log_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <Poco/DateTime.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>
#include <Poco/Zip/Compress.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

namespace fs = std::filesystem;

constexpr char kArchiveName[] = "DebugLogs.zip";

// Brings different spellings of a folder to one form, by text alone: "/logs/transfer/" and
// "/logs/x/../transfer" both become "/logs/transfer". Links are not resolved.
fs::path comparable(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  return normal.has_filename() || !normal.has_parent_path() ? normal : normal.parent_path();
}

// symlink_status() reports a link as a link, so links drop out here. The name may hold ".log"
// anywhere, which lets "app.log.1" through as well.
bool isLogFile(const fs::directory_entry& entry) {
  return entry.symlink_status().type() == fs::file_type::regular &&
         entry.path().filename().string().find(".log") != std::string::npos;
}

// A fresh private file beside the archive; removed again unless kept.
class ArchiveDraft {
 public:
  // "DebugLogs.zip" gives the pattern ".DebugLogs.zip.XXXXXX", whose X's mkostemp replaces while
  // it creates the file for the owner alone. The draft must lie in the archive's own folder,
  // because rename() cannot cross file systems.
  explicit ArchiveDraft(const fs::path& archive) {
    std::string leaf = archive.filename().string();
    leaf.insert(0, 1, '.');
    leaf.append(".XXXXXX");
    std::string name = (archive.parent_path() / leaf).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      throw fs::filesystem_error("cannot create", name,
                                 std::error_code(errno, std::generic_category()));
    ::close(fd);
    path_ = name;
  }
  ~ArchiveDraft() {
    std::error_code ec;
    if (!kept_) fs::remove(path_, ec);
  }
  ArchiveDraft(const ArchiveDraft&) = delete;
  ArchiveDraft& operator=(const ArchiveDraft&) = delete;

  const fs::path& path() const { return path_; }
  // Replaces the archive (or a link in its place) with the draft.
  void keepAs(const fs::path& archive) {
    fs::rename(path_, archive);
    // Set only after the rename worked: if that throws, the destructor still removes the draft.
    kept_ = true;
  }

 private:
  fs::path path_;
  bool kept_ = false;
};

class ArchiveWriter {
 public:
  ArchiveWriter(std::ostream& out, std::shared_ptr<logger::logger> logger)
      : zip_(out, true), logger_(std::move(logger)) {}

  // Adds the file under its bare name, made unique. A file that went away
  // since it was listed (a log rotated meanwhile) is left out.
  void add(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) return;
    if (fd < 0)
      throw fs::filesystem_error("cannot open", file,
                                 std::error_code(errno, std::generic_category()));
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in);  // closes fd
    struct stat status {};
    // Asked of the open descriptor, not the name, since the name may have come to stand for
    // something else after the listing.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("adding file to archive: ", file.string());
    std::istream in(&buffer);
    zip_.addFile(in, Poco::DateTime(Poco::Timestamp::fromEpochTime(status.st_mtime)),
                 Poco::Path(uniqueName(file.filename())), Poco::Zip::ZipCommon::CM_DEFLATE,
                 Poco::Zip::ZipCommon::CL_MAXIMUM);
  }

  void close() { zip_.close(); }

 private:
  // The insertion both tests and reserves a name. A third "app.log" fails as "app.log" and "app
  // (2).log" and gets "app (3).log"; a second "app.log.1" becomes "app.log (2).1", as only the
  // last suffix is the extension.
  std::string uniqueName(const fs::path& name) {
    std::string candidate = name.string();
    for (int n = 2; !used_.insert(candidate).second; ++n) {
      candidate = name.stem().string() + " (" + std::to_string(n) + ")" + name.extension().string();
    }
    return candidate;
  }

  Poco::Zip::Compress zip_;
  std::shared_ptr<logger::logger> logger_;
  std::set<std::string> used_;
};

}  // namespace

CompressLogService::CompressLogService(fileops::FilePath logFolder,
                                       fileops::FilePath transferLogFolder)
    : logger_(logger::getLogger("CompressLogService")),
      archiveName_(kArchiveName),
      logFolder_(std::move(logFolder)),
      transferLogFolder_(std::move(transferLogFolder)) {}

fileops::FilePath CompressLogService::getArchivePath() const {
  fileops::FilePath archive = logFolder_;
  archive.append(archiveName_);
  return archive;
}

void CompressLogService::compressLogs() {
  try {
    const fs::path folder = logFolder_.getStdPath();
    const fs::path archive = getArchivePath().getStdPath();
    const fs::path transfers = comparable(transferLogFolder_.getStdPath());
    // Declared before the stream and the writer, so it is destroyed after them and the file is
    // closed by the time it is removed.
    ArchiveDraft draft(archive);
    std::ofstream out(draft.path(), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + draft.path().string());
    ArchiveWriter writer(out, logger_);

    if (logger_->isEnabled(logger::INFO)) logger_->info("Compressing log files");
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name == archiveName_ || entry.path() == draft.path()) continue;
      if (comparable(entry.path()) == transfers) continue;
      if (isLogFile(entry)) writer.add(entry.path());
    }

    if (logger_->isEnabled(logger::DEBUG)) logger_->debug("Compressing Transfer logs");
    // A missing folder gives a plain "not found" status here instead of an exception, and a link
    // in the folder's place is not entered.
    if (fs::is_directory(fs::symlink_status(transfers))) {
      for (const auto& entry : fs::recursive_directory_iterator(transfers)) {
        if (isLogFile(entry)) writer.add(entry.path());
      }
    } else if (logger_->isEnabled(logger::DEBUG)) {
      logger_->debug("Nothing to compress, Transfer directory does not exist");
    }

    // The order matters: closing the ZIP writes its central directory, and closing the stream
    // flushes the last bytes, so a full disk may show only now. The old archive is replaced after
    // that check.
    writer.close();
    out.close();
    if (!out) throw std::runtime_error("cannot write " + draft.path().string());
    draft.keepAs(archive);
    if (logger_->isEnabled(logger::INFO)) logger_->info("Successfully compressed log files");
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("Error compressing log files: ", e.what());
  }
}
