// Which changes the caller may make: what the replay after the commit point would be refused by
// the kernel is refused while the change is asked for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine.h"

namespace txfs {

// The replay unlinks and renames in this directory after the commit point, where a refusal can no
// longer be reported: refuse now what the directory's permissions would refuse then. `leaving` is
// the entry taken out of it (a sticky directory lets only its owner or the entry's take it), or
// null when an entry only arrives.
Status mayChangeNamesIn(const std::string& dirPhys, const struct stat* leaving) {
    if (faccessat(AT_FDCWD, dirPhys.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return sysError(errno);
    struct stat dir;
    uid_t me = geteuid();
    if (leaving && me != 0 && lstat(dirPhys.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) && leaving->st_uid != me &&
        dir.st_uid != me)
        return {Error::AccessDenied, EPERM};
    return {};
}

// Only the owner (or root) may change an entry's mode and times; the replay could not, so refuse it
// while the caller can still be told.
Status mayChangeMetadataOf(const struct stat& entry) {
    uid_t me = geteuid();
    if (me != 0 && entry.st_uid != me) return {Error::AccessDenied, EPERM};
    return {};
}

}  // namespace txfs
