// The engine's diagnostics as the library fetches them: held once listened to, handed out whole
// and in order, to standard error before, past the cap, and at exit for what nobody fetched.
// SPDX-License-Identifier: Apache-2.0
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace {

// Checks where a diagnostic ends up: on standard error or in a queue that the caller drains.
// txfs::report puts messages in, VellisListenDiagnostics turns holding on, and next() takes one
// message out through VellisNextDiagnostic. Listening is state shared by the whole process, so the
// test that expects plain standard error output has to run before one that listens in the same
// process.
struct Fetched {
    DWORD level;
    std::u16string text;
};

// The reported length counts the terminator, so a fetched text is one unit shorter. On level 0 no
// text was handed out; the length is carried back as that many question marks, and a caller reads
// it with text.size().
Fetched next() {
    WCHAR buffer[256];
    DWORD length = 0;
    DWORD level = VellisNextDiagnostic(buffer, 256, &length);
    if (level == 0) return {0, std::u16string(length, u'?')};
    return {level, std::u16string(buffer, length - 1)};
}

TEST(Diagnostics, GoToStandardErrorUntilTheLibraryListens) {
    testing::internal::CaptureStderr();
    txfs::report(txfs::Level::Warning, "the journal folder /x is not used");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellis: the journal folder /x is not used\n");
}

TEST(Diagnostics, OnceListenedToAreHeldAndHandedOutWithTheirLevels) {
    ASSERT_TRUE(VellisListenDiagnostics());
    testing::internal::CaptureStderr();
    txfs::report(txfs::Level::Warning, "first");
    txfs::report(txfs::Level::Error, "a name not UTF-8: /t/\xff");
    txfs::report(txfs::Level::Info, std::string(300, 'x'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    Fetched f = next();
    EXPECT_EQ(f.level, VELLIS_DIAGNOSTIC_WARNING);
    EXPECT_EQ(f.text, u"first");
    f = next();
    EXPECT_EQ(f.level, VELLIS_DIAGNOSTIC_ERROR);
    EXPECT_EQ(f.text, u"a name not UTF-8: /t/\xDCFF");  // the layer's spelling of a stray byte
    // Too long for the buffer: the size it needs, and it waits for a larger one.
    f = next();
    EXPECT_EQ(f.level, 0u);
    EXPECT_EQ(f.text.size(), 301u);
    std::vector<WCHAR> large(301);
    DWORD length = 0;
    EXPECT_EQ(VellisNextDiagnostic(large.data(), 301, &length), VELLIS_DIAGNOSTIC_INFO);
    EXPECT_EQ(length, 301u);
    EXPECT_EQ(std::u16string(large.data()), std::u16string(300, u'x'));
}

TEST(Diagnostics, ReportsOfManyThreadsAllArriveEachInItsOrder) {
    ASSERT_TRUE(VellisListenDiagnostics());
    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t)
        reporters.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                txfs::report(txfs::Level::Warning, std::to_string(t) + " " + std::to_string(i));
        });
    std::vector<int> seen(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
        // Fetching starts while the reporters may still be running and nothing is retried, so the
        // loop relies on each fetch yielding a message; an empty result would make stoi throw.
        Fetched f = next();
        std::string text(f.text.begin(), f.text.end());
        int t = std::stoi(text.substr(0, text.find(' ')));
        // Threads may interleave freely, but "2 17" is accepted only after 0 to 16 from thread 2.
        EXPECT_EQ(std::stoi(text.substr(text.find(' ') + 1)), seen[t]++) << text;
    }
    for (std::thread& r : reporters) r.join();
}

TEST(Diagnostics, PastTheCapGoToStandardErrorAndNoneIsLost) {
    ASSERT_TRUE(VellisListenDiagnostics());
    // Exactly 1000 messages fill the queue, provided it starts empty. Only one is fetched below,
    // so 999 stay held when the test ends.
    for (int i = 0; i < 1000; ++i) txfs::report(txfs::Level::Warning, "held " + std::to_string(i));
    testing::internal::CaptureStderr();
    txfs::report(txfs::Level::Warning, "one too many");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellis: one too many\n");
    EXPECT_EQ(next().text, u"held 0");
}

TEST(Diagnostics, WhatNobodyFetchedGoesToStandardErrorAtExit) {
    // The statement runs in a child process, so exit ends only the child, and the pattern is
    // matched against the child's standard error.
    EXPECT_EXIT(
        {
            VellisListenDiagnostics();
            txfs::report(txfs::Level::Warning, "left for nobody");
            exit(0);
        },
        testing::ExitedWithCode(0), "vellis: left for nobody\n");
}

}  // namespace
