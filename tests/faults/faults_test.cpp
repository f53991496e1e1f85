// Commit under faults, through the seam: a step after the commit point that fails, the tree
// changed from outside under a transaction, a file system turned read-only, a damaged record, a
// final mode that cannot be given.
#include "faults.h"

#include <atomic>
#include <thread>

using namespace faults;

namespace {

// Says both what the commit gave and whether it counts as committed: a failure must leave it not.
void commitSaying(txfs::Transaction& tx, const Reporter& out) {
    txfs::Status s = txfs::commit(tx);
    out.say("commit " + statusText(s));
    out.say(std::string("committed ") + (s.committed ? "yes" : "no"));
}

// The same with the seam on and one rule failing a call of the commit.
void commitUnder(const seam::Rule& rule, txfs::Transaction& tx, const Reporter& out) {
    seam::start();
    seam::add(rule);
    commitSaying(tx, out);
    seam::stop();
}

// ---- 1. A replay step that fails after the commit point ---------------------------------------

// The commit is decided: it fails with the cause, keeps its record, readers see the committed
// state or the cause, and the next begin of any transaction of the user completes it.
void replayFailure(const Faults& t, const std::string& root, int err, const char* engineError) {
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!t.changeThree(*tx)) return 3;
        seam::start();
        seam::add(failRename("/bravo", err, -1));  // stays until the file system heals
        out.say("commit " + statusText(txfs::commit(*tx)));
        out.say("records " + std::to_string(journalLeftovers().size()));
        auto reader = txfs::begin(0, "");
        for (const char* n : {"alpha", "bravo", "charlie"})
            out.say(std::string("read ") + n + " " + readThrough(*reader, root + "/" + n));
        seam::stop();  // healed
        auto later = txfs::begin(0, "");
        out.say("after " + readThrough(*later, root + "/bravo"));
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    std::vector<std::string> commit = r.find("commit");
    ASSERT_EQ(commit.size(), 3u);
    EXPECT_EQ(commit[1], engineError) << "a failed replay step must fail the commit";
    EXPECT_EQ(commit[2], std::to_string(err));
    EXPECT_NE(r.find("records"), (std::vector<std::string>{"records", "0"})) << "the record is kept to complete it";
    const std::map<std::string, std::string> committed = {
        {"alpha", "=new alpha"}, {"bravo", "=new bravo"}, {"charlie", "=new charlie"}};
    for (const auto& [name, content] : committed) {
        for (const std::string& l : r.lines) {
            if (l.rfind("read " + name + " ", 0) != 0) continue;
            std::string seen = l.substr(6 + name.size());
            EXPECT_TRUE(seen == content || seen == std::string("!") + engineError)
                << name << " reads " << seen << " while the commit is unfinished: neither committed nor the cause";
        }
    }
    EXPECT_EQ(r.find("after"), (std::vector<std::string>{"after", "=new", "bravo"}));
    t.expectThreeCommitted();
}

TEST_F(Faults, AReplayRenameFailingWithAnIoErrorFailsTheCommitWhichTheNextBeginCompletes) {
    setUpThree();
    replayFailure(*this, root, EIO, "Io");
}

TEST_F(Faults, AReplayRenameFailingOnAFullDiskFailsTheCommitWhichTheNextBeginCompletes) {
    setUpThree();
    replayFailure(*this, root, ENOSPC, "NoSpace");
}

TEST_F(Faults, ACommitWhoseReplayFailedIsCompletedByRecoveryOnceItsProcessIsGone) {
    setUpThree();
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx)) return 3;
        seam::start();
        seam::add(failRename("/bravo", EIO, 1));
        out.say("commit " + statusText(txfs::commit(*tx)));
        return 0;  // and the process ends without another call
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Io", std::to_string(EIO)}));
    EXPECT_EQ(journalLeftovers().size(), 2u) << "the record and the stage file wait for recovery";
    ASSERT_EQ(recoverInChild(), 0);
    expectThreeCommitted();
}

TEST_F(Faults, AReplayFailureIsCompletedByTheNextCommitOfTheUser) {
    setUpThree();
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx)) return 3;
        auto other = txfs::begin(0, "");  // begun before the failure
        if (!put(*other, p("delta"), "delta")) return 3;
        seam::start();
        seam::add(failRename("/bravo", EIO, 1));
        out.say("commit " + statusText(txfs::commit(*tx)));
        seam::stop();
        out.say("other " + statusText(txfs::commit(*other)));
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Io", std::to_string(EIO)}));
    EXPECT_EQ(r.find("other"), (std::vector<std::string>{"other", "None", "0"}));
    EXPECT_EQ(testsupport::readFile(p("delta")), "delta");
    expectThreeCommitted();
}

// The same through the Win32 layer: CommitTransaction fails with the Windows code of the cause.
TEST_F(Faults, CommitTransactionGivesTheWindowsCodeOfAFailedReplay) {
    const std::pair<int, DWORD> causes[] = {{EIO, 1117u /* ERROR_IO_DEVICE */}, {ENOSPC, ERROR_DISK_FULL}};
    for (auto [err, code] : causes) {
        SCOPED_TRACE(err);
        removeBelow(root);
        removeAll(journalDir());
        ChildResult r = inChild([&](const Reporter& out) {
            static WCHAR desc[] = u"faults";
            HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, desc);
            for (const char* leaf : {"alpha", "bravo"}) {  // two entries: a commit with a record
                std::string name = p(leaf);
                std::u16string wide(name.begin(), name.end());
                HANDLE h = CreateFileTransactedW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr, tx, nullptr, nullptr);
                if (h == INVALID_HANDLE_VALUE) return 3;
                if (write(static_cast<int>(reinterpret_cast<intptr_t>(h)), "a", 1) != 1) return 3;
                CloseHandle(h);
            }
            seam::start();
            seam::add(failRename("/bravo", err, 1));
            BOOL ok = CommitTransaction(tx);
            DWORD last = GetLastError();
            out.say("commit " + std::to_string(ok) + " " + std::to_string(last));
            seam::stop();
            CloseHandle(tx);
            return 0;
        });
        ASSERT_EQ(r.exit, 0);
        EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "0", std::to_string(code)}));
    }
}

// ---- 2. A sync after the replay that fails ---------------------------------------------------

TEST_F(Faults, AFailingSyncOfAParentAfterTheReplayFailsTheCommitWhichIsSyncedLater) {
    setUpThree();
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx)) return 3;
        seam::start();
        seam::Rule sync;
        sync.fn = "fsync";
        sync.pathHas = root;  // the parent, once the replay renamed into it
        sync.err = EIO;
        sync.afterFn = "rename";
        sync.afterPath2Has = root + "/alpha";
        seam::add(sync);
        out.say("commit " + statusText(txfs::commit(*tx)));
        out.say("records " + std::to_string(journalLeftovers().size()));
        seam::clearRules();
        uint64_t before = seam::calls("fsync");
        auto later = txfs::begin(0, "");
        out.say("fsyncs " + std::to_string(seam::calls("fsync") - before));
        seam::stop();
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Io", std::to_string(EIO)}))
        << "a change not known to be durable is no success";
    EXPECT_NE(r.find("records"), (std::vector<std::string>{"records", "0"})) << "the record is kept until it is synced";
    std::vector<std::string> fsyncs = r.find("fsyncs");
    ASSERT_EQ(fsyncs.size(), 2u);
    EXPECT_GT(std::stoi(fsyncs[1]), 0) << "the next begin syncs what the failed sync left";
    expectThreeCommitted();
}

// ---- 3. A parent renamed or removed from outside between the change and the commit -------------

struct OutsideCase {
    const char* name;
    std::function<void(const std::string& root)> outside;
};

TEST_F(Faults, ANewEntryWhoseParentChangedFromOutsideGivesAConflictAndLeavesNothing) {
    const OutsideCase cases[] = {
        {"renamed", [](const std::string& r) { rename((r + "/d").c_str(), (r + "/d2").c_str()); }},
        {"removed", [](const std::string& r) { testsupport::removeAll(r + "/d"); }},
        {"replaced",
         [](const std::string& r) {
             rename((r + "/d").c_str(), (r + "/d2").c_str());
             mkdir((r + "/d").c_str(), 0755);
         }},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        removeBelow(root);
        mkdir(p("d").c_str(), 0755);
        testsupport::writeFile(p("d/old"), "old");
        ChildResult r = inChild([&](const Reporter& out) {
            auto tx = txfs::begin(0, "");
            if (!put(*tx, p("d/new"), "new") || !txfs::makeDirectory(*tx, p("d/newdir")).ok()) return 3;
            c.outside(root);
            out.say("commit " + statusText(txfs::commit(*tx)));
            return 0;
        });
        ASSERT_EQ(r.exit, 0);
        EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Conflict", "0"}));
        EXPECT_FALSE(exists(p("d/new")));
        EXPECT_FALSE(exists(p("d2/new")));
        EXPECT_FALSE(exists(p("d/newdir")));
        EXPECT_TRUE(stagedOutside("d2").empty()) << "nothing staged is left: " << ::testing::PrintToString(staged());
        EXPECT_TRUE(journalLeftovers().empty());
    }
}

TEST_F(Faults, AnEntryMovedIntoADirectoryRenamedFromOutsideGivesAConflict) {
    for (bool alone : {true, false}) {  // a commit of one entry has no record; with two it has
        SCOPED_TRACE(alone ? "alone" : "with another entry");
        removeBelow(root);
        mkdir(p("d").c_str(), 0755);
        testsupport::writeFile(p("f"), "f");
        ChildResult r = inChild([&](const Reporter& out) {
            auto tx = txfs::begin(0, "");
            if (!txfs::rename(*tx, p("f"), p("d/f")).ok()) return 3;
            if (!alone && !put(*tx, p("other"), "other")) return 3;
            rename(p("d").c_str(), p("d2").c_str());
            out.say("commit " + statusText(txfs::commit(*tx)));
            return 0;
        });
        ASSERT_EQ(r.exit, 0);
        EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Conflict", "0"}))
            << "a rename into a directory that is gone cannot have happened";
        EXPECT_EQ(testsupport::readFile(p("f")), "f");
        EXPECT_FALSE(exists(p("other")));
        EXPECT_TRUE(staged().empty());
        EXPECT_TRUE(journalLeftovers().empty());
    }
}

// A plain program takes the new name between the change and the commit: alone, the commit's one
// rename finds it taken (it never replaces); with another entry the last check does.
TEST_F(Faults, ANewNameTakenFromOutsideBeforeTheCommitGivesAConflictAndKeepsTheirFile) {
    for (bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "alone" : "with another entry");
        removeBelow(root);
        ChildResult r = inChild([&](const Reporter& out) {
            auto tx = txfs::begin(0, "");
            if (!put(*tx, p("new"), "the transaction's")) return 3;
            if (!alone && !put(*tx, p("other"), "other")) return 3;
            testsupport::writeFile(p("new"), "theirs");
            txfs::Status s = txfs::commit(*tx);
            out.say("commit " + statusText(s) + (s.committed ? " committed" : " rolled-back"));
            out.say("about " + s.path);
            return 0;
        });
        ASSERT_EQ(r.exit, 0);
        EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Conflict", "0", "rolled-back"}));
        EXPECT_EQ(r.find("about"), (std::vector<std::string>{"about", p("new")}));
        EXPECT_EQ(testsupport::readFile(p("new")), "theirs");
        EXPECT_FALSE(exists(p("other")));
        EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
        EXPECT_TRUE(journalLeftovers().empty());
    }
}

// ---- 4. The check for outside changes runs after the staged data is durable --------------------

TEST_F(Faults, AnOutsideChangeDuringTheFsyncOfStagedDataIsCaught) {
    const OutsideCase cases[] = {
        {"a write to the entry",
         [](const std::string& r) {
             int fd = ::open((r + "/f").c_str(), O_WRONLY | O_APPEND);
             if (fd >= 0 && write(fd, " and an outside write", 21) == 21) close(fd);
         }},
        {"a rename of the parent", [](const std::string& r) { rename((r + "/d").c_str(), (r + "/d2").c_str()); }},
    };
    for (const OutsideCase& c : cases) {
        SCOPED_TRACE(c.name);
        removeBelow(root);
        testsupport::writeFile(p("f"), "committed");
        mkdir(p("d").c_str(), 0755);
        ChildResult r = inChild([&](const Reporter& out) {
            auto tx = txfs::begin(0, "");
            if (!put(*tx, p("f"), "the transaction's") || !put(*tx, p("d/new"), "new")) return 3;
            seam::start();
            bool done = false;
            seam::onCall([&](const seam::Call& call) {
                // While the commit makes the first staged file durable, someone else acts.
                if (!done && std::string(call.fn) == "fsync" && call.path.find("/.~vls.") != std::string::npos) {
                    done = true;
                    c.outside(root);
                }
            });
            out.say("commit " + statusText(txfs::commit(*tx)));
            out.say(done ? "acted" : "never acted");
            seam::stop();
            return 0;
        });
        ASSERT_EQ(r.exit, 0);
        ASSERT_FALSE(r.find("acted").empty()) << "the commit made no staged file durable";
        EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Conflict", "0"}));
        EXPECT_NE(testsupport::readFile(p("f")), "the transaction's") << "the outside change was overwritten";
        EXPECT_FALSE(exists(p("d/new")) || exists(p("d2/new")));
        EXPECT_TRUE(stagedOutside("d2").empty()) << ::testing::PrintToString(staged());
    }
}

// ---- 6. The file system turns read-only between the changes and the commit ---------------------

// Everything that would change the tree fails with EROFS, as after `mount -o remount,ro`.
class ReadOnly : public seam::Observer {
  public:
    explicit ReadOnly(std::string root) : root_(std::move(root)) {}
    bool on = true;
    bool replace(const seam::Call& c, long& result) override {
        std::string fn = c.fn;
        bool under = c.path.rfind(root_, 0) == 0 || c.path2.rfind(root_, 0) == 0;
        if (!on || !under || fn == "fsync" || fn == "fdatasync" || fn == "close") return false;
        if ((fn == "open" || fn == "openat") && (c.flags & O_ACCMODE) == O_RDONLY && !(c.flags & (O_CREAT | O_TRUNC)))
            return false;
        errno = EROFS;
        result = -1;
        return true;
    }

  private:
    std::string root_;
};

// It fails, and ends whole: either before its commit point, when nothing is applied and recovery
// removes the staging it could not remove itself; or after it, saying so, when recovery (once the
// file system is writable again) completes it.
TEST_F(Faults, AReadOnlyRemountBeforeTheCommitFailsItCleanlyAndRecoveryLeavesItWhole) {
    setUpThree();
    mkdir(p("d").c_str(), 0755);
    Tree before = treeOf(root, {});
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx) || !txfs::makeDirectory(*tx, p("d/newdir")).ok() ||
            !txfs::removeFile(*tx, p("charlie")).ok())
            return 3;
        seam::start();
        ReadOnly ro(root);
        seam::observe(&ro);
        commitSaying(*tx, out);
        seam::stop();  // remounted read-write, and the process ends
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    std::vector<std::string> commit = r.find("commit");
    ASSERT_EQ(commit.size(), 3u);
    EXPECT_NE(commit[1], "None") << "nothing was applied: the commit cannot succeed";
    EXPECT_EQ(treeOf(root, {}), before) << "nothing could be applied";
    bool committed = r.find("committed") == std::vector<std::string>{"committed", "yes"};
    ASSERT_EQ(recoverInChild(), 0);
    std::vector<std::string> left;
    Tree after = treeOf(root, {}, &left);
    if (committed) {
        EXPECT_EQ(testsupport::readFile(p("alpha")), "new alpha") << "a commit past its commit point is completed";
        EXPECT_TRUE(exists(p("d/newdir")));
        EXPECT_FALSE(exists(p("charlie")));
    } else {
        EXPECT_EQ(after, before) << "a commit that failed before its commit point applies nothing";
    }
    EXPECT_TRUE(left.empty()) << "what could not be removed stays listed for recovery: "
                              << ::testing::PrintToString(left);
    EXPECT_TRUE(journalLeftovers().empty());
}

// A commit with one entry needs no record: its one rename is the commit point. Failed, it
// changed nothing.
TEST_F(Faults, TheFailedRenameOfACommitOfOneEntryChangesNothingAndLeavesNothing) {
    testsupport::writeFile(p("charlie"), "old charlie");
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!put(*tx, p("charlie"), "new charlie")) return 3;
        seam::Rule rule;
        rule.fn = "rename";
        rule.path2Has = "/charlie";
        commitUnder(rule, *tx, out);
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Io", std::to_string(EIO)}));
    EXPECT_EQ(r.find("committed"), (std::vector<std::string>{"committed", "no"}));
    EXPECT_EQ(testsupport::readFile(p("charlie")), "old charlie");
    ASSERT_EQ(recoverInChild(), 0);
    EXPECT_EQ(testsupport::readFile(p("charlie")), "old charlie");
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
    EXPECT_TRUE(journalLeftovers().empty());
}

// ---- 7. A damaged record after a partial replay -----------------------------------------------

TEST_F(Faults, ADamagedRecordAfterAPartialReplayIsKeptAsideNamedOnceAndItsStagingKept) {
    setUpThree();
    ChildResult r = inChild([&](const Reporter&) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx)) return 3;
        seam::start();
        seam::Rule crash;  // dies in the replay, after alpha is placed
        crash.fn = "rename";
        crash.path2Has = "/bravo";
        crash.action = seam::Action::Crash;
        crash.exitCode = 77;
        seam::add(crash);
        txfs::commit(*tx);
        return 0;
    });
    ASSERT_EQ(r.exit, 77);
    ASSERT_EQ(testsupport::readFile(p("alpha")), "new alpha");
    std::string name = testsupport::damageDecidedRecord(journalDir());
    ASSERT_FALSE(name.empty());
    std::string record = journalDir() + "/" + name;
    std::string damaged = testsupport::readFile(record);
    std::vector<std::string> stagedBefore = staged();
    ASSERT_EQ(stagedBefore.size(), 2u) << "bravo and charlie wait in their staging";

    std::string err = base + "/stderr";
    ChildResult rec = inChild([&](const Reporter&) {
        int fd = ::open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, 2);
        close(fd);
        txfs::journalDirectory();
        return 0;
    });
    ASSERT_EQ(rec.exit, 0);

    // The damaged bytes are kept, under another name.
    std::string keptAs;
    std::vector<std::string> all;
    testsupport::walk(journalDir(), "", all);
    for (const std::string& rel : all)
        if (testsupport::readFile(journalDir() + "/" + rel) == damaged) keptAs = rel;
    EXPECT_FALSE(keptAs.empty()) << "the damaged record was deleted";
    EXPECT_FALSE(exists(record)) << "the damaged record stays where recovery would take it again";
    // One line on standard error names it.
    std::string said = testsupport::readFile(err);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    size_t slash = keptAs.rfind('/');
    EXPECT_NE(said.find(slash == std::string::npos ? keptAs : keptAs.substr(slash + 1)), std::string::npos)
        << "the line does not name the kept file: " << said;
    // The staged content the record may still place is kept.
    EXPECT_EQ(staged(), stagedBefore);
    bool bravoKept = false;
    for (const std::string& s : staged())
        if (testsupport::readFile(p(s)) == "new bravo") bravoKept = true;
    EXPECT_TRUE(bravoKept);
}

// No success for a change that did not happen: the final mode of a new entry is set just before
// the commit point, and a failure there must fail the commit, which then applies nothing.
TEST_F(Faults, AFailingChmodOfANewEntrysFinalModeFailsTheCommitBeforeItsCommitPoint) {
    setUpThree();
    Tree before = treeOf(root, {});
    ChildResult r = inChild([&](const Reporter& out) {
        auto tx = txfs::begin(0, "");
        if (!changeThree(*tx)) return 3;
        seam::Rule rule;
        rule.fn = "fchmod";
        rule.pathHas = "/.~vls.";  // given through the staged file's own descriptor
        commitUnder(rule, *tx, out);
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("commit"), (std::vector<std::string>{"commit", "Io", std::to_string(EIO)}))
        << "a new file would be committed with its staging mode";
    EXPECT_EQ(r.find("committed"), (std::vector<std::string>{"committed", "no"}));
    ASSERT_EQ(recoverInChild(), 0);
    EXPECT_EQ(treeOf(root, {}), before);
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
}

// ---- 8. More records under way than the commit log has places ---------------------------------

// A record that finds no free place in the log goes to a file of its own, in the same groups as
// the records in the log; every commit still applies whole and leaves nothing behind.
TEST_F(Faults, RecordsThatFindTheLogFullGoToFilesAndEveryCommitApplies) {
    constexpr int kThreads = 8, kEach = 20;
    auto stem = [&](int t, int i) { return p("t" + std::to_string(t) + "-" + std::to_string(i)); };
    ChildResult r = inChild([&](const Reporter& out) {
        setenv("VELLIS_TXFS_LOG_PLACES", "1", 1);  // read when the engine first needs the log
        seam::start();
        seam::keepLog(true);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    auto tx = txfs::begin(0, "");
                    std::string s = stem(t, i);
                    if (!put(*tx, s + "a", s) || !put(*tx, s + "b", s) || !txfs::commit(*tx).ok()) ++failed;
                }
            });
        for (std::thread& t : threads) t.join();
        seam::keepLog(false);
        int markers = 0, files = 0;
        for (const seam::Call& c : seam::log()) {
            std::string fn = c.fn;
            if (fn == "pwrite" && c.path.find("/log-") != std::string::npos && c.result == testsupport::kLogMarker)
                ++markers;
            if (fn == "rename" && c.path2.find("/commit-") != std::string::npos) ++files;
        }
        out.say("failed " + std::to_string(failed.load()));
        out.say("records " + std::to_string(markers) + " " + std::to_string(files));
        return 0;
    });
    ASSERT_EQ(r.exit, 0);
    EXPECT_EQ(r.find("failed"), (std::vector<std::string>{"failed", "0"}));
    std::vector<std::string> records = r.find("records");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[1], "0") << "no record went to the log";
    EXPECT_NE(records[2], "0") << "no record found the log full";
    printf("log markers written %s, records in files %s\n", records[1].c_str(), records[2].c_str());
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            for (const char* side : {"a", "b"}) EXPECT_EQ(testsupport::readFile(stem(t, i) + side), stem(t, i));
    EXPECT_TRUE(staged().empty()) << ::testing::PrintToString(staged());
    EXPECT_TRUE(journalLeftovers().empty()) << ::testing::PrintToString(journalLeftovers());
}

}  // namespace
