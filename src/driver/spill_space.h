// Spill files in the temporary directory ($TMPDIR, else /tmp). All the spill
// files of a space are parts of one file of the system, which has no name
// from the moment it exists (see TempFile), so that nothing is left behind
// however the process ends, and so that a run holds one descriptor for its
// spills however many joins spill at once and however many files each
// writes. Each spill file is a list of extents of that file, in the order
// they were appended; a spill file that goes gives its extents back to the
// file system (a hole punched), and the file is emptied when no spill file
// is left. A failure is thrown as SpillError with the message
// "OUT: cannot write a temporary file in DIR: REASON", OUT being the output
// the run was to write, or "too many open files" when no descriptor is left
// for the file. The SpillFiles of a space must not outlive it. Not
// thread-safe.

#ifndef NATJOIN_DRIVER_SPILL_SPACE_H_
#define NATJOIN_DRIVER_SPILL_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "driver/descriptor.h"
#include "table/spill.h"

namespace natjoin::internal {

class TemporarySpillSpace final : public SpillSpace {
 public:
  // `output_path` names the output in messages.
  explicit TemporarySpillSpace(const std::string& output_path);
  std::unique_ptr<SpillFile> Create() override;

 private:
  class Part;

  // Throws the failure `error` of the shared file as SpillError.
  [[noreturn]] void Fail(int error) const;
  // Writes `bytes` at the end of the shared file and returns their offset:
  // `after` when that is the end, else the start of the next block.
  uint64_t Append(std::string_view bytes, uint64_t after);
  // Reads up to `n` bytes at `offset` of the shared file into `buffer`.
  size_t Read(uint64_t offset, char* buffer, size_t n) const;
  // Gives the bytes [offset, offset + n) of the shared file back.
  void Release(uint64_t offset, uint64_t n) const;
  // Called when a Part goes: the shared file is emptied with the last.
  void PartGone();

  std::string output_path_;
  std::string dir_path_;
  Descriptor file_;  // made at the first Create()
  uint64_t end_ = 0;
  size_t parts_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_SPILL_SPACE_H_
