#include "driver/input_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <new>

#include "driver/printable.h"

namespace natjoin {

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

// The mapping a SIGBUS may come from, and whether one came.
std::atomic<uintptr_t> mapped_begin{0};
std::atomic<uintptr_t> mapped_end{0};
volatile sig_atomic_t page_lost = 0;

// A read of a page the file no longer has: put a page of zeros in its place
// and go on. Any other SIGBUS ends the process as it would have.
void OnBusError(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (address >= mapped_begin.load() && address < mapped_end.load()) {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The page of the faulting address.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* start = reinterpret_cast<void*>(address & ~(page - 1));
    if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
               -1, 0) != MAP_FAILED) {
      page_lost = 1;
      return;
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

class MappedInput final : public InputFile {
 public:
  MappedInput(std::string path, void* data, size_t size)
      : path_(std::move(path)), data_(data), size_(size) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    mapped_begin = begin;
    mapped_end = begin + size;
    page_lost = 0;
  }

  ~MappedInput() override {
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
    if (page_lost == 0) return Status::OK();
    return Status::Error(PrintablePath(path_) +
                         ": cannot read: the file shrank while it was read");
  }

 private:
  std::string path_;
  void* data_;
  size_t size_;
};

void CatchLostPages() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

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
  const auto size = static_cast<size_t>(st.st_size);
  void* data =
      ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return Status::OK();
  }
  CatchLostPages();
  *input = std::make_unique<MappedInput>(path, data, size);
  return Status::OK();
}

}  // namespace natjoin
