// The commit record: the operation log of one transaction as it is written to the journal, its
// encoder and decoder, and the replay of its operations.
//
// Layout of version 1 (all integers little-endian):
//   header   8 bytes  "VLSREC" and the format version as two decimal digits: "VLSREC01"
//   count    u32      number of operations
//   ops      count times:
//              type u8, dev u64, ino u64, value u32, sec i64, nsec i64,
//              srcLen u32, src bytes, dstLen u32, dst bytes
//   crc      u32      CRC-32 (IEEE, reflected, as zlib) of every byte before it
// A record that is short, has trailing bytes, or fails its CRC was never written: its
// transaction did not commit. The header's eight bytes keep their meaning in every version: a
// reader dispatches on the version in it, reads every version up to its own, and leaves a newer
// one alone (docs/maintainers.md, "Changing a format").
//
// Paths are absolute. The record opens with the attribute and time changes of entries whose
// content the transaction left alone, at their committed paths; then come the name-space
// operations, each with the paths its entries have once every earlier operation of the log is
// replayed (the transaction's view at the time it was made), so replay needs no translation. Each
// operation checks the identity (dev, ino) of what it acts on, which makes replaying a log a
// second time, after a crash part-way, harmless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace txfs {

struct Op {
    enum Type : uint8_t {
        Place = 1,  // rename staged src (identity) onto dst, replacing it
        Rename,     // rename src (identity dev/ino) to dst, which must be free
        Unlink,     // unlink src (identity)
        Rmdir,      // rmdir src (identity)
        SetMode,    // chmod src (identity) to value
        SetFlags,   // store value as src's attribute flags (0 removes them)
        SetTime,    // set src's modification time to sec/nsec
    };
    Type type = Place;
    uint64_t dev = 0, ino = 0;
    uint32_t value = 0;
    int64_t sec = 0, nsec = 0;
    std::string src, dst;
};

// What each kind of operation is: the one place that knows, so that a kind added to Op::Type
// without a line here is flagged by -Wswitch (no default, on purpose). `metadata`: it changes an
// entry's mode, flags or time in place, not a name. `oneCall`: the whole operation is one atomic
// call, so a log of it alone needs no record (its call is the commit point).
struct OpKind {
    bool known = false;  // false only for a byte that names no kind (a record made elsewhere)
    bool metadata = false;
    bool oneCall = false;
};
constexpr OpKind kindOf(Op::Type type) {
    switch (type) {
        case Op::Place:
        case Op::Rename:
        case Op::Unlink:
        case Op::Rmdir:
            return {.known = true, .metadata = false, .oneCall = true};
        case Op::SetMode:
        case Op::SetFlags:
        case Op::SetTime:
            return {.known = true, .metadata = true, .oneCall = false};
    }
    return {};
}
// Whether a stored byte names a kind of operation.
constexpr bool knownOpType(uint64_t raw) { return raw <= 0xFF && kindOf(static_cast<Op::Type>(raw)).known; }

// The record format this build writes; it reads every version from 1 up to it.
constexpr uint32_t kRecordVersion = 1;
static_assert(kRecordVersion >= 1 && kRecordVersion <= 99, "a header holds its version in two digits");

std::string encodeRecord(const std::vector<Op>& ops);

enum class Decoded : uint8_t {
    Whole,    // a whole, intact record of a version this build reads: `ops` holds it
    Damaged,  // not a whole, intact record: never written, or damaged since
    Newer,    // a record of a later version than this build reads: left for that version
};
// `ops` is filled only for a Whole record; `version` gets the version its header names.
Decoded decodeRecord(const std::string& bytes, std::vector<Op>& ops, uint32_t* version = nullptr);

// Replays ops in order. Every done operation calls `after` (the crash-test hook). Replay stops
// at the first operation that fails for a passing reason (a full disk, an I/O error) and returns
// its errno, 0 when it got to the end; since every operation finds out whether it was done
// already, replaying the log again resumes there. An operation the name space refuses for good
// is left out, and the first such errno goes to `refused`. `verified`: the committer's own replay,
// under the commit lock its last check of the staged names held; a placement then takes its
// staged name without looking at it again.
int replay(const std::vector<Op>& ops, void (*after)(), int* refused = nullptr, bool verified = false);
// What must be fsynced once the ops are replayed: each changed parent directory, and each
// entry whose metadata changed, as named after the whole log. Each path once.
std::vector<std::string> touchedPaths(const std::vector<Op>& ops);

}  // namespace txfs
