// The commit record: what was written reads back, and a damaged record reads as never written.
#include "../../txfs/src/record.h"

#include <gtest/gtest.h>

namespace {

std::vector<txfs::Op> sample() {
    std::vector<txfs::Op> ops(3);
    ops[0].type = txfs::Op::Place;
    ops[0].src = "/a/.~vls.x.1";
    ops[0].dst = "/a/f";
    ops[1].type = txfs::Op::Rename;
    ops[1].dev = 7;
    ops[1].ino = 1ull << 40;
    ops[1].src = "/a";
    ops[1].dst = "/b\nwith newline";
    ops[2].type = txfs::Op::SetTime;
    ops[2].sec = -5;
    ops[2].nsec = 999999999;
    ops[2].src = "/b/f";
    return ops;
}

TEST(CommitRecord, RoundTrips) {
    std::vector<txfs::Op> back;
    ASSERT_TRUE(txfs::decodeRecord(txfs::encodeRecord(sample()), back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].dst, "/b\nwith newline");
    EXPECT_EQ(back[1].ino, 1ull << 40);
    EXPECT_EQ(back[2].sec, -5);
    EXPECT_EQ(back[2].type, txfs::Op::SetTime);
}

TEST(CommitRecord, TruncatedOrCorruptedIsRefused) {
    std::string bytes = txfs::encodeRecord(sample());
    std::vector<txfs::Op> back = sample();
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(txfs::decodeRecord(bytes.substr(0, n), back)) << n;
    for (size_t i = 0; i < bytes.size(); i += 7) {
        std::string bad = bytes;
        bad[i] ^= 0x10;
        EXPECT_FALSE(txfs::decodeRecord(bad, back)) << i;
    }
    EXPECT_FALSE(txfs::decodeRecord(bytes + "x", back));
    // A refused record yields no operation at all, not the ones read before the damage.
    EXPECT_TRUE(back.empty());
}

// What a replay must sync is named as it is once the whole log is replayed: a later rename of a
// folder carries what was gathered below it, and only that.
TEST(CommitRecord, TouchedPathsFollowLaterRenames) {
    auto op = [](txfs::Op::Type type, std::string src, std::string dst = {}) {
        txfs::Op o;
        o.type = type;
        o.src = std::move(src);
        o.dst = std::move(dst);
        return o;
    };
    using T = txfs::Op;
    struct Case {
        const char* name;
        std::vector<txfs::Op> ops;
        std::vector<std::string> touched;
    };
    const Case cases[] = {
        {"files only", {op(T::Place, "/a/.~s1", "/a/f"), op(T::Unlink, "/b/g")}, {"/a", "/b"}},
        {"a folder renamed after a change inside it",
         {op(T::Place, "/a/d/.~s1", "/a/d/f"), op(T::SetTime, "/a/d/g"), op(T::Rename, "/a/d", "/a/e")},
         {"/a", "/a/e", "/a/e/g"}},
        {"a rename carries nothing from a name that merely starts alike",
         {op(T::Unlink, "/a/dx/f"), op(T::Rename, "/a/d", "/c/d")},
         {"/a", "/a/dx", "/c"}},
        {"renamed twice, and a change after the first",
         {op(T::Unlink, "/a/d/f"), op(T::Rename, "/a/d", "/b/d"), op(T::Unlink, "/b/d/g"), op(T::Rename, "/b", "/c")},
         {"/", "/a", "/c", "/c/d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(txfs::touchedPaths(c.ops), c.touched);
    }
}

}  // namespace
