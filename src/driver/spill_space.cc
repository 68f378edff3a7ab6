#include "driver/spill_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "driver/printable.h"
#include "driver/temp_file.h"

namespace natjoin::internal {

namespace {

// Throws the message `failure`: REASON.
[[noreturn]] void Fail(const std::string& failure, int error) {
  throw SpillError(failure + ": " + std::strerror(error));
}

class DescriptorSpillFile final : public SpillFile {
 public:
  DescriptorSpillFile(Descriptor fd, const std::string* failure)
      : fd_(std::move(fd)), failure_(failure) {}

  void Append(std::string_view bytes) override {
    const int error = WriteFully(fd_.get(), bytes);
    if (error != 0) Fail(*failure_, error);
  }

  size_t Read(uint64_t offset, char* buffer, size_t n) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_.get(), buffer + done, n - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) Fail(*failure_, errno);
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  Descriptor fd_;
  const std::string* failure_;
};

}  // namespace

TemporarySpillSpace::TemporarySpillSpace(const std::string& output_path)
    : dir_path_(TemporaryDirectory()),
      failure_(PrintablePath(output_path) +
               ": cannot write a temporary file in " +
               PrintablePath(dir_path_)) {}

std::unique_ptr<SpillFile> TemporarySpillSpace::Create() {
  if (dir_.get() < 0) {
    dir_ = Descriptor(
        ::open(dir_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_.get() < 0) Fail(failure_, errno);
  }
  TempFile file;
  const int error = file.Create(dir_.get(), 0600);
  if (error != 0) Fail(failure_, error);
  file.Unname();
  return std::make_unique<DescriptorSpillFile>(file.TakeDescriptor(),
                                               &failure_);
}

}  // namespace natjoin::internal
