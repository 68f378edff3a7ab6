#include "output/direct_output.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/file_errors.h"
#include "output/writeback.h"

namespace natjoin::internal {

namespace {

// Writes straight to an output that is not replaced: a terminal, pipe,
// socket or device, or a file through a descriptor the process holds.
class DirectOutputFile final : public OutputFile {
 public:
  DirectOutputFile(std::string path, Descriptor fd, bool regular)
      : path_(std::move(path)), fd_(std::move(fd)), regular_(regular) {}

  Status Append(std::string_view bytes) override {
    return regular_ ? writeback_.Append(fd_.get(), bytes, path_)
                    : WriteAll(fd_.get(), bytes, path_);
  }

  Status Commit() override {
    if (regular_ && ::fsync(fd_.get()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    if (::close(fd_.release()) != 0) {
      return ErrnoError(path_, "cannot write", errno);
    }
    return Status::OK();
  }

 private:
  std::string path_;
  Descriptor fd_;
  bool regular_;
  Writeback writeback_;
};

}  // namespace

std::unique_ptr<OutputFile> NewDirectOutput(std::string path, Descriptor fd,
                                            bool regular) {
  return std::make_unique<DirectOutputFile>(std::move(path), std::move(fd),
                                            regular);
}

}  // namespace natjoin::internal
