#include "os/file_identity.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

namespace natjoin::internal {

namespace {

// The names of the extended attributes of `fd`, or false.
bool ListAttributes(int fd, std::set<std::string>* names) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string list(static_cast<size_t>(size), '\0');
  size = ::flistxattr(fd, list.data(), list.size());
  if (size < 0) return false;
  for (size_t pos = 0; pos < static_cast<size_t>(size);) {
    const size_t end = list.find('\0', pos);
    names->insert(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return true;
}

bool CopyAttribute(int from, int to, const std::string& name) {
  const ssize_t size = ::fgetxattr(from, name.c_str(), nullptr, 0);
  if (size < 0) return false;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t n = ::fgetxattr(from, name.c_str(), value.data(), value.size());
  return n >= 0 && ::fsetxattr(to, name.c_str(), value.data(),
                               static_cast<size_t>(n), 0) == 0;
}

// Gives `to` exactly the extended attributes of `from`, ACLs included: those
// `from` has are copied, those only `to` has (such as a directory's default
// ACL) are removed. False when one cannot be read, set or removed.
bool CopyAttributes(int from, int to) {
  std::set<std::string> wanted;
  std::set<std::string> present;
  if (!ListAttributes(from, &wanted) || !ListAttributes(to, &present)) {
    return false;
  }
  for (const std::string& name : present) {
    if (!wanted.contains(name) && ::fremovexattr(to, name.c_str()) != 0) {
      return false;
    }
  }
  for (const std::string& name : wanted) {
    if (!CopyAttribute(from, to, name)) return false;
  }
  return true;
}

// The inode flags a replacement carries over: those chattr(1) sets on a
// regular file that it can still write, A c C d j m s S t u x. Immutable and
// append-only files cannot be opened for writing, so they are never replaced.
// The other flags tell how the file system stores the file (e, E, I, N, V) or
// apply to directories (D, F, P, T); a new file has its own.
constexpr int kCarriedFlags = FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOW_FL |
                              FS_NODUMP_FL | FS_JOURNAL_DATA_FL | FS_NOCOMP_FL |
                              FS_SECRM_FL | FS_SYNC_FL | FS_NOTAIL_FL |
                              FS_UNRM_FL | FS_DAX_FL;

// Reads the inode flags of `fd` into `*flags`, 0 on a file system that has
// none. False when they cannot be read.
bool GetFlags(int fd, int* flags) {
  *flags = 0;
  return ::ioctl(fd, FS_IOC_GETFLAGS, flags) == 0 || errno == ENOTTY ||
         errno == EOPNOTSUPP;
}

// Gives `temp` the carried inode flags of `original` in place of those it
// got from its directory. False when they cannot be given.
bool CopyFlags(int original, int temp) {
  int wanted = 0;
  int flags = 0;
  if (!GetFlags(original, &wanted) || !GetFlags(temp, &flags)) return false;
  wanted = (flags & ~kCarriedFlags) | (wanted & kCarriedFlags);
  if (flags == wanted) return true;
  return ::ioctl(temp, FS_IOC_SETFLAGS, &wanted) == 0 &&
         GetFlags(temp, &flags) &&
         (flags & kCarriedFlags) == (wanted & kCarriedFlags);
}

}  // namespace

bool CopyIdentity(int original, const struct stat& st, int temp) {
  struct stat temp_st;
  if (::fstat(temp, &temp_st) != 0) return false;
  if ((temp_st.st_uid != st.st_uid || temp_st.st_gid != st.st_gid) &&
      ::fchown(temp, st.st_uid, st.st_gid) != 0) {
    return false;
  }
  return CopyFlags(original, temp) && CopyAttributes(original, temp) &&
         ::fchmod(temp, st.st_mode & 07777) == 0;
}

}  // namespace natjoin::internal
