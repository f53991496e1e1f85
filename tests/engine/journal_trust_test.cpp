// Which journal is trusted: recovery replays what the journal holds with the user's rights, so a
// folder is used only when it and every file in it are the user's own and nobody else may write
// them; a link to such a folder is followed; with no home, a private runtime folder, or none.
#include <pwd.h>

#include "../../txfs/src/record.h"
#include "users.h"

using namespace testsupport;

namespace {

const std::string kId(32, 'a');  // the transaction of the planted record

class JournalTrust : public AsRootTest {
  protected:
    // An intact commit record of a transaction whose process is gone, as recovery finds one.
    static void plantRecord(const std::string& journal, const std::vector<txfs::Op>& ops, uid_t owner,
                            mode_t mode = 0600) {
        for (const std::string& name : {"/stage-" + kId, "/commit-" + kId}) {
            writeFile(journal + name, name[1] == 's' ? "" : txfs::encodeRecord(ops));
            ASSERT_EQ(chown((journal + name).c_str(), owner, owner), 0);
            ASSERT_EQ(chmod((journal + name).c_str(), mode), 0);
        }
    }
    static txfs::Op opOn(txfs::Op::Type type, const std::string& path) {
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        txfs::Op op;
        op.type = type;
        op.src = path;
        op.dev = st.st_dev;
        op.ino = st.st_ino;
        return op;
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    }
    // A forged record that would open root's secret to all and put the attacker's file in place
    // of root's config; what it would do is checked undone by untouched().
    std::vector<txfs::Op> forged() {
        writeFile(p("secret"), "root only");
        chmod(p("secret").c_str(), 0600);
        writeFile(p("config"), "root's");
        writeFile(p("evil"), "attacker's");
        EXPECT_EQ(chown(p("evil").c_str(), kNobody, kNogroup), 0);
        txfs::Op open = opOn(txfs::Op::SetMode, p("secret"));
        open.value = 0666;
        txfs::Op place = opOn(txfs::Op::Place, p("evil"));
        place.dst = p("config");
        return {open, place};
    }
    void expectUntouched() {
        EXPECT_EQ(modeOf(p("secret")), 0600u);
        EXPECT_EQ(readFile(p("config")), "root's");
    }
    static void expectRefused(const ChildRun& run, const std::string& folder, const std::string& why) {
        EXPECT_EQ(run.status, 3) << run.output;
        EXPECT_NE(run.output.find("the journal folder " + folder + " is not used"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(why), std::string::npos) << run.output;
    }
    // A user id without a password entry, and so without a home.
    static uid_t homelessUid() {
        uid_t uid = 23456;
        while (getpwuid(uid)) ++uid;
        return uid;
    }
};

TEST_F(JournalTrust, AFolderAnotherUserMadeIsRefusedAndNothingReplayed) {
    std::string state = p("state"), journal = state + "/vellis";
    mkdir(state.c_str(), 0777);
    chmod(state.c_str(), 0777);  // a shared XDG_STATE_HOME, where the other user came first
    mkdir(journal.c_str(), 0700);
    ASSERT_EQ(chown(journal.c_str(), kNobody, kNogroup), 0);
    plantRecord(journal, forged(), kNobody);

    ChildRun run = runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"});
    expectRefused(run, journal, "belongs to uid 65534, not to you (uid 0)");
    expectUntouched();
    EXPECT_TRUE(exists(journal + "/commit-" + kId));
}

TEST_F(JournalTrust, AFolderOthersMayWriteIsRefused) {
    std::string state = p("state"), journal = state + "/vellis";
    mkdir(state.c_str(), 0755);
    mkdir(journal.c_str(), 0700);
    chmod(journal.c_str(), 0777);
    plantRecord(journal, forged(), 0);

    expectRefused(runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"}), journal,
                  "can be written by its group or others (mode 0777)");
    expectUntouched();
    EXPECT_EQ(modeOf(journal), 0777u) << "a folder others could fill is not quietly made private";
}

TEST_F(JournalTrust, AFileOfAnotherUserOrOpenToOthersInTheFolderIsRefused) {
    std::string state = p("state"), journal = state + "/vellis";
    mkdir(state.c_str(), 0755);
    mkdir(journal.c_str(), 0700);
    plantRecord(journal, forged(), kNobody);
    expectRefused(runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"}), journal, "-" + kId + " belongs to uid 65534");
    expectUntouched();

    plantRecord(journal, forged(), 0, 0666);
    expectRefused(runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"}), journal,
                  "can be written by its group or others (mode 0666)");
    expectUntouched();
}

TEST_F(JournalTrust, AFolderThatIsALinkToTheUsersOwnIsFollowedAndRecovered) {
    std::string real = p("real"), journal = real + "/vellis", state = p("state");
    mkdir(real.c_str(), 0755);
    mkdir(journal.c_str(), 0700);
    mkdir(state.c_str(), 0755);
    ASSERT_EQ(symlink(journal.c_str(), (state + "/vellis").c_str()), 0);
    // An interrupted commit: its staged content is to be placed over f.
    writeFile(p("f"), "old");
    std::string staged = p(".~vls." + kId + ".1");
    writeFile(staged, "committed");
    txfs::Op place = opOn(txfs::Op::Place, staged);
    place.dst = p("f");
    plantRecord(journal, {place}, 0);

    ChildRun run = runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readFile(p("f")), "committed") << "recovery did not run through the link";
    EXPECT_FALSE(exists(staged));
    EXPECT_FALSE(exists(journal + "/commit-" + kId));

    // A link to a folder that is not the user's own is refused as that folder would be.
    std::string theirs = p("theirs"), other = p("other-state");
    mkdir(theirs.c_str(), 0700);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNogroup), 0);
    mkdir(other.c_str(), 0755);
    ASSERT_EQ(symlink(theirs.c_str(), (other + "/vellis").c_str()), 0);
    expectRefused(runEngineChild({"XDG_STATE_HOME=" + other}, {"begin"}), other + "/vellis", "belongs to uid 65534");
}

TEST_F(JournalTrust, WithoutAHomeOnlyAPrivateRuntimeFolderIsUsed) {
    uid_t uid = homelessUid();
    ChildRun none = runEngineChild({"HOME=/nonexistent"}, {"begin"}, uid, uid);
    EXPECT_EQ(none.status, 3) << none.output;
    EXPECT_NE(none.output.find("no journal folder: there is no home directory"), std::string::npos) << none.output;
    EXPECT_NE(none.output.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << none.output;

    std::string run = p("run");
    mkdir(run.c_str(), 0700);
    ASSERT_EQ(chown(run.c_str(), uid, uid), 0);
    ChildRun own = runEngineChild({"XDG_RUNTIME_DIR=" + run}, {"begin"}, uid, uid);
    EXPECT_EQ(own.status, 0) << own.output;
    EXPECT_EQ(own.output, "began " + run + "/vellis\n");
    struct stat st;
    ASSERT_EQ(stat((run + "/vellis").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ASSERT_EQ(chmod(run.c_str(), 0755), 0);
    ChildRun open = runEngineChild({"XDG_RUNTIME_DIR=" + run}, {"begin"}, uid, uid);
    EXPECT_EQ(open.status, 3) << open.output;
    EXPECT_NE(open.output.find("is open to others (mode 0755)"), std::string::npos) << open.output;

    ASSERT_EQ(chmod(run.c_str(), 0700), 0);
    ASSERT_EQ(chown(run.c_str(), 0, 0), 0);
    ChildRun foreign = runEngineChild({"XDG_RUNTIME_DIR=" + run}, {"begin"}, uid, uid);
    EXPECT_EQ(foreign.status, 3) << foreign.output;
    EXPECT_NE(foreign.output.find("belongs to uid 0"), std::string::npos) << foreign.output;
}

// The refusal reaches the one who asked once, on standard error, naming the folder and the fault.
TEST_F(JournalTrust, ARefusalIsToldOnceOnStandardError) {
    std::string state = p("state"), journal = state + "/vellis";
    mkdir(state.c_str(), 0755);
    mkdir(journal.c_str(), 0777);
    chmod(journal.c_str(), 0777);
    ChildRun run = runEngineChild({"XDG_STATE_HOME=" + state}, {"begin"});
    std::string line = "vellis: the journal folder " + journal +
                       " is not used: it can be written by its group or others (mode 0777); no transaction can begin\n";
    EXPECT_EQ(run.output.substr(0, line.size()), line);
    EXPECT_EQ(run.output.find(line, line.size()), std::string::npos) << run.output;
}

}  // namespace
