// InputFile holds the bytes of an input file for the length of a run: read
// into memory, or, for a regular file, mapped read-only so that its bytes are
// never copied.
//
// The bytes of a mapped file change when another program rewrites the file.
// The reader never trusts them past its first check of the text, and
// CheckUnchanged() reports such a change, so the run fails before its output
// replaces anything: a new size or modification time, a lost page, or bytes
// whose checksum differs from the one taken when the file was mapped (a
// write through a shared mapping changes neither size nor time). A change
// that is undone before the check, or that keeps the 64-bit checksum, goes
// unseen. A mapped file that shrinks would end the process on the next read
// of a lost page; instead, that page reads as zero bytes. One InputFile may
// be mapped at a time.

#ifndef NATJOIN_DRIVER_INPUT_FILE_H_
#define NATJOIN_DRIVER_INPUT_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "driver/status.h"
#include "table/large_allocator.h"

namespace natjoin::internal {

class InputFile {
 public:
  virtual ~InputFile() = default;

  // The file's bytes; valid as long as the InputFile lives.
  virtual std::string_view bytes() const = 0;

  // An error when the bytes read may no longer match the file. For a mapped
  // file it reads every byte.
  virtual Status CheckUnchanged() const = 0;

  // An InputFile holding `size` bytes of `buffer`.
  static std::unique_ptr<InputFile> FromBuffer(LargeBuffer buffer, size_t size);

  // Maps the file open as `fd`, named `path` in messages, when it is a
  // regular file that can be mapped; otherwise sets `*input` to null.
  // Throws std::bad_alloc when no address space is left for the mapping.
  static Status Map(const std::string& path, int fd,
                    std::unique_ptr<InputFile>* input);
};

}  // namespace natjoin::internal

#endif  // NATJOIN_DRIVER_INPUT_FILE_H_
