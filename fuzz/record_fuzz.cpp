// Fuzzes recovery with a damaged journal: each input is a commit record, the commit log or the
// stage file of a dead process, left behind by a crash. Start-up must never crash on any and
// must remove it (or keep it aside, damaged); it must apply nothing of a record it rejects, and
// clean nothing but listed staged names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codec.h"
#include "commitlog.h"
#include "record.h"
#include "txfs/txfs.h"

namespace fs = std::filesystem;

namespace {

// Seed records name entries below this fixed tree; each run works in a folder of its own, and
// paths of an accepted record under the fixed tree are moved to the run's tree before replay.
const std::string kSeedTree = "/tmp/vellis-fuzz-record/tree";
const std::string kRecord = "commit-00000000000000000000000000000001";
std::string kRoot, kTree, kState;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The tree every input starts from: two files, a directory holding one, and a staged file.
const std::vector<std::string> kEntries = {"a", "b", "d", "d/c", ".~vls.seed.1", "d/.~vls.seed.2", "d/.~vls.seed.2/x"};

void resetTree() {
    std::error_code ec;
    fs::remove_all(kTree, ec);
    fs::create_directories(kTree + "/d");
    writeFile(kTree + "/a", "a");
    writeFile(kTree + "/b", "bb");
    writeFile(kTree + "/d/c", "ccc");
    writeFile(kTree + "/.~vls.seed.1", "staged");
    fs::create_directories(kTree + "/d/.~vls.seed.2");
    writeFile(kTree + "/d/.~vls.seed.2/x", "staged tree");
}

// Everything a replayed operation can change: names, kinds, sizes, modes, times, flags.
// A directory's size and times change with its names, so `names` leaves them out for directories.
std::map<std::string, std::string> snapshot(bool names = false) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kTree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        char flags[64] = {0};
        ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", flags, sizeof flags - 1);
        bool sizeAndTime = !(names && S_ISDIR(st.st_mode));
        out[path] = std::to_string(st.st_ino) + ":" + std::to_string(st.st_mode) + ":" +
                    (sizeAndTime ? std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                                       std::to_string(st.st_mtim.tv_nsec)
                                 : "") +
                    ":" + (n > 0 ? std::string(flags, static_cast<size_t>(n)) : "");
    }
    return out;
}

// Replay acts on real paths: a record the engine accepts may only name entries of the tree.
bool staysInTree(const std::string& p) {
    if (p.compare(0, kTree.size() + 1, kTree + "/") != 0) return false;
    if (p.find('\0') != std::string::npos) return false;
    for (size_t i = 0; i < p.size(); i = p.find('/', i + 1)) {
        if (i == std::string::npos) break;
        if (p.compare(i, 4, "/../") == 0 || p.compare(i, 3, "/..") == 0) return false;
    }
    return true;
}

// The entries a stage file lists (each ends in a NUL; a torn last one is not an entry).
std::vector<std::string> stageEntries(const std::string& bytes) {
    std::vector<std::string> out;
    for (size_t start = 0, end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(bytes.substr(start, end - start));
    return out;
}

bool plainPath(const std::string& p) {
    return staysInTree(p) && p.find("//") == std::string::npos && p.find("/./") == std::string::npos &&
           p.back() != '/' && !(p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0);
}

void moveToRunTree(std::string& p) {
    if (p.compare(0, kSeedTree.size(), kSeedTree) == 0) p = kTree + p.substr(kSeedTree.size());
}

// Seed records name an entry's identity symbolically (dev 0, ino k: the k-th entry of kEntries,
// from 1), which is made real here so that identity-checked operations find what they act on.
void bindIdentities(std::vector<txfs::Op>& ops) {
    for (txfs::Op& op : ops) {
        if (op.dev != 0 || op.ino == 0 || op.ino > kEntries.size()) continue;
        struct stat st;
        if (lstat((kTree + "/" + kEntries[op.ino - 1]).c_str(), &st) != 0) continue;
        op.dev = static_cast<uint64_t>(st.st_dev);
        op.ino = static_cast<uint64_t>(st.st_ino);
    }
}

void writeSeeds(const std::string& dir) {
    fs::create_directories(dir);
    auto op = [](txfs::Op::Type t, uint64_t ino, const std::string& src, const std::string& dst = "",
                 uint32_t value = 0) {
        txfs::Op o;
        o.type = t;
        o.ino = ino;
        o.src = src.empty() ? "" : kSeedTree + "/" + src;
        o.dst = dst.empty() ? "" : kSeedTree + "/" + dst;
        o.value = value;
        o.sec = 1000000000;
        return o;
    };
    using T = txfs::Op;
    std::vector<std::vector<txfs::Op>> seeds = {
        {},
        {op(T::Place, 5, ".~vls.seed.1", "a")},
        {op(T::Rename, 1, "a", "e"), op(T::Unlink, 2, "b")},
        {op(T::Unlink, 4, "d/c"), op(T::Rmdir, 3, "d")},
        {op(T::SetMode, 1, "a", "", 0444), op(T::SetFlags, 2, "b", "", 0x22), op(T::SetTime, 4, "d/c")},
        {op(T::Rename, 3, "d", "f"), op(T::Place, 5, ".~vls.seed.1", "f/c"), op(T::SetFlags, 1, "a", "", 0)},
    };
    int k = 0;
    for (const auto& s : seeds) writeFile(dir + "/seed-" + std::to_string(k++), '\0' + txfs::encodeRecord(s));
    const std::string t = kSeedTree;
    const std::string stages[] = {
        t + '\0',
        t + '\0' + t + "/d" + '\0' + "relative" + '\0' + t + "/a",
        t + "/d/.~vls.seed.2" + '\0' + t + "/gone" + '\0',
    };
    for (const std::string& st : stages) writeFile(dir + "/stage-" + std::to_string(k++), '\2' + st);
    // Logs: a decided empty record (sealed by the mode), and one whose record fails its check.
    for (bool intact : {true, false}) {
        std::string record = txfs::encodeRecord({});
        std::string marker(512, '\0');
        marker.replace(0, 8, "VLSLOG01");
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) marker[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        put(8, 1);  // decided
        put(12, 1);
        put(16, static_cast<uint32_t>(record.size()));
        put(20, intact ? static_cast<uint32_t>(static_cast<uint8_t>(record[record.size() - 4])) |
                             static_cast<uint32_t>(static_cast<uint8_t>(record[record.size() - 3])) << 8 |
                             static_cast<uint32_t>(static_cast<uint8_t>(record[record.size() - 2])) << 16 |
                             static_cast<uint32_t>(static_cast<uint8_t>(record[record.size() - 1])) << 24
                       : 0);
        writeFile(dir + "/log-" + std::to_string(k++), '\5' + marker + record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/vellis-fuzz-record-XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "a folder for the run");
    kRoot = tmpl;
    kTree = kRoot + "/tree";
    kState = kRoot + "/state";
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(kRoot, ec);
    });
    fs::create_directories(kState);
    setenv("XDG_STATE_HOME", kState.c_str(), 1);
    check(txfs::journalDirectory() == kState + "/vellis", "the journal is the fuzzer's own");
    if (const char* seeds = getenv("VELLIS_FUZZ_WRITE_SEEDS")) {
        writeSeeds(seeds);
        std::exit(0);
    }
    return 0;
}

// A dead process's stage file: recovery removes that process's staged entries (names that begin
// ".~vls.seed.") from the folders it lists, whole, and nothing else. Folders outside the tree are
// not tried.
void stageFile(std::string bytes) {
    std::vector<std::string> listed = stageEntries(bytes);
    bytes.clear();
    for (std::string& p : listed) {
        moveToRunTree(p);
        if (!p.empty() && p[0] == '/' && !plainPath(p)) return;
        bytes += p;
        bytes.push_back('\0');
    }
    resetTree();
    auto expected = snapshot(true);
    const std::string mine = ".~vls.seed.";
    for (const std::string& dir : listed) {
        if (dir.empty() || dir[0] != '/') continue;
        for (auto it = expected.begin(); it != expected.end();) {
            const std::string& q = it->first;
            bool inside = q.compare(0, dir.size() + 1, dir + "/") == 0;
            size_t leafEnd = inside ? q.find('/', dir.size() + 1) : std::string::npos;
            std::string leaf = inside ? q.substr(dir.size() + 1, leafEnd - dir.size() - 1) : "";
            it = inside && leaf.compare(0, mine.size(), mine) == 0 ? expected.erase(it) : std::next(it);
        }
    }
    const std::string stage = txfs::journalDirectory() + "/stage-seed";
    writeFile(stage, bytes);

    txfs::recover();

    check(!fs::exists(stage), "recovery removes the stage file of a dead process");
    check(snapshot(true) == expected, "recovery removes the process's staged entries in the listed folders only");
}

// A dead process's commit log (it has no stage file): recovery reads its markers, keeps the log
// aside when a decided record in it is damaged, leaves it where it is when it holds a record of a
// later format, removes it otherwise, and applies nothing of a record it rejects. Inputs whose intact records name
// anything outside the run's tree are not replayed at all: the replay itself is the record inputs' part.
void logFile(std::string bytes, bool seal) {
    if (seal && bytes.size() >= 28) {
        uint32_t c = txfs::crc32(bytes, 24);
        for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
    }
    const std::string log = txfs::journalDirectory() + "/log-seed";
    writeFile(log, bytes);
    int fd = ::open(log.c_str(), O_RDONLY);
    check(fd >= 0, "the log is written");
    bool newer = false;
    for (const txfs::LoggedRecord& r : txfs::decidedInLog(fd)) {
        newer = newer || r.newer != 0;
        for (const txfs::Op& op : r.ops)
            if (!staysInTree(op.src) || (!op.dst.empty() && !staysInTree(op.dst))) {
                ::close(fd);
                fs::remove(log);
                return;
            }
    }
    ::close(fd);
    resetTree();
    auto before = snapshot();

    txfs::recover();

    std::error_code ec;
    if (newer) {
        check(fs::exists(log), "recovery leaves a log of a later format where it is");
        fs::remove(log, ec);
        check(snapshot() == before, "a log of a later format changes nothing");
        return;
    }
    check(!fs::exists(log), "recovery removes the log of a dead process, or keeps it aside");
    fs::remove(log + ".damaged", ec);
    check(snapshot() == before, "a log of rejected records changes nothing");
}

// Input: a mode byte, then the record (or, with mode bit 2, a stage file; with bit 4, a log). An odd mode seals the
// record with a correct checksum first, so that the reader's own checks of counts, lengths and
// types meet damage the checksum hides.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 2) {
        stageFile(bytes);
        return 0;
    }
    if (data[0] & 4) {
        logFile(bytes, data[0] & 1);
        return 0;
    }
    if ((data[0] & 1) && bytes.size() >= 4) {
        uint32_t c = txfs::crc32(bytes, bytes.size() - 4);
        for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
    }
    resetTree();
    std::vector<txfs::Op> ops;
    txfs::Decoded decoded = txfs::decodeRecord(bytes, ops);
    bool accepted = decoded == txfs::Decoded::Whole;
    if (accepted) {
        for (txfs::Op& op : ops) {
            moveToRunTree(op.src);
            moveToRunTree(op.dst);
        }
        for (const txfs::Op& op : ops) {
            if (!staysInTree(op.src) || (!op.dst.empty() && !staysInTree(op.dst))) return 0;
        }
        bindIdentities(ops);
        bytes = txfs::encodeRecord(ops);
    }
    auto before = snapshot();
    const std::string record = txfs::journalDirectory() + "/" + kRecord;
    writeFile(record, bytes);

    txfs::recover();

    if (decoded == txfs::Decoded::Newer) {
        check(fs::exists(record), "recovery leaves a record of a later format where it is");
        fs::remove(record);
        check(snapshot() == before, "a record of a later format changes nothing");
        return 0;
    }
    check(!fs::exists(record), "recovery removes the record it read");
    if (!accepted) check(snapshot() == before, "a rejected record changes nothing");
    return 0;
}
