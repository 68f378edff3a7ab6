// Spill files in the temporary directory ($TMPDIR, else /tmp). All the spill
// files of a space are parts of one file of the system, which has no name
// from the moment it exists (see TempFile), so that nothing is left behind
// however the process ends, and so that a run holds one descriptor for its
// spills however many joins spill at once and however many files each
// writes. Each spill file is a list of extents of that file, in the order
// they were appended; a spill file that goes gives its extents back to the
// file system (a hole punched) and to the space, whose next appends fill
// them, so that the file stays about as long as what its spill files hold;
// it is emptied when no spill file is left. A failure is thrown as SpillError
// with the message "OUT: cannot write a temporary file in DIR: REASON", OUT
// being the output the run was to write, or "too many open files" when no
// descriptor is left for the file. The SpillFiles of a space must not outlive
// it. Not thread-safe.

#ifndef NATJOIN_OS_SPILL_SPACE_H_
#define NATJOIN_OS_SPILL_SPACE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "os/descriptor.h"
#include "spill/spill.h"

namespace natjoin::internal {

class TemporarySpillSpace final : public SpillSpace {
 public:
  // `output_path` names the output in messages.
  explicit TemporarySpillSpace(const std::string& output_path);
  std::unique_ptr<SpillFile> Create() override;

 private:
  class Part;

  // Throw the failure `error` of a write or a read of the shared file as
  // SpillError.
  [[noreturn]] void Fail(int error) const;
  [[noreturn]] void FailRead(int error) const;
  struct Range {
    uint64_t begin;
    uint64_t end;
  };

  // Where the next bytes, `n` of them, of a spill file whose last extent
  // ends at `after` go: from `after` when that is the end of the shared
  // file; else at the start of the first free range, as many as it holds;
  // else at the start of the block after the end.
  Range Place(uint64_t n, uint64_t after);
  // Writes `bytes` at `offset` of the shared file.
  void Write(uint64_t offset, std::string_view bytes);
  // Reads up to `n` bytes at `offset` of the shared file into `buffer`.
  size_t Read(uint64_t offset, char* buffer, size_t n) const;
  // Gives the extent [offset, offset + n) of the shared file back.
  void Release(uint64_t offset, uint64_t n);
  // Called when a Part goes: the shared file is emptied with the last.
  void PartGone();

  std::string output_path_;
  std::string dir_path_;
  Descriptor file_;   // made at the first Create()
  uint64_t end_ = 0;  // of what the spill files hold
  // The ranges below end_ that no spill file holds, whole blocks, by their
  // start, with their ends; none touches another.
  std::map<uint64_t, uint64_t> free_;
  size_t parts_ = 0;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_SPILL_SPACE_H_
