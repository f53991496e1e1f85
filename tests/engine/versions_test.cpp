// Two versions of the library meet in one journal: records and logs of the first format are
// replayed whatever this build writes, later ones are left alone and named, and a journal whose
// shared files are of a later version is refused with both versions named.
// SPDX-License-Identifier: Apache-2.0
#include <cstdio>

#include "../../txfs/src/codec.h"
#include "../../txfs/src/commitlog.h"
#include "../../txfs/src/locktable.h"
#include "../../txfs/src/record.h"
#include "../../txfs/src/stagefile.h"
#include "users.h"

using namespace testsupport;

namespace {

// The journal files of a process that is gone.
std::string recordFile(const std::string& process) { return "commit-" + process + "-" + std::string(32, 'b'); }
std::string logFile(const std::string& process) { return "log-" + process; }

void putLe(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// A record as version 1 lays it out (record.h), written here byte by byte so that it stays the
// first format's whatever encodeRecord writes later.
std::string version1Record(const std::vector<txfs::Op>& ops) {
    std::string out = "VLSREC01";
    putLe(out, ops.size(), 4);
    for (const txfs::Op& op : ops) {
        putLe(out, op.type, 1);
        putLe(out, op.dev, 8);
        putLe(out, op.ino, 8);
        putLe(out, op.value, 4);
        putLe(out, static_cast<uint64_t>(op.sec), 8);
        putLe(out, static_cast<uint64_t>(op.nsec), 8);
        putLe(out, op.src.size(), 4);
        out += op.src;
        putLe(out, op.dst.size(), 4);
        out += op.dst;
    }
    putLe(out, txfs::crc32(out, out.size()), 4);
    return out;
}

// A commit log of one place whose marker says "decided", as version 1 lays it out
// (commitlog.cpp); `header` replaces the marker's first eight bytes.
std::string version1Log(const std::string& record, const std::string& header = "VLSLOG01") {
    std::string marker = header;
    putLe(marker, 1, 4);  // decided
    putLe(marker, 1, 4);  // one place
    putLe(marker, record.size(), 4);
    marker += record.substr(record.size() - 4);
    putLe(marker, txfs::crc32(marker, 24), 4);
    marker.resize(512, '\0');
    std::string log = marker + record;
    log.resize(16384, '\0');
    return log;
}

// The header of the version after this build's.
std::string laterHeader(const char* name, uint32_t current) {
    char text[9];
    snprintf(text, sizeof text, "%s%02u", name, current + 1);
    return text;
}

class TwoVersions : public ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        journal = txfs::journalDirectory();  // this process's start-up recovery is behind us
        writeFile(p("a"), "a");
        struct stat st;
        ASSERT_EQ(lstat(p("a").c_str(), &st), 0);
        rename.type = txfs::Op::Rename;
        rename.dev = st.st_dev;
        rename.ino = st.st_ino;
        rename.src = p("a");
        rename.dst = p("b");
    }
    void TearDown() override {
        for (const std::string& n : testsupport::journalLeftovers(journal)) unlink((journal + "/" + n).c_str());
        ScratchTest::TearDown();
    }
    // What recovery says about the journal planted with `name` holding `bytes`.
    std::string recoverWith(const std::string& name, const std::string& bytes) {
        writeFile(journal + "/" + name, bytes);
        testing::internal::CaptureStderr();
        txfs::recover();
        return testing::internal::GetCapturedStderr();
    }
    std::string journal;
    txfs::Op rename;
};

TEST_F(TwoVersions, ARecordOfTheFirstFormatIsReplayedInAFileAndInALog) {
    for (bool inLog : {false, true}) {
        SCOPED_TRACE(inLog ? "in a log" : "in a file");
        writeFile(p("a"), "a");
        struct stat st;
        ASSERT_EQ(lstat(p("a").c_str(), &st), 0);
        rename.ino = st.st_ino;
        std::string record = version1Record({rename});
        recoverWith(inLog ? logFile("feedface0") : recordFile("feedface0"), inLog ? version1Log(record) : record);
        EXPECT_FALSE(exists(p("a")));
        EXPECT_EQ(readFile(p("b")), "a");
        EXPECT_TRUE(journalLeftovers(journal).empty()) << "a finished record and a gone process's log stay";
        unlink(p("b").c_str());
    }
}

// Neither replayed (what it does cannot be read here) nor set aside as damaged (a later version
// replays it), and what its process staged stays for it.
TEST_F(TwoVersions, ARecordOfALaterFormatIsLeftAloneAndNamed) {
    std::string later = version1Record({rename});
    later.replace(0, 8, laterHeader("VLSREC", txfs::kRecordVersion));
    struct Case {
        const char* what;
        std::string process, file, bytes;
        uint32_t version;
    } cases[] = {
        {"a record file of a later format", "feedface1", recordFile("feedface1"), later, txfs::kRecordVersion + 1},
        {"a log of a later format", "feedface2", logFile("feedface2"),
         version1Log(version1Record({rename}), laterHeader("VLSLOG", txfs::kLogVersion)), txfs::kLogVersion + 1},
        {"a record of a later format in a log of the first", "feedface3", logFile("feedface3"), version1Log(later),
         txfs::kRecordVersion + 1},
    };
    mkdir(p("d").c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string staged = p("d/") + txfs::stagedPrefix() + c.process + ".1.1";
        writeFile(staged, "staged");
        writeFile(journal + "/stage-" + c.process, p("d") + '\0');
        for (int time = 0; time < 2; ++time) {
            std::string said = recoverWith(c.file, c.bytes);
            EXPECT_TRUE(exists(p("a"))) << "replayed";
            EXPECT_FALSE(exists(p("b"))) << "replayed";
            EXPECT_EQ(readFile(journal + "/" + c.file), c.bytes) << "changed";
            EXPECT_FALSE(exists(journal + "/" + c.file + ".damaged")) << "set aside as damaged";
            EXPECT_TRUE(exists(journal + "/stage-" + c.process)) << "its stage file went";
            EXPECT_TRUE(exists(staged)) << "what it staged went";
            if (time == 0) {
                std::string named = std::string(getenv("XDG_STATE_HOME")) + "/vellis/" + c.file;
                EXPECT_NE(said.find(named + " is of format version " + std::to_string(c.version) +
                                    ", later than this library reads"),
                          std::string::npos)
                    << said;
            } else {
                EXPECT_EQ(said, "") << "said once";
            }
        }
        unlink((journal + "/" + c.file).c_str());
        txfs::recover();
        EXPECT_FALSE(exists(staged)) << "once it is gone, the staging of a gone process is cleaned";
    }
}

// The journal's shared files as the child that begins finds them, made in a fresh folder.
struct Journal {
    const char* what;
    std::string format;  // the format file's bytes; none when empty
    uint32_t stateVersion;
    uint16_t lockTableVersion;
    std::string refusal;  // empty: it is used; `@` stands for the folder
};

class SharedFiles : public ScratchTest, public ::testing::WithParamInterface<Journal> {};

TEST_P(SharedFiles, OfAnotherVersionAreRefusedWithBothVersionsNamed) {
    const Journal& c = GetParam();
    std::string home = p("state"), folder = home + "/vellis";
    mkdir(home.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
    if (!c.format.empty()) writeFile(folder + "/format", c.format);
    // A page of the previous builds: a sequence that moved, no version word.
    std::string page;
    putLe(page, 6, 4);
    page.resize(32, '\0');
    putLe(page, c.stateVersion, 4);
    page.resize(4096, '\0');
    writeFile(folder + "/state", page);
    if (c.lockTableVersion) {
        std::string header;
        putLe(header,
              uint64_t(txfs::LockTable::kMagic) << 32 | uint64_t(c.lockTableVersion) << 16 |
                  txfs::LockTable::kLog2Buckets,
              8);
        writeFile(folder + "/locktable", header);
    }
    ChildRun run = runEngineChild({"XDG_STATE_HOME=" + home}, {"write", p("f"), "content"});
    if (c.refusal.empty()) {
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(readFile(p("f")), "content");
        EXPECT_EQ(readFile(folder + "/format"), "vellis journal format 1\n");
        std::string now = readFile(folder + "/state");
        ASSERT_GE(now.size(), 36u);
        EXPECT_EQ(now.substr(32, 4), std::string("\1\0\0\0", 4)) << "the page is not marked version 1";
        EXPECT_GE(static_cast<uint8_t>(now[0]), 8u) << "the page's sequence was not carried on";
        return;
    }
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("refused: the journal folder " + folder + " is not used: "), std::string::npos)
        << run.output;
    std::string refusal = c.refusal;
    if (size_t at = refusal.find('@'); at != std::string::npos) refusal.replace(at, 1, folder);  // by its name
    EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
    EXPECT_FALSE(exists(p("f")));
    EXPECT_EQ(readFile(folder + "/state").substr(32, 4), page.substr(32, 4)) << "a page of another layout changed";
    if (!c.format.empty()) EXPECT_EQ(readFile(folder + "/format"), c.format);
}

INSTANTIATE_TEST_SUITE_P(
    Journals, SharedFiles,
    ::testing::Values(
        Journal{"PreviousBuild", "", 0, 0, ""}, Journal{"ThisBuild", "vellis journal format 1\n", 1, 1, ""},
        Journal{"LaterFormat", "vellis journal format 2\n", 0, 0,
                "it is of journal format version 2, and this library shares only version 1"},
        Journal{"NoFormat", "vellis journal format two\n", 0, 0, "its format file names no journal format"},
        Journal{"LaterStatePage", "", 2, 0, "its state page is of version 2, and this library shares only version 1"},
        Journal{"LaterLockTable", "", 0, 2,
                "the lock table @/locktable is of version 2, and this library shares only version 1"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
