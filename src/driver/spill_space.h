// Spill files in the temporary directory ($TMPDIR, else /tmp), each without
// a name from the moment it exists (see TempFile), so that nothing is left
// behind however the process ends. A failure is thrown as SpillError with
// the message "OUT: cannot write a temporary file in DIR: REASON", OUT
// being the output the run was to write. Not thread-safe.

#ifndef NATJOIN_DRIVER_SPILL_SPACE_H_
#define NATJOIN_DRIVER_SPILL_SPACE_H_

#include <memory>
#include <string>

#include "driver/descriptor.h"
#include "table/spill.h"

namespace natjoin::internal {

class TemporarySpillSpace final : public SpillSpace {
 public:
  // `output_path` names the output in messages.
  explicit TemporarySpillSpace(const std::string& output_path);
  std::unique_ptr<SpillFile> Create() override;

  // Throws the failure `error` of a spill file as SpillError.
  [[noreturn]] void Fail(int error) const;

 private:
  std::string output_path_;
  std::string dir_path_;
  Descriptor dir_;  // opened at the first Create()
};

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_SPILL_SPACE_H_
