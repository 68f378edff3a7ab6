// A file's identity, as a replacement carries it over: owner and group,
// permission bits, extended attributes (ACLs among them) and inode flags.
// Stateless; it owns none of the descriptors it is given.

#ifndef NATJOIN_OS_FILE_IDENTITY_H_
#define NATJOIN_OS_FILE_IDENTITY_H_

#include <sys/stat.h>

namespace natjoin::internal {

// Makes `temp` look like the file `st` describes (open as `original`) to
// anyone who looks: owner and group, inode flags, extended attributes,
// permission bits. False when one of them cannot be given.
bool CopyIdentity(int original, const struct stat& st, int temp);

}  // namespace natjoin::internal

#endif  // NATJOIN_OS_FILE_IDENTITY_H_
