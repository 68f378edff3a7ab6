// InputFile holds the bytes of an input file for the length of a run: read
// into memory, or, for a regular file, mapped read-only so that its bytes are
// never copied. A regular file too large for the address space the process
// may still use is read in pieces instead, each time a reader asks for them.
//
// The bytes of a file change when another program rewrites it. The reader
// never trusts them past its first check of the text, and CheckUnchanged()
// reports such a change, so the run fails before its output replaces
// anything: a new size or modification time, a lost page, or bytes whose
// checksum differs from the one taken when the file was opened (a write
// through a shared mapping changes neither size nor time). A change that is
// undone before the check, or that keeps the 64-bit checksum, goes unseen. A
// mapped file that shrinks would end the process on the next read of a lost
// page; instead, that page reads as zero bytes. One InputFile may be mapped
// at a time. Not thread-safe.

#ifndef NATJOIN_INPUT_INPUT_FILE_H_
#define NATJOIN_INPUT_INPUT_FILE_H_

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/large_allocator.h"
#include "util/range_reader.h"
#include "util/status.h"

namespace natjoin::internal {

// A failure to read a piece of an input file read in pieces, with its
// message: "PATH: cannot read: REASON".
class InputReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputFile {
 public:
  // The bytes a reader of an input read in pieces reads at a time.
  static constexpr size_t kPieceSize = size_t{1} << 20;

  virtual ~InputFile() = default;

  // True when bytes() holds the whole file; false when the file is read in
  // pieces, through ReadAt().
  virtual bool in_memory() const { return true; }

  // The file's bytes; valid as long as the InputFile lives.
  // REQUIRES: in_memory()
  virtual std::string_view bytes() const = 0;

  // The size of the file as it was opened.
  virtual uint64_t size() const { return bytes().size(); }

  // Copies the `n` bytes at `offset` into `buffer`. Throws InputReadError
  // when they cannot be read, the file being shorter included.
  // REQUIRES: offset + n <= size()
  virtual void ReadAt(uint64_t offset, char* buffer, size_t n) const;

  // The bytes its readers read at a time when it is not in memory.
  virtual size_t piece_size() const { return kPieceSize; }

  // An error when the bytes read may no longer match the file. For a mapped
  // file it reads every byte.
  virtual Status CheckUnchanged() const = 0;

  // An InputFile holding `size` bytes of `buffer`.
  static std::unique_ptr<InputFile> FromBuffer(LargeBuffer buffer, size_t size);

  // Opens the file open as `fd`, named `path` in messages, when it is a
  // regular file of at least one byte: mapped when it takes at most
  // `mapped_most` bytes and the system maps it; read in pieces otherwise.
  // Sets `*input` to null for any other file.
  static Status OpenRegular(const std::string& path, int fd,
                            uint64_t mapped_most,
                            std::unique_ptr<InputFile>* input);

  // Opens the regular file open as `fd`, named `path` in messages, to be
  // read in pieces of `piece_size` bytes; null when it cannot be.
  // REQUIRES: piece_size > 0
  static std::unique_ptr<InputFile> ReadInPieces(
      const std::string& path, int fd, size_t piece_size = kPieceSize);
};

// The bytes of an InputFile as the RangeSource of a RangeReader, for a range
// of an input read in pieces. Read() gives every byte asked for or throws
// InputReadError, so that a range of the file never ends early. The input
// must outlive it.
class InputFileSource final : public RangeSource {
 public:
  explicit InputFileSource(const InputFile& input) : input_(input) {}

  size_t Read(uint64_t offset, char* buffer, size_t n) override {
    input_.ReadAt(offset, buffer, n);
    return n;
  }

  [[noreturn]] void ThrowEndedEarly() override {
    throw std::logic_error("an input file gave fewer bytes than asked for");
  }

 private:
  const InputFile& input_;
};

}  // namespace natjoin::internal

#endif  // NATJOIN_INPUT_INPUT_FILE_H_
