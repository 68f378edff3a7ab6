#include "output/replacing_output.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "os/file_errors.h"
#include "output/in_place_output.h"
#include "output/writeback.h"

namespace natjoin::internal {

namespace {

// Writes to a temporary file in the target's directory and renames it over
// the target on Commit(), then flushes the directory so that the rename
// survives a crash. A target that the rename cannot replace, such as a file
// mounted over its name, is overwritten in place instead.
class ReplacingOutputFile final : public OutputFile {
 public:
  // `target` is the file replaced, or none for a new file.
  ReplacingOutputFile(std::string path, Descriptor target, Descriptor dir,
                      std::string name, std::unique_ptr<TempFile> temp)
      : path_(std::move(path)),
        target_(std::move(target)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        temp_(std::move(temp)) {}

  Status Append(std::string_view bytes) override {
    return writeback_.Append(temp_->fd(), bytes, path_);
  }

  Status Commit() override {
    int error = 0;
    if (::fsync(temp_->fd()) != 0) {
      error = errno;
    } else if ((error = temp_->GiveName()) == 0) {
      error = temp_->RenameTo(name_);
    }
    if ((error == EBUSY || error == EXDEV) && target_.get() >= 0) {
      temp_->Unname();
      return OverwriteWithComplete(path_, std::move(target_), temp_->fd());
    }
    if (error == 0 && ::fsync(dir_.get()) != 0) error = errno;
    if (error != 0) return ErrnoError(path_, "cannot write", error);
    temp_.reset();
    return Status::OK();
  }

 private:
  std::string path_;
  Descriptor target_;
  Descriptor dir_;
  std::string name_;
  std::unique_ptr<TempFile> temp_;  // destroyed before dir_ is closed
  Writeback writeback_;
};

}  // namespace

std::unique_ptr<OutputFile> NewReplacingOutput(std::string path,
                                               Descriptor target,
                                               Descriptor dir, std::string name,
                                               std::unique_ptr<TempFile> temp) {
  return std::make_unique<ReplacingOutputFile>(
      std::move(path), std::move(target), std::move(dir), std::move(name),
      std::move(temp));
}

}  // namespace natjoin::internal
