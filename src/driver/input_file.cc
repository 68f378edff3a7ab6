#include "driver/input_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "driver/descriptor.h"
#include "driver/printable.h"
#include "driver/signal_guard.h"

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

// A 64-bit checksum of `bytes`, at about the speed memory is read: four
// independent sums over interleaved words, then the length and the tail.
// It detects changes, not a collision made on purpose.
uint64_t Checksum(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  uint64_t sums[4] = {kPrime1, kPrime2, 0, ~kPrime1};
  for (; end - p >= 32; p += 32) {
    for (size_t i = 0; i < 4; ++i) sums[i] = Mix(sums[i], LoadWord(p + 8 * i));
  }
  uint64_t sum = bytes.size();
  for (const uint64_t lane : sums) sum = Mix(sum, lane);
  for (; end - p >= 8; p += 8) sum = Mix(sum, LoadWord(p));
  uint64_t tail = 0;
  std::memcpy(&tail, p, static_cast<size_t>(end - p));
  return Mix(sum, tail);
}

bool SameContentStamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A file mapped read-only. While it is mapped, a read of a page the file
// has lost gives zeros instead of SIGBUS; the handler that did so before is
// put back when it is unmapped.
class MappedInput final : public InputFile {
 public:
  MappedInput(std::string path, Descriptor fd, const struct stat& st,
              void* data)
      : path_(std::move(path)),
        fd_(std::move(fd)),
        stamp_(st),
        data_(data),
        size_(static_cast<size_t>(st.st_size)) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    mapped_begin = begin;
    mapped_end = begin + size_;
    mapped_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    page_lost = 0;
    bus_guard_.Arm();
    checksum_ = Checksum(bytes());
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

  // The file changed when it lost a page that was read, when its size or
  // modification time is no longer what it was when it was mapped, or when
  // its bytes no longer give the checksum they gave then. The bytes are read
  // first, so that a page lost while they are read counts as a shrink.
  Status CheckUnchanged() const override {
    const bool same_bytes = Checksum(bytes()) == checksum_;
    struct stat now;
    const bool stat_ok = ::fstat(fd_.get(), &now) == 0;
    if (page_lost != 0 || (stat_ok && now.st_size < stamp_.st_size)) {
      return Error("the file shrank while it was read");
    }
    if (!same_bytes || (stat_ok && !SameContentStamp(now, stamp_))) {
      return Error("the file changed while it was read");
    }
    return Status::OK();
  }

 private:
  Status Error(const char* what) const {
    return Status::Error(PrintablePath(path_) + ": cannot read: " + what);
  }

  std::string path_;
  Descriptor fd_;  // to see whether the file changed
  struct stat stamp_;
  void* data_;
  size_t size_;
  uint64_t checksum_ = 0;  // of the bytes as they were mapped
  SignalGuard bus_guard_{
      {SIGBUS}, OnBusError, SA_NODEFER, SignalGuard::Scope::kAll};
};

}  // namespace

std::unique_ptr<InputFile> InputFile::FromBuffer(LargeBuffer buffer,
                                                 size_t size) {
  return std::make_unique<BufferedInput>(std::move(buffer), size);
}

Status InputFile::Map(const std::string& path, int fd,
                      std::unique_ptr<InputFile>* input) {
  input->reset();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    return Status::OK();
  }
  Descriptor own_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (own_fd.get() < 0) return Status::OK();
  void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                      MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return Status::OK();
  }
  *input = std::make_unique<MappedInput>(path, std::move(own_fd), st, data);
  return Status::OK();
}

}  // namespace natjoin::internal
