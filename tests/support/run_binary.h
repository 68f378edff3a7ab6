// Runs a program, usually the natjoin binary, as a child process of a test:
// standard input from /dev/null, standard output and standard error
// captured, in a given directory, with given environment variables and
// resource limits. RunProgram() waits for the end; Child lets a test act on a
// run while it goes on. A test that defines NATJOIN_BINARY, the path of the
// binary under test, also gets RunNatjoin() and StartNatjoin().

#ifndef NATJOIN_TESTS_SUPPORT_RUN_BINARY_H_
#define NATJOIN_TESTS_SUPPORT_RUN_BINARY_H_

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace natjoin::internal {

// How one run ended.
struct Outcome {
  int status = -1;  // the exit status; -1 when the process did not exit
  int signal = 0;   // the signal that ended the process, if one did
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

constexpr uid_t kNobody = 65534;

// How a program runs, beyond its arguments.
struct RunOptions {
  std::filesystem::path dir;  // the working directory; empty keeps the test's
  std::vector<std::pair<std::string, std::string>> env;  // variables to set
  int stdout_fd = -1;  // the standard output given; -1 captures it
  // Writes that would grow a file beyond this many bytes fail with EFBIG;
  // the child starts with SIGXFSZ ignored, or at its default action (which
  // ends a process that does not change it) when file_size_signal is set.
  rlim_t file_size_limit = RLIM_INFINITY;
  bool file_size_signal = false;
  // Further limits for setrlimit, each as both the soft and the hard limit.
  std::vector<std::pair<int, rlim_t>> limits;
  // A run still going after this long is ended by SIGKILL; zero waits on.
  std::chrono::seconds timeout{0};
  bool as_nobody = false;  // run as user and group 65534 (needs root)
  // Hide /proc from the run (needs root), as in a chroot without it.
  bool without_proc = false;
  // Close every descriptor but 0, 1 and 2 before the program starts, so
  // that it holds none inherited from the test or its runner.
  bool only_standard_descriptors = false;
  // Every write() and pwrite() but those to standard error returns 0, as
  // on a device that takes no byte (a seccomp filter; the run exits 127
  // where the kernel has no seccomp).
  bool writes_take_nothing = false;
};

// Makes write() and pwrite() of this process and its children return 0
// without writing, but on standard error; false where that cannot be done.
inline bool MakeWritesTakeNothing() {
#if defined(__x86_64__) || defined(__aarch64__)
#ifdef __x86_64__
  constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#else
  constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif
  constexpr uint32_t kNr = offsetof(struct seccomp_data, nr);
  constexpr uint32_t kArch = offsetof(struct seccomp_data, arch);
  constexpr uint32_t kFd = offsetof(struct seccomp_data, args);
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFd),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDERR_FILENO, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {
      static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// One started run of a program.
class Child {
 public:
  // Starts `argv`, whose first element is the program, looked up in PATH
  // when it holds no slash.
  Child(const std::vector<std::string>& argv, const RunOptions& options)
      : timeout_(options.timeout) {
    out_path_ = NewCaptureFile(&out_fd_);
    err_path_ = NewCaptureFile(&err_fd_);
    if (out_fd_ < 0 || err_fd_ < 0) {
      ADD_FAILURE() << "cannot create the capture files";
      return;
    }
    std::vector<std::string> strings = argv;
    std::vector<char*> args;
    for (std::string& s : strings) args.push_back(s.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) Exec(args, options);
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0) Wait();
    for (const int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
    for (const std::string& path : {out_path_, err_path_}) {
      if (!path.empty()) ::unlink(path.c_str());
    }
  }

  pid_t pid() const { return pid_; }

  // Waits for the end of the run, ending it by SIGKILL at the timeout.
  Outcome Wait() {
    Outcome outcome;
    if (pid_ <= 0) return outcome;
    int wait_status = 0;
    if (timeout_.count() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + timeout_;
      while (::waitpid(pid_, &wait_status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      ::waitpid(pid_, &wait_status, 0);
    }
    pid_ = -1;
    if (WIFEXITED(wait_status)) outcome.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) outcome.signal = WTERMSIG(wait_status);
    outcome.out = ReadAll(out_fd_);
    outcome.err = ReadAll(err_fd_);
    return outcome;
  }

 private:
  static std::string NewCaptureFile(int* fd) {
    std::string path =
        (std::filesystem::temp_directory_path() / "natjoin-capture-XXXXXX")
            .string();
    *fd = ::mkostemp(path.data(), O_CLOEXEC);
    return *fd < 0 ? "" : path;
  }

  // Closes every descriptor from `first` on.
  static void CloseFrom(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    for (rlim_t fd = static_cast<rlim_t>(first); fd < limit.rlim_cur; ++fd) {
      ::close(static_cast<int>(fd));
    }
  }

  static std::string ReadAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof(buffer),
                                 static_cast<off_t>(bytes.size()))) > 0;) {
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }

  // In the child: sets up what `options` asks and runs the program.
  [[noreturn]] void Exec(const std::vector<char*>& args,
                         const RunOptions& options) {
    const int stdin_fd = ::open("/dev/null", O_RDONLY);
    const int stdout_fd = options.stdout_fd >= 0 ? options.stdout_fd : out_fd_;
    if (stdin_fd < 0 || ::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 ||
        ::dup2(err_fd_, 2) < 0) {
      ::_exit(127);
    }
    if (!options.dir.empty() && ::chdir(options.dir.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.only_standard_descriptors) CloseFrom(3);
    ::signal(SIGPIPE, SIG_DFL);
    if (options.file_size_limit != RLIM_INFINITY) {
      if (!options.file_size_signal) ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit = {options.file_size_limit,
                                   options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    for (const auto& [resource, value] : options.limits) {
      const struct rlimit limit = {value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(127);
    }
    for (const auto& [name, value] : options.env) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    if (options.without_proc &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
      ::_exit(127);
    }
    if (options.as_nobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
         ::setuid(kNobody) != 0)) {
      ::_exit(127);
    }
    if (options.writes_take_nothing && !MakeWritesTakeNothing()) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }

  std::chrono::seconds timeout_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// Runs `argv` to its end.
inline Outcome RunProgram(const std::vector<std::string>& argv,
                          const RunOptions& options = {}) {
  return Child(argv, options).Wait();
}

#ifdef NATJOIN_BINARY
// Starts the natjoin binary under test with `args` in `dir`.
inline std::unique_ptr<Child> StartNatjoin(const std::filesystem::path& dir,
                                           const std::vector<std::string>& args,
                                           RunOptions options = {}) {
  std::vector<std::string> argv = {NATJOIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  options.dir = dir;
  return std::make_unique<Child>(argv, options);
}

// Runs the natjoin binary under test with `args` in `dir` to its end.
inline Outcome RunNatjoin(const std::filesystem::path& dir,
                          const std::vector<std::string>& args,
                          const RunOptions& options = {}) {
  return StartNatjoin(dir, args, options)->Wait();
}
#endif  // NATJOIN_BINARY

}  // namespace natjoin::internal

#endif  // NATJOIN_TESTS_SUPPORT_RUN_BINARY_H_
