// Encoding, decoding and replay of commit records (the format is described in record.h).
#include "record.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "codec.h"

namespace txfs {
namespace {

constexpr char kRecordName[7] = "VLSREC";
constexpr const char* kFlagsXattr = "user.DOSATTRIB";

struct Reader {
    const std::string& s;
    size_t pos = 0;
    size_t end;
    bool get(uint64_t& v, int bytes) {
        if (end - pos < static_cast<size_t>(bytes)) return false;
        v = getLittle(s.data() + pos, bytes);
        pos += bytes;
        return true;
    }
    bool getString(std::string& out) {
        uint64_t n;
        if (!get(n, 4) || end - pos < n) return false;
        out.assign(s, pos, n);
        pos += n;
        return true;
    }
};

bool sameEntry(const std::string& path, const Op& op) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    return static_cast<uint64_t>(st.st_dev) == op.dev && static_cast<uint64_t>(st.st_ino) == op.ino;
}

// Opens (O_PATH) the entry an operation names when it still is the one the operation was made
// for: the change then goes through the descriptor, so a name swapped after the look (for a link
// to something else) changes nothing but that entry.
int openSame(const Op& op) {
    int fd = ::open(op.src.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != op.dev ||
        static_cast<uint64_t>(st.st_ino) != op.ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A metadata change of the entry op names, made through the link of its descriptor, which leads
// to the entry itself, a link included. 0 when done, or when the entry is no longer the one the
// operation was made for (changed already, or replaced); else the errno.
int changeMetadata(const Op& op) {
    int fd = openSame(op);
    if (fd < 0) return 0;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    const char* path = self.c_str();
    int r = -1;
    errno = EINVAL;
    switch (op.type) {
        case Op::SetMode:
            r = ::chmod(path, op.value & 07777);
            break;
        case Op::SetFlags:
            if (op.value == 0) {
                r = ::removexattr(path, kFlagsXattr);
                if (r != 0 && (errno == ENODATA || errno == ENOTSUP)) r = 0;
            } else {
                char text[16];
                int n = snprintf(text, sizeof text, "0x%x", op.value);
                r = ::setxattr(path, kFlagsXattr, text, n, 0);
            }
            break;
        case Op::SetTime: {
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT;
            times[1].tv_sec = op.sec;
            times[1].tv_nsec = op.nsec;
            r = ::utimensat(AT_FDCWD, path, times, 0);
            break;
        }
        case Op::Place:
        case Op::Rename:
        case Op::Unlink:
        case Op::Rmdir:
            break;  // no metadata change: replayOne never sends one here
    }
    int e = r == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

// 0, or the errno of the failure.
int renameNoReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // No no-replace rename on this file system: commit validation already checked the name.
    return ::rename(from, to) == 0 ? 0 : errno;
}

std::string parentDir(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

}  // namespace

std::string encodeRecord(const std::vector<Op>& ops) {
    std::string out(kHeaderSize, '\0');
    putHeader(out.data(), kRecordName, kRecordVersion);
    appendLittle(out, ops.size(), 4);
    for (const Op& op : ops) {
        appendLittle(out, op.type, 1);
        appendLittle(out, op.dev, 8);
        appendLittle(out, op.ino, 8);
        appendLittle(out, op.value, 4);
        appendLittle(out, static_cast<uint64_t>(op.sec), 8);
        appendLittle(out, static_cast<uint64_t>(op.nsec), 8);
        appendLittle(out, op.src.size(), 4);
        out += op.src;
        appendLittle(out, op.dst.size(), 4);
        out += op.dst;
    }
    appendLittle(out, crc32(out, out.size()), 4);
    return out;
}

namespace {

// Version 1, the layout in record.h. Decodes into `out` only a record that is whole: a damaged
// one leaves `out` empty, so that no caller can ever apply part of it.
bool decodeVersion1(const std::string& bytes, std::vector<Op>& out) {
    std::vector<Op> ops;
    if (bytes.size() < kHeaderSize + 8) return false;
    Reader r{bytes, kHeaderSize, bytes.size() - 4};
    uint64_t stored;
    Reader tail{bytes, bytes.size() - 4, bytes.size()};
    if (!tail.get(stored, 4) || crc32(bytes, bytes.size() - 4) != stored) return false;
    uint64_t count;
    if (!r.get(count, 4)) return false;
    for (uint64_t i = 0; i < count; ++i) {
        Op op;
        uint64_t type, value, sec, nsec;
        if (!r.get(type, 1) || !r.get(op.dev, 8) || !r.get(op.ino, 8) || !r.get(value, 4) || !r.get(sec, 8) ||
            !r.get(nsec, 8) || !r.getString(op.src) || !r.getString(op.dst))
            return false;
        if (!knownOpType(type)) return false;
        op.type = static_cast<Op::Type>(type);
        op.value = static_cast<uint32_t>(value);
        op.sec = static_cast<int64_t>(sec);
        op.nsec = static_cast<int64_t>(nsec);
        ops.push_back(std::move(op));
    }
    if (r.pos != r.end) return false;
    out.swap(ops);
    return true;
}

}  // namespace

Decoded decodeRecord(const std::string& bytes, std::vector<Op>& out, uint32_t* version) {
    out.clear();
    uint32_t v = headerVersion(bytes.data(), bytes.size(), kRecordName);
    if (version) *version = v;
    if (v > kRecordVersion) return Decoded::Newer;
    // One case per version ever written; a later layout adds its own and keeps these.
    switch (v) {
        case 1:
            return decodeVersion1(bytes, out) ? Decoded::Whole : Decoded::Damaged;
        default:
            return Decoded::Damaged;
    }
}

namespace {

// The errno of a failed call, or 0.
int result(int r) { return r == 0 ? 0 : errno; }

int replayOne(const Op& op, bool verified) {
    const char* src = op.src.c_str();
    switch (op.type) {
        case Op::Place: {
            if (verified) return result(::rename(src, op.dst.c_str()));
            struct stat st;
            // A staged name is unique: if it is gone, this operation was done already. What is
            // placed must be what the engine made there.
            if (lstat(src, &st) != 0) return errno == ENOENT ? 0 : errno;
            if (static_cast<uint64_t>(st.st_dev) != op.dev || static_cast<uint64_t>(st.st_ino) != op.ino) return 0;
            return result(::rename(src, op.dst.c_str()));
        }
        case Op::Rename:
            return sameEntry(op.src, op) ? renameNoReplace(src, op.dst.c_str()) : 0;
        case Op::Unlink:
            if (!sameEntry(op.src, op)) return 0;
            return ::unlink(src) == 0 || errno == ENOENT ? 0 : errno;
        case Op::Rmdir:
            if (!sameEntry(op.src, op)) return 0;
            return ::rmdir(src) == 0 || errno == ENOENT ? 0 : errno;
        case Op::SetMode:
        case Op::SetFlags:
        case Op::SetTime:
            return changeMetadata(op);
    }
    return EINVAL;
}

}  // namespace

// Failures that a later try may not meet again: the space, the device, the memory or the
// descriptors of the moment, and a folder's permissions or attributes, which its owner may give
// back. Only a name taken or left from outside stands in the way for good.
bool passing(int e) {
    switch (e) {
        case EACCES:
        case EPERM:
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EROFS:
        case ENOMEM:
        case EAGAIN:
        case EINTR:
        case EBUSY:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

int replay(const std::vector<Op>& ops, void (*after)(), int* refused, bool verified) {
    for (const Op& op : ops) {
        if (int e = replayOne(op, verified)) {
            if (passing(e)) return e;
            // The name space refuses it for good (someone outside took the name, say): trying
            // again would never get past it, so the rest goes on and the caller is told.
            if (refused && !*refused) *refused = e;
        }
        if (after) after();
    }
    return 0;
}

std::vector<std::string> touchedPaths(const std::vector<Op>& ops) {
    // Each path as it is named once the whole log is replayed: a later rename of a directory
    // carries the paths below it along. The paths gathered so far are kept under their names of
    // the moment, sorted, so that a rename finds those it carries in one range and a log costs in
    // proportion to its length, not to its length squared.
    std::set<std::string> dirs;
    for (const Op& op : ops) {
        if (op.type == Op::Rename) {
            std::vector<std::string> carried;
            if (auto it = dirs.find(op.src); it != dirs.end()) {
                carried.push_back(op.dst);
                dirs.erase(it);
            }
            std::string below = op.src + "/";
            auto it = dirs.lower_bound(below);
            while (it != dirs.end() && it->compare(0, below.size(), below) == 0) {
                carried.push_back(op.dst + it->substr(op.src.size()));
                it = dirs.erase(it);
            }
            dirs.insert(carried.begin(), carried.end());
        }
        if (kindOf(op.type).metadata) {
            dirs.insert(op.src);
            continue;
        }
        dirs.insert(parentDir(op.src));
        if (!op.dst.empty()) dirs.insert(parentDir(op.dst));
    }
    return {dirs.begin(), dirs.end()};
}

}  // namespace txfs
