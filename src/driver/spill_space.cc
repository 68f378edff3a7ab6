#include "driver/spill_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "driver/file_errors.h"
#include "driver/temp_file.h"

namespace natjoin::internal {

namespace {

class DescriptorSpillFile final : public SpillFile {
 public:
  DescriptorSpillFile(Descriptor fd, const TemporarySpillSpace* space)
      : fd_(std::move(fd)), space_(space) {}

  void Append(std::string_view bytes) override {
    const int error = WriteFully(fd_.get(), bytes);
    if (error != 0) space_->Fail(error);
  }

  size_t Read(uint64_t offset, char* buffer, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_.get(), buffer + done, n - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) space_->Fail(errno);
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  Descriptor fd_;
  const TemporarySpillSpace* space_;
};

}  // namespace

TemporarySpillSpace::TemporarySpillSpace(const std::string& output_path)
    : output_path_(output_path), dir_path_(TemporaryDirectory()) {}

void TemporarySpillSpace::Fail(int error) const {
  throw SpillError(CannotWriteTempIn(output_path_, dir_path_, error).message());
}

std::unique_ptr<SpillFile> TemporarySpillSpace::Create() {
  if (dir_.get() < 0) {
    dir_ = Descriptor(
        ::open(dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_.get() < 0) Fail(errno);
  }
  Descriptor file;
  const int error = NewUnnamedFileIn(dir_.get(), &file);
  if (error != 0) Fail(error);
  return std::make_unique<DescriptorSpillFile>(std::move(file), this);
}

}  // namespace natjoin::internal
