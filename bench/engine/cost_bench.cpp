// The engine's own cost per commit beside the careful recipe, the device floor and SQLite: medians
// of interleaved rounds, throughput of several processes, and a fixed number of operations of one
// kind for bench/engine/cost.sh to count system calls over.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_io.h"
#include "txfs/txfs.h"
#ifdef VELLIS_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

using benchio::block;
using benchio::commitFiles;
using benchio::fsyncPath;
using benchio::makeFolder;
using benchio::median;
using benchio::writeAll;

// The careful way to put a file in place durably: temporary file, fsync, rename, fsync folder.
void recipe(const std::string& dir, const std::string& name) {
    std::string tmp = dir + "/" + name + ".tmp";
    int fd = open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    writeAll(fd, block, sizeof block);
    fsync(fd);
    close(fd);
    if (rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) abort();
    fsyncPath(dir);
}

// A file already there, written without a flush: what an overwrite replaces in a fresh folder.
void plainFile(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    writeAll(fd, block, sizeof block);
    close(fd);
}

#ifdef VELLIS_HAVE_SQLITE
// The reference store: a table of 4 KiB blobs in WAL mode with synchronous=FULL, one connection
// per database and process kept open as a program would keep it.
struct Sqlite {
    sqlite3* db = nullptr;
    sqlite3_stmt *begin = nullptr, *commit = nullptr, *insert = nullptr, *replace = nullptr;
};

void sqliteCheck(sqlite3* db, int rc, const char* what) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
    fprintf(stderr, "sqlite: %s: %s (%s)\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
            db ? strerror(sqlite3_system_errno(db)) : "");
    abort();
}

sqlite3* sqliteOpen(const std::string& dir) {
    sqlite3* db = nullptr;
    std::string path = dir + "/blobs.db";
    sqliteCheck(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                path.c_str());
    // Processes sharing one database wait for its writer instead of failing.
    sqlite3_busy_timeout(db, 60000);
    sqliteCheck(db,
                sqlite3_exec(db,
                             "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                             "CREATE TABLE IF NOT EXISTS blobs(id INTEGER PRIMARY KEY, data BLOB NOT NULL)",
                             nullptr, nullptr, nullptr),
                "schema");
    return db;
}

// Made once by a parent before its children open it, so that they do not race to create it.
void sqliteCreate(const std::string& dir) { sqlite3_close(sqliteOpen(dir)); }

Sqlite& sqliteFor(const std::string& dir) {
    static std::map<std::string, Sqlite> open;
    Sqlite& s = open[dir];
    if (s.db) return s;
    s.db = sqliteOpen(dir);
    auto prepare = [&](const char* sql, sqlite3_stmt** st) {
        sqliteCheck(s.db, sqlite3_prepare_v2(s.db, sql, -1, st, nullptr), sql);
    };
    // IMMEDIATE takes the write lock first, so that concurrent writers wait rather than deadlock.
    prepare("BEGIN IMMEDIATE", &s.begin);
    prepare("COMMIT", &s.commit);
    prepare("INSERT INTO blobs(data) VALUES(?)", &s.insert);
    prepare("INSERT OR REPLACE INTO blobs(id, data) VALUES(0, ?)", &s.replace);
    return s;
}

void sqliteStep(Sqlite& s, sqlite3_stmt* st) {
    sqliteCheck(s.db, sqlite3_step(st), sqlite3_sql(st));
    sqlite3_reset(st);
}

// One transaction of `rows` blobs inserted, or of the one row replaced.
void sqliteCommit(const std::string& dir, int rows, bool replace) {
    Sqlite& s = sqliteFor(dir);
    sqliteStep(s, s.begin);
    sqlite3_stmt* st = replace ? s.replace : s.insert;
    for (int k = 0; k < rows; ++k) {
        sqliteCheck(s.db, sqlite3_bind_blob(st, 1, block, sizeof block, SQLITE_STATIC), "bind");
        sqliteStep(s, st);
    }
    sqliteStep(s, s.commit);
}
#endif

// Each operation of a kind, its `i`th time in `dir` (new names each time, but for overwrites).
using Operation = std::function<void(const std::string& dir, int i)>;

enum class Kind { Floor, Recipe, Commit, Reference };

// One row of the tables. `against` names the recipe row a commit or the reference is measured
// against (in the same kind of folder); `fresh` measures it a second time, each operation in a
// folder new to the process; `prepare` readies such a folder; `shared` puts all processes of a
// throughput run in one folder (one database) instead of one each; `large` rows make one
// operation a round, since one of them is a thousand of the others.
struct Row {
    std::string name;
    Kind kind;
    Operation op;
    std::string against;
    bool fresh = false;
    Operation prepare = nullptr;
    bool shared = false;
    bool large = false;
};

std::vector<std::string> names(int i, int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k) v.push_back("n" + std::to_string(i) + "-" + std::to_string(k));
    return v;
}

void recipes(const std::string& dir, int i, int n) {
    for (int k = 0; k < n; ++k) recipe(dir, "r" + std::to_string(i) + "-" + std::to_string(k));
}

const std::vector<Row>& rows() {
    auto existing = [](const std::string& dir, int) { plainFile(dir + "/o"); };
    static const std::vector<Row> table = {
        {"write+fdatasync", Kind::Floor,
         [](const std::string& dir, int) {
             int fd = open((dir + "/floor").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             if (fd < 0) abort();
             if (pwrite(fd, block, sizeof block, 0) != sizeof block) abort();
             fdatasync(fd);
             close(fd);
         }},
        {"new file+fsync", Kind::Floor,
         [](const std::string& dir, int i) {
             int fd = open((dir + "/new" + std::to_string(i)).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
             if (fd < 0) abort();
             writeAll(fd, block, sizeof block);
             fsync(fd);
             close(fd);
         }},
        {"folder fsync", Kind::Floor, [](const std::string& dir, int) { fsyncPath(dir); }},
        {.name = "recipe, 1 new file",
         .kind = Kind::Recipe,
         .op = [](const std::string& dir, int i) { recipes(dir, i, 1); },
         .fresh = true},
        {.name = "commit, 1 new file",
         .kind = Kind::Commit,
         .op = [](const std::string& dir, int i) { commitFiles(dir, names(i, 1)); },
         .against = "recipe, 1 new file",
         .fresh = true},
        {.name = "recipe, 10 new files",
         .kind = Kind::Recipe,
         .op = [](const std::string& dir, int i) { recipes(dir, i, 10); },
         .fresh = true},
        {.name = "commit, 10 new files",
         .kind = Kind::Commit,
         .op = [](const std::string& dir, int i) { commitFiles(dir, names(i, 10)); },
         .against = "recipe, 10 new files",
         .fresh = true},
        {.name = "recipe, 1,000 new files",
         .kind = Kind::Recipe,
         .op = [](const std::string& dir, int i) { recipes(dir, i, 1000); },
         .large = true},
        {.name = "commit, 1,000 new files",
         .kind = Kind::Commit,
         .op = [](const std::string& dir, int i) { commitFiles(dir, names(i, 1000)); },
         .against = "recipe, 1,000 new files",
         .large = true},
        {.name = "recipe, 1 file overwritten",
         .kind = Kind::Recipe,
         .op = [](const std::string& dir, int) { recipe(dir, "o"); },
         .fresh = true,
         .prepare = existing},
        {.name = "commit, 1 file overwritten",
         .kind = Kind::Commit,
         .op = [](const std::string& dir, int) { commitFiles(dir, {"o"}); },
         .against = "recipe, 1 file overwritten",
         .fresh = true,
         .prepare = existing},
#ifdef VELLIS_HAVE_SQLITE
        {.name = "SQLite, 1 row inserted",
         .kind = Kind::Reference,
         .op = [](const std::string& dir, int) { sqliteCommit(dir, 1, false); },
         .against = "recipe, 1 new file",
         .shared = true},
        {.name = "SQLite, 10 rows inserted",
         .kind = Kind::Reference,
         .op = [](const std::string& dir, int) { sqliteCommit(dir, 10, false); },
         .against = "recipe, 10 new files",
         .shared = true},
        {.name = "SQLite, 1 row replaced",
         .kind = Kind::Reference,
         .op = [](const std::string& dir, int) { sqliteCommit(dir, 1, true); },
         .against = "recipe, 1 file overwritten",
         .shared = true},
#endif
    };
    return table;
}

const Row* rowNamed(const std::string& name) {
    for (const Row& r : rows())
        if (r.name == name) return &r;
    return nullptr;
}

// What is measured: a row, in a folder used before or in a fresh folder per operation. On the
// command line a fresh case is the row's name followed by kFresh.
struct Case {
    const Row* row;
    bool fresh;
};
const std::string kFresh = " (new folder)";

std::string caseName(const Case& c) { return c.row->name + (c.fresh ? kFresh : ""); }

bool findCase(const std::string& name, Case& c) {
    bool fresh = name.size() > kFresh.size() && name.ends_with(kFresh);
    const Row* r = rowNamed(fresh ? name.substr(0, name.size() - kFresh.size()) : name);
    if (!r || (fresh && !r->fresh)) return false;
    c = {r, fresh};
    return true;
}

std::vector<Case> cases() {
    std::vector<Case> v;
    for (const Row& r : rows()) {
        v.push_back({&r, false});
        if (r.fresh) v.push_back({&r, true});
    }
    return v;
}

// Folder `i` of a fresh case under `dir`, made and readied before it is measured.
std::string freshFolder(const std::string& dir, const Row& r, int i) {
    std::string f = dir + "/f" + std::to_string(i);
    makeFolder(f);
    if (r.prepare) r.prepare(f, i);
    return f;
}

// So that the fresh folders made for a round are on the device before it is timed, and their
// creation is not what the round's first flush pays for.
void syncFileSystem(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) abort();
    syncfs(fd);
    close(fd);
}

// Medians in µs of `rounds` interleaved rounds of `each` operations of every case, each case in a
// folder of its own: a used one, which its first, unmeasured operation has made known, or a fresh
// folder per operation, made before the round.
void latencies(const std::string& base, int rounds, int each) {
    std::vector<Case> all = cases();
    std::vector<std::string> dirs;
    std::vector<std::vector<double>> times(all.size());
    std::vector<int> next(all.size(), 0);
    for (size_t c = 0; c < all.size(); ++c) {
        dirs.push_back(base + "/" + std::to_string(c));
        makeFolder(dirs[c]);
        if (!all[c].fresh) {
            if (all[c].row->prepare) all[c].row->prepare(dirs[c], -1);
            all[c].row->op(dirs[c], -1);
        }
    }
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::vector<std::string>> folders(all.size());
        for (size_t c = 0; c < all.size(); ++c)
            if (all[c].fresh)
                for (int i = 0; i < each; ++i) folders[c].push_back(freshFolder(dirs[c], *all[c].row, r * each + i));
        syncFileSystem(base);
        // Each round starts at another case, so that none always follows the same neighbour.
        for (size_t k = 0; k < all.size(); ++k) {
            size_t c = (k + static_cast<size_t>(r)) % all.size();
            const Operation& op = all[c].row->op;
            int ops = all[c].row->large ? 1 : each;
            auto t0 = Clock::now();
            for (int i = 0; i < ops; ++i) op(all[c].fresh ? folders[c][i] : dirs[c], next[c]++);
            times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / ops);
        }
    }
    auto medianOf = [&](const std::string& row, bool fresh) {
        for (size_t c = 0; c < all.size(); ++c)
            if (all[c].row->name == row && all[c].fresh == fresh) return median(times[c]);
        return 0.0;
    };
    printf(
        "| operation | folder used before, µs | against the recipe | folder new to the process, µs |"
        " against the recipe |\n|---|---:|---:|---:|---:|\n");
    for (const Row& row : rows()) {
        printf("| %s", row.name.c_str());
        for (bool fresh : {false, true}) {
            if (fresh && !row.fresh) {
                printf(" | | ");
                continue;
            }
            double m = medianOf(row.name, fresh);
            printf(" | %.1f | ", m);
            if (!row.against.empty()) printf("%.2fx", m / medianOf(row.against, fresh));
        }
        printf(" |\n");
    }
}

// Operations per second of `procs` processes doing `row`'s operation for `seconds`, each in a
// folder of its own that it used before (or all in `base`, for a shared row). They start together
// once all have made their first operation, so that their windows are one.
double throughput(const std::string& base, const Row& row, int procs, double seconds) {
    makeFolder(base);
#ifdef VELLIS_HAVE_SQLITE
    if (row.kind == Kind::Reference) sqliteCreate(base);
#endif
    auto dirOf = [&](int p) { return row.shared ? base : base + "/p" + std::to_string(p); };
    std::vector<long> counts = benchio::startTogether(
        procs,
        [&](int p) {
            std::string dir = dirOf(p);
            makeFolder(dir);
            if (row.prepare) row.prepare(dir, -1);
            row.op(dir, -1);
        },
        [&](int p) {
            std::string dir = dirOf(p);
            long n = 0;
            auto until = Clock::now() + std::chrono::duration<double>(seconds);
            while (Clock::now() < until) row.op(dir, static_cast<int>(n++));
            return n;
        });
    long total = 0;
    for (long n : counts) total += n;
    return static_cast<double>(total) / seconds;
}

// Medians of `turns` turns of `seconds` each, the kinds taking turns so that a change of the
// machine's load in between falls on all of them alike.
void processes(const std::string& dir, double seconds, int turns, const std::vector<int>& counts) {
    std::vector<const Row*> kinds = {rowNamed("commit, 1 new file"), rowNamed("recipe, 1 new file")};
    if (const Row* reference = rowNamed("SQLite, 1 row inserted")) kinds.push_back(reference);
    printf("| processes | commits/s, 1 new file each | recipe/s | against the recipe |%s\n|---:|---:|---:|---:|%s\n",
           kinds.size() > 2 ? " SQLite/s, 1 row each, one database | against the recipe |" : "",
           kinds.size() > 2 ? "---:|---:|" : "");
    for (int p : counts) {
        std::string sub = dir + "/procs" + std::to_string(p);
        makeFolder(sub);
        std::vector<std::vector<double>> rates(kinds.size());
        for (int t = 0; t < turns; ++t)
            for (size_t k = 0; k < kinds.size(); ++k) {
                // Eight processes fill gigabytes of tmpfs in a turn: each turn's files go when it ends.
                std::string turn = sub + "/" + std::to_string(k) + "-" + std::to_string(t);
                rates[k].push_back(throughput(turn, *kinds[k], p, seconds));
                std::filesystem::remove_all(turn);
            }
        double ours = median(rates[0]), hand = median(rates[1]);
        printf("| %d | %.0f | %.0f | %.2fx |", p, ours, hand, ours / hand);
        if (kinds.size() > 2) printf(" %.0f | %.2fx |", median(rates[2]), median(rates[2]) / hand);
        printf("\n");
    }
}

// The folders a fresh case's `n` counted operations run in, made by a run of their own so that
// making them is not counted.
void prepareCount(const std::string& dir, const Case& c, int n) {
    if (!c.fresh) return;
    for (int i = 0; i < n; ++i) freshFolder(dir, *c.row, i);
}

// The operation `n` times after one that starts the engine and, but for fresh cases, makes the
// folder known; a run of none counts that start alone.
void count(const std::string& dir, const Case& c, int n) {
    const Row& row = *c.row;
    std::string used = dir + "/used";
    makeFolder(used);
    if (row.prepare) row.prepare(used, -1);
    row.op(used, -1);
    for (int i = 0; i < n; ++i) row.op(c.fresh ? dir + "/f" + std::to_string(i) : used, i);
}

}  // namespace

// cost_bench latency DIR ROUNDS EACH | cost_bench procs DIR SECONDS TURNS P... | cost_bench cases |
// cost_bench prepare DIR CASE N | cost_bench count DIR CASE N
int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    memset(block, 'v', sizeof block);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cases" && argc == 2) {
        // What cost.sh counts system calls of: all but the device floor.
        for (const Case& c : cases())
            if (c.row->kind != Kind::Floor) printf("%s\n", caseName(c).c_str());
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: cost_bench latency|procs|cases|prepare|count DIR ...\n");
        return 2;
    }
    std::string dir = argv[2];
    makeFolder(dir);
    Case c{};
    if (mode == "latency" && argc == 5) {
        latencies(dir, atoi(argv[3]), atoi(argv[4]));
    } else if (mode == "procs" && argc >= 6) {
        std::vector<int> counts;
        for (int i = 5; i < argc; ++i) counts.push_back(atoi(argv[i]));
        processes(dir, atof(argv[3]), atoi(argv[4]), counts);
    } else if (mode == "prepare" && argc == 5 && findCase(argv[3], c)) {
        prepareCount(dir, c, atoi(argv[4]));
    } else if (mode == "count" && argc == 5 && findCase(argv[3], c)) {
        count(dir, c, atoi(argv[4]));
    } else {
        return 2;
    }
    return 0;
}
