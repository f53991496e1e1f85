// Engine benchmarks: each figure side by side with the careful hand-written POSIX way of doing
// the same work, and their ratio. VELLIS_BENCH_QUICK=1 asks for a short pass, VELLIS_BENCH_CASES
// for some of the cases (commit, attributes, open, listing).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_io.h"
#include "txfs/txfs.h"
#include "winapi/windows.h"

namespace {

using Clock = std::chrono::steady_clock;
// Set once in main before a case runs; the cases only read it to pick smaller sizes and counts.
bool quick = false;

// Wall time of one call of `f`, in seconds; row() turns it into milliseconds.
double seconds(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best of a few runs, each prepared afresh by `setup`.
double best(int runs, const std::function<void()>& setup, const std::function<void()>& f) {
    // A start above any real time, so that the first run always replaces it.
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        // Called before seconds() starts the clock, so its cost stays out of the figure. It also
        // has to undo what the run before left behind, since every run does the same work under
        // the same names.
        setup();
        // Other load on the machine only lengthens a run, so the shortest one is nearest to the
        // cost of the work itself.
        b = std::min(b, seconds(f));
    }
    return b;
}

void row(const std::string& what, double ours, double base, const char* goal) {
    printf("%-52s %11.3f ms %11.3f ms %7.2fx   (goal %s)\n", what.c_str(), ours * 1e3, base * 1e3, ours / base, goal);
}

void removeAll(const std::string& path) {
    // With -f a missing path is no error, which the setups rely on: their first run removes a
    // folder that is not there yet.
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
}

using benchio::fsyncPath;
using benchio::writeAll;

// The careful hand-written way to put a file in place durably: a temporary file written and
// fsynced, renamed over the name, the folder fsynced.
void durableReplace(const std::string& dir, const std::string& file, const char* data, size_t size) {
    // Beside the target, because a rename is atomic only within one file system.
    std::string tmp = file + ".tmp";
    // O_EXCL refuses a temporary file already there; the rename below frees the name for the next
    // call. A failed open ends in writeAll, whose write on a bad descriptor aborts.
    int fd = open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    writeAll(fd, data, size);
    // Before the rename, so that after a crash the final name cannot stand for content that never
    // reached the device.
    fsync(fd);
    close(fd);
    rename(tmp.c_str(), file.c_str());
    // The rename changes the folder, and the new name is durable only once the folder itself is
    // flushed.
    fsyncPath(dir);
}

// n new 4 KiB files committed in one transaction below `base`, against the recipe per file.
void commitRow(const std::string& base, int n, const std::string& what, const char* goal) {
    static char block[4096];
    memset(block, 'v', sizeof block);
    std::string dir = base + "/commit";
    // Runs of a thousand files take long, so fewer of them are made.
    int runs = n >= 1000 ? 2 : 4;
    // Each run creates f0, f1 and so on again, so the folder must be empty. Flushing `base` puts
    // the new folder's own entry on the device before the clock starts.
    auto fresh = [&] {
        removeAll(dir);
        mkdir(dir.c_str(), 0755);
        fsyncPath(base);
    };
    double ours = best(runs, fresh, [&] {
        auto tx = txfs::begin(0, "bench");
        for (int i = 0; i < n; ++i) {
            txfs::OpenRequest req;
            req.write = true;
            req.disposition = txfs::Disposition::CreateNew;
            txfs::OpenResult res;
            // The engine hands back a plain descriptor: the content is written straight to it, and
            // it is closed before the commit.
            if (!txfs::open(*tx, dir + "/f" + std::to_string(i), req, res).ok()) abort();
            writeAll(res.fd, block, sizeof block);
            close(res.fd);
        }
        if (!txfs::commit(*tx).ok()) abort();
    });
    // Each file pays for two flushes here, its own and the folder's, so 100 files cost 200, while
    // the engine's side makes one commit for all of them.
    double hand = best(runs, fresh, [&] {
        for (int i = 0; i < n; ++i) durableReplace(dir, dir + "/f" + std::to_string(i), block, sizeof block);
    });
    row(what, ours, hand, goal);
    removeAll(dir);
}

// Runs commitRow for growing numbers of files, once more in memory, and then times an overwrite,
// which needs a setup of its own because the file must already exist.
void benchCommit(const std::string& base) {
    static char block[4096];
    memset(block, 'v', sizeof block);
    std::vector<int> sizes = quick ? std::vector<int>{1, 10, 100} : std::vector<int>{1, 10, 100, 1000};
    for (int n : sizes) {
        // The goals tighten as n grows, since the recipe's flushes grow with the number of files;
        // the last one is for 1000.
        const char* goal = n == 1 ? "<= 1.1x" : n == 10 ? "<= 0.8x" : n == 100 ? "<= 0.3x" : "<= 0.15x";
        commitRow(base, n, "commit of " + std::to_string(n) + " new 4 KiB files", goal);
    }
    // The same in memory, where syncs cost nothing: what the engine's own system calls cost.
    char shm[] = "/dev/shm/vellis-bench-XXXXXX";
    // mkdtemp writes the real name over the X's, so `shm` must be a writable array and holds the
    // folder's path afterwards. Where the folder cannot be made, this row is left out.
    if (mkdtemp(shm)) {
        commitRow(shm, 1, "commit of 1 new 4 KiB file, in /dev/shm (no device)", "report");
        removeAll(shm);
    }

    // One existing file overwritten, against the same recipe.
    std::string dir = base + "/overwrite", file = dir + "/f";
    // Leaves the old file, its folder and the parent all flushed, so that the timed overwrite does
    // not pay for writing them out.
    auto fresh = [&] {
        removeAll(dir);
        mkdir(dir.c_str(), 0755);
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        writeAll(fd, block, sizeof block);
        fsync(fd);
        close(fd);
        fsyncPath(dir);
        fsyncPath(base);
    };
    double ours = best(6, fresh, [&] {
        auto tx = txfs::begin(0, "bench");
        txfs::OpenRequest req;
        req.write = true;
        req.disposition = txfs::Disposition::TruncateExisting;
        txfs::OpenResult res;
        if (!txfs::open(*tx, file, req, res).ok()) abort();
        writeAll(res.fd, block, sizeof block);
        close(res.fd);
        if (!txfs::commit(*tx).ok()) abort();
    });
    double hand = best(6, fresh, [&] { durableReplace(dir, file, block, sizeof block); });
    row("overwrite of 1 4 KiB file + commit", ours, hand, "<= 1.1x");
}

void benchAttributes(const std::string& base) {
    std::string dir = base + "/attr";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/some/deeper/entry";
    mkdir((dir + "/some").c_str(), 0755);
    mkdir((dir + "/some/deeper").c_str(), 0755);
    // Creates an empty file; only its attributes are read.
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    sleep(2);  // an entry not changed in the last moments, as most are
    auto tx = txfs::begin(0, "bench");
    // An overlay that is not empty, as in a transaction that did other work.
    txfs::makeDirectory(*tx, dir + "/elsewhere");
    int n = quick ? 100000 : 1000000;
    // The second pass makes twice the calls, 200,000 after 100,000 in a quick run. If the cost of
    // a read stays level, both times double and the ratio holds.
    for (int scale : {1, 2}) {
        int count = n * scale;
        struct stat st;
        double base1 = best(
            3, [] {},
            [&] {
                for (int i = 0; i < count; ++i) lstat(path.c_str(), &st);
            });
        double engine = best(
            3, [] {},
            [&] {
                txfs::Info info;
                for (int i = 0; i < count; ++i) txfs::stat(*tx, path, info);
            });
        row("attribute read in a transaction (engine), " + std::to_string(count) + "x", engine, base1, "<= 1.3x");
    }
    // Widens byte by byte, which is right only for ASCII; the path is made of the /tmp template
    // and the plain names above.
    std::u16string wpath(path.begin(), path.end());
    // An array rather than a literal, because CreateTransaction takes a pointer to non-const
    // characters.
    static WCHAR desc[] = u"bench";
    HANDLE h = CreateTransaction(nullptr, nullptr, 1, 0, 0, 0, desc);
    struct stat st;
    // Measured again for `n` calls, as the loop's own figure belongs to its count and ended with
    // it.
    double base1 = best(
        3, [] {},
        [&] {
            for (int i = 0; i < n; ++i) lstat(path.c_str(), &st);
        });
    double win = best(
        3, [] {},
        [&] {
            WIN32_FILE_ATTRIBUTE_DATA d;
            for (int i = 0; i < n; ++i) GetFileAttributesTransactedW(wpath.c_str(), GetFileExInfoStandard, &d, h);
        });
    row("GetFileAttributesTransactedW, " + std::to_string(n) + "x", win, base1, "<= 1.3x");
    CloseHandle(h);
    txfs::rollback(*tx);
}

void copyPlain(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    struct stat st;
    fstat(in, &st);
    off_t left = st.st_size;
    while (left > 0) {
        // May copy less than asked, hence the loop. With null offsets both descriptors' own
        // positions move on, so the next call continues where this one stopped.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        // Zero means the source ended before the size fstat gave; without the abort the loop would
        // never finish.
        if (n <= 0) abort();
        left -= n;
    }
    close(in);
    close(out);
}

// A large file that is mostly holes (1 MiB of data in it): its staged copy copies the data only,
// against opening it in place for an append.
void benchSparseFirstWriteOpen(const std::string& dir) {
    // Kept as off_t so that the shift below is done in 64 bits: 5 << 30 is 5,368,709,120, too much
    // for an int.
    off_t gib = quick ? 1 : 5;
    std::string src = dir + "/sparse";
    {
        std::vector<char> chunk(1 << 20, 's');
        int fd = open(src.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        writeAll(fd, chunk.data(), chunk.size());
        // Extends the file past the 1 MiB written; the rest is a hole that reads as zeros and
        // takes no data blocks.
        if (ftruncate(fd, gib << 30) != 0) abort();
        close(fd);
    }
    double inPlace = best(
        3, [] {}, [&] { close(open(src.c_str(), O_WRONLY | O_APPEND)); });
    // Outlives the lambdas because a run leaves its transaction open: the next setup rolls it
    // back, and the call after best() does so for the last.
    txfs::TransactionPtr tx;
    double ours = best(
        3,
        [&] {
            if (tx) txfs::rollback(*tx);
            tx = txfs::begin(0, "bench");
        },
        [&] {
            txfs::OpenRequest req;
            req.append = true;
            txfs::OpenResult res;
            if (!txfs::open(*tx, src, req, res).ok()) abort();
            close(res.fd);
        });
    txfs::rollback(*tx);
    row("first write-open of a " + std::to_string(gib) + " GiB sparse file vs open", ours, inPlace, "-");
    unlink(src.c_str());
}

// Times only the open for reading and writing, with nothing written through it, against a whole
// copy of the same file.
void benchFirstWriteOpen(const std::string& base) {
    std::string dir = base + "/big";
    mkdir(dir.c_str(), 0755);
    for (int mib : quick ? std::vector<int>{16, 32} : std::vector<int>{64, 128}) {
        std::string src = dir + "/src" + std::to_string(mib);
        {
            std::vector<char> chunk(1 << 20, 'b');
            int fd = open(src.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            for (int i = 0; i < mib; ++i) writeAll(fd, chunk.data(), chunk.size());
            close(fd);
        }
        std::string copyPath = dir + "/copy";
        // Removing the old copy first makes each run create the file anew; on the first run there
        // is none, and the failed unlink does not matter.
        double cp = best(
            3, [&] { unlink(copyPath.c_str()); }, [&] { copyPlain(src, copyPath); });
        // Throwing the staged copy away is kept out of the figure, as removing the copy is for cp.
        txfs::TransactionPtr tx;
        double ours = best(
            3,
            [&] {
                if (tx) txfs::rollback(*tx);
                tx = txfs::begin(0, "bench");
            },
            [&] {
                txfs::OpenRequest req;
                req.read = req.write = true;
                txfs::OpenResult res;
                if (!txfs::open(*tx, src, req, res).ok()) abort();
                close(res.fd);
            });
        txfs::rollback(*tx);
        row("first write-open of a " + std::to_string(mib) + " MiB file vs cp", ours, cp, "<= 1.2x");
        unlink(copyPath.c_str());
    }
    benchSparseFirstWriteOpen(dir);
}

// Lists a large folder through a transaction that changed one entry in a hundred, against reading
// the names alone and against reading each entry's attributes too.
void benchListing(const std::string& base) {
    for (int entries : quick ? std::vector<int>{10000, 20000} : std::vector<int>{50000, 100000}) {
        std::string dir = base + "/list" + std::to_string(entries);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < entries; ++i)
            close(open((dir + "/e" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
        sleep(2);  // entries not changed in the last moments, as most are
        auto tx = txfs::begin(0, "bench");
        int changed = entries / 100;
        for (int i = 0; i < changed; ++i) {
            // Every hundredth entry, so the changes spread over the whole folder. With 50,000
            // entries that is 500 changes, e0 to e49900: 167 removed, 167 renamed and 166 given
            // another time.
            std::string name = dir + "/e" + std::to_string(i * 100);
            if (i % 3 == 0)
                txfs::removeFile(*tx, name);
            else if (i % 3 == 1)
                txfs::rename(*tx, name, name + "r");
            else
                txfs::setModifiedTime(*tx, name, {1000, 0});
        }
        size_t count = 0;
        double plain = best(
            3, [] {},
            [&] {
                DIR* d = opendir(dir.c_str());
                // Shared by the three runs, so each starts it again from zero.
                count = 0;
                while (dirent* e = readdir(d)) count += e->d_name[0] != 0;
                closedir(d);
            });
        double plainStat = best(
            3, [] {},
            [&] {
                DIR* d = opendir(dir.c_str());
                struct stat st;
                while (dirent* e = readdir(d)) fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
                closedir(d);
            });
        txfs::Listing out;
        double ours = best(
            3, [] {}, [&] { txfs::list(*tx, dir, out); });
        std::string label = "listing " + std::to_string(entries) + " entries, " + std::to_string(changed) + " changed";
        row(label + " vs readdir", ours, plain, "<= 2x");
        row(label + " vs readdir+lstat", ours, plainStat, "-");
        // The transaction ends before the folder it worked on is deleted.
        txfs::rollback(*tx);
        removeAll(dir);
    }
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they come, also into a file
    // The null check comes first because a std::string cannot be made from a null pointer. Only
    // the exact value 1 asks for the short pass.
    quick = getenv("VELLIS_BENCH_QUICK") && std::string(getenv("VELLIS_BENCH_QUICK")) == "1";
    char tmpl[] = "/tmp/vellis-bench-XXXXXX";
    std::string base = mkdtemp(tmpl);
    std::string state = base + "/state";
    // Set before the first call into the engine, so that state kept under XDG_STATE_HOME lands in
    // `base` and is removed with it at the end.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    printf("engine benchmarks in %s%s\n", base.c_str(), quick ? " (quick pass)" : "");
    // The widths match row(): 14 is an 11-wide number and " ms", 8 a 7-wide ratio and its x.
    printf("%-52s %14s %14s %8s\n", "", "engine", "baseline", "ratio");
    // VELLIS_BENCH_CASES="commit listing ..." runs only those named.
    const char* only = getenv("VELLIS_BENCH_CASES");
    // Unset runs every case. Otherwise a case runs if its name occurs anywhere in the value, so
    // the separator does not matter and an empty value runs none.
    auto wanted = [&](const char* name) { return !only || strstr(only, name) != nullptr; };
    if (wanted("commit")) benchCommit(base);
    if (wanted("attributes")) benchAttributes(base);
    if (wanted("open")) benchFirstWriteOpen(base);
    if (wanted("listing")) benchListing(base);
    removeAll(base);
    return 0;
}
