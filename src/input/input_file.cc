#include "input/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "os/descriptor.h"
#include "os/file_errors.h"
#include "os/signal_guard.h"
#include "util/printable.h"

namespace natjoin::internal {

namespace {

class BufferedInput final : public InputFile {
 public:
  BufferedInput(LargeBuffer buffer, size_t size)
      : buffer_(std::move(buffer)), size_(size) {}

  std::string_view bytes() const override { return {buffer_.data(), size_}; }
  Status CheckUnchanged() const override { return Status::OK(); }

 private:
  LargeBuffer buffer_;
  size_t size_;
};

// The mapping a SIGBUS may come from, its page size, and whether one came.
std::atomic<uintptr_t> mapped_begin{0};
std::atomic<uintptr_t> mapped_end{0};
std::atomic<uintptr_t> mapped_page{0};
volatile sig_atomic_t page_lost = 0;

// A read of a page the file no longer has: put a page of zeros in its place
// and go on. Any other SIGBUS ends the process as it would have.
void OnBusError(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (address >= mapped_begin.load() && address < mapped_end.load()) {
    const uintptr_t page = mapped_page.load();
    // The page of the faulting address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* start = reinterpret_cast<void*>(address & ~(page - 1));
    if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
               -1, 0) != MAP_FAILED) {
      page_lost = 1;
      return;
    }
  }
  EndBySignal(signal);
}

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4F;

uint64_t LoadWord(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// One step of the checksum: a bijection of `sum` for a given word, and of the
// word for a given sum, so that a single changed word always changes the
// result.
uint64_t Mix(uint64_t sum, uint64_t word) {
  return std::rotl(sum + word * kPrime2, 31) * kPrime1;
}

// A 64-bit checksum of bytes given in pieces, at about the speed memory is
// read: four independent sums over interleaved words, then the length and
// the tail. It detects changes, not a collision made on purpose.
class Checksum {
 public:
  // Adds the next bytes.
  // REQUIRES: the bytes added before number a multiple of kBlock.
  void Add(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    for (; end - p >= kBlock; p += kBlock) {
      for (size_t i = 0; i < 4; ++i)
        sums_[i] = Mix(sums_[i], LoadWord(p + 8 * i));
    }
    size_ += bytes.size();
    tail_ = std::string_view(p, static_cast<size_t>(end - p));
  }

  // The checksum of the bytes added; the last bytes added must still be
  // valid.
  uint64_t Value() const {
    uint64_t sum = size_;
    for (const uint64_t lane : sums_) sum = Mix(sum, lane);
    const char* p = tail_.data();
    const char* const end = p + tail_.size();
    for (; end - p >= 8; p += 8) sum = Mix(sum, LoadWord(p));
    uint64_t tail = 0;
    if (p != end) std::memcpy(&tail, p, static_cast<size_t>(end - p));
    return Mix(sum, tail);
  }

  static constexpr ptrdiff_t kBlock = 32;

 private:
  uint64_t sums_[4] = {kPrime1, kPrime2, 0, ~kPrime1};
  uint64_t size_ = 0;
  std::string_view tail_;
};

uint64_t ChecksumOf(std::string_view bytes) {
  Checksum checksum;
  checksum.Add(bytes);
  return checksum.Value();
}

// The checksum of the file `input` reads in pieces.
uint64_t ChecksumOf(const InputFile& input) {
  constexpr size_t kChunk = size_t{1} << 20;
  static_assert(kChunk % Checksum::kBlock == 0);
  LargeBuffer buffer(kChunk);
  Checksum checksum;
  for (uint64_t offset = 0; offset < input.size();) {
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(kChunk, input.size() - offset));
    input.ReadAt(offset, buffer.data(), n);
    checksum.Add(std::string_view(buffer.data(), n));
    offset += n;
  }
  return checksum.Value();
}

bool SameContentStamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What an opened file was: its size and time, and the checksum of its bytes,
// to tell later whether it changed.
class FileStamp {
 public:
  FileStamp(std::string path, Descriptor fd, const struct stat& st)
      : path_(std::move(path)), fd_(std::move(fd)), stat_(st) {}

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  uint64_t size() const { return static_cast<uint64_t>(stat_.st_size); }
  void set_checksum(uint64_t checksum) { checksum_ = checksum; }

  // The file changed when it lost bytes that were read (`lost`), when its
  // size or modification time is no longer what they were, or when its
  // bytes, whose checksum is now `checksum`, no longer give the one they
  // gave. The caller reads the bytes first, so that bytes lost while they
  // are read count as a shrink.
  Status Check(uint64_t checksum, bool lost) const {
    struct stat now;
    const bool stat_ok = ::fstat(fd_.get(), &now) == 0;
    if (lost || (stat_ok && now.st_size < stat_.st_size)) {
      return Error("the file shrank while it was read");
    }
    if (checksum != checksum_ || (stat_ok && !SameContentStamp(now, stat_))) {
      return Error("the file changed while it was read");
    }
    return Status::OK();
  }

  Status Error(const std::string& what) const {
    return Status::Error(PrintablePath(path_) + ": cannot read: " + what);
  }

 private:
  std::string path_;
  Descriptor fd_;
  struct stat stat_;
  uint64_t checksum_ = 0;
};

// A file mapped read-only. While it is mapped, a read of a page the file
// has lost gives zeros instead of SIGBUS; the handler that did so before is
// put back when it is unmapped.
class MappedInput final : public InputFile {
 public:
  MappedInput(FileStamp stamp, void* data)
      : stamp_(std::move(stamp)),
        data_(data),
        size_(static_cast<size_t>(stamp_.size())) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    mapped_begin = begin;
    mapped_end = begin + size_;
    mapped_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    page_lost = 0;
    bus_guard_.Arm();
    stamp_.set_checksum(ChecksumOf(bytes()));
  }

  ~MappedInput() override {
    bus_guard_.Disarm();
    mapped_begin = 0;
    mapped_end = 0;
    ::munmap(data_, size_);
  }

  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  std::string_view bytes() const override {
    return {static_cast<const char*>(data_), size_};
  }

  Status CheckUnchanged() const override {
    const uint64_t checksum = ChecksumOf(bytes());
    return stamp_.Check(checksum, page_lost != 0);
  }

 private:
  FileStamp stamp_;
  void* data_;
  size_t size_;
  SignalGuard bus_guard_{
      {SIGBUS}, OnBusError, SA_NODEFER, SignalGuard::Scope::kAll};
};

// A file read a piece at a time, for one too large to map.
class PieceInput final : public InputFile {
 public:
  PieceInput(FileStamp stamp, size_t piece_size)
      : stamp_(std::move(stamp)), piece_size_(piece_size) {
    stamp_.set_checksum(ChecksumOf(*this));
  }

  bool in_memory() const override { return false; }
  std::string_view bytes() const override { return {}; }
  uint64_t size() const override { return stamp_.size(); }
  size_t piece_size() const override { return piece_size_; }

  void ReadAt(uint64_t offset, char* buffer, size_t n) const override {
    while (n > 0) {
      int error = 0;
      const size_t got =
          ReadSome(stamp_.fd(), buffer, n, &error, static_cast<off_t>(offset));
      if (error != 0) {
        throw InputReadError(
            ErrnoError(stamp_.path(), "cannot read", error).message());
      }
      if (got == 0) {
        throw InputReadError(
            stamp_.Error("the file shrank while it was read").message());
      }
      buffer += got;
      offset += got;
      n -= got;
    }
  }

  Status CheckUnchanged() const override {
    try {
      return stamp_.Check(ChecksumOf(*this), false);
    } catch (const InputReadError& e) {
      return Status::Error(e.what());
    }
  }

 private:
  FileStamp stamp_;
  size_t piece_size_;
};

// The file open as `fd` when it is a regular file of at least one byte, with
// a descriptor of its own; nothing otherwise.
std::optional<FileStamp> StampRegular(const std::string& path, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return std::nullopt;
  }
  Descriptor own_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (own_fd.get() < 0) return std::nullopt;
  return FileStamp(path, std::move(own_fd), st);
}

}  // namespace

void InputFile::ReadAt(uint64_t offset, char* buffer, size_t n) const {
  std::memcpy(buffer, bytes().data() + offset, n);
}

std::unique_ptr<InputFile> InputFile::FromBuffer(LargeBuffer buffer,
                                                 size_t size) {
  return std::make_unique<BufferedInput>(std::move(buffer), size);
}

std::unique_ptr<InputFile> InputFile::ReadInPieces(const std::string& path,
                                                   int fd, size_t piece_size) {
  std::optional<FileStamp> stamp = StampRegular(path, fd);
  if (!stamp) return nullptr;
  return std::make_unique<PieceInput>(std::move(*stamp), piece_size);
}

Status InputFile::OpenRegular(const std::string& path, int fd,
                              uint64_t mapped_most,
                              std::unique_ptr<InputFile>* input) {
  input->reset();
  std::optional<FileStamp> stamp = StampRegular(path, fd);
  if (!stamp) return Status::OK();
  const uint64_t size = stamp->size();
  if (size <= mapped_most) {
    void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ,
                        MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data != MAP_FAILED) {
      *input = std::make_unique<MappedInput>(std::move(*stamp), data);
      return Status::OK();
    }
    if (errno != ENOMEM) return Status::OK();
  }
  *input = std::make_unique<PieceInput>(std::move(*stamp), kPieceSize);
  return Status::OK();
}

}  // namespace natjoin::internal
