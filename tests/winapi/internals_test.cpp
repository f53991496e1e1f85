// The layer's internals: handle table, last error, UTF-16 conversion, errno mapping, fault hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "internal.h"
#include "winapi/fault.h"

using namespace winapi;

namespace {

struct Counted : HandleObject {
    explicit Counted(std::atomic<int>* closes, Kind k = Kind::Transaction) : HandleObject(k), closes(closes) {}
    void onLastClose() override { ++*closes; }
    std::atomic<int>* closes;
};

}  // namespace

TEST(HandleTable, ValuesAreAlignedAboveDescriptorsAndFitIn31Bits) {
    std::atomic<int> closes{0};
    std::vector<HANDLE> hs;
    for (int i = 0; i < 100; ++i) hs.push_back(registerHandle(std::make_shared<Counted>(&closes)));
    std::set<HANDLE> unique(hs.begin(), hs.end());
    EXPECT_EQ(unique.size(), hs.size());
    for (HANDLE h : hs) {
        auto v = reinterpret_cast<uintptr_t>(h);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_GE(v, kTableHandleBase);
        EXPECT_LT(v, 0x80000000u);
        EXPECT_EQ(v % 4, 0u);
        EXPECT_TRUE(isTableHandle(h));
    }
    for (HANDLE h : hs) EXPECT_TRUE(unregisterHandle(h));
    EXPECT_EQ(closes.load(), 100);
}

TEST(HandleTable, LookupChecksKindAndClosedHandlesStayClosed) {
    std::atomic<int> closes{0};
    HANDLE t = registerHandle(std::make_shared<Counted>(&closes, HandleObject::Kind::Transaction));
    HANDLE s = registerHandle(std::make_shared<Counted>(&closes, HandleObject::Kind::Search));
    EXPECT_NE(lookupHandle(t, HandleObject::Kind::Transaction), nullptr);
    EXPECT_EQ(lookupHandle(t, HandleObject::Kind::Search), nullptr);
    EXPECT_NE(lookupHandle(s, HandleObject::Kind::Search), nullptr);

    auto held = lookupHandle(t, HandleObject::Kind::Transaction);
    EXPECT_TRUE(unregisterHandle(t));
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(unregisterHandle(t));  // a second close finds nothing and closes nothing
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(lookupHandle(t, HandleObject::Kind::Transaction), nullptr);
    EXPECT_EQ(held->kind, HandleObject::Kind::Transaction);  // a holder keeps the object alive

    // A fresh registration does not take the value just freed.
    HANDLE again = registerHandle(std::make_shared<Counted>(&closes));
    EXPECT_NE(again, t);
    unregisterHandle(again);
    unregisterHandle(s);
}

TEST(HandleTable, ForeignValuesAreNotTableHandles) {
    for (uintptr_t v :
         {uintptr_t(0), uintptr_t(3), uintptr_t(1023), kTableHandleBase + 2, uintptr_t(0x80000000u), uintptr_t(-1)}) {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        EXPECT_FALSE(isTableHandle(h)) << v;
        EXPECT_FALSE(unregisterHandle(h)) << v;
        EXPECT_EQ(lookupHandle(h, HandleObject::Kind::Transaction), nullptr) << v;
    }
    EXPECT_EQ(registerHandle(nullptr), INVALID_HANDLE_VALUE);
}

TEST(HandleTable, ConcurrentRegisterAndCloseLosesNothing) {
    std::atomic<int> closes{0};
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> threads;
    std::vector<std::vector<HANDLE>> seen(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                HANDLE h = registerHandle(std::make_shared<Counted>(&closes));
                seen[t].push_back(h);
                if (i % 2 == 0) unregisterHandle(h);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<HANDLE> live;
    for (auto& v : seen)
        for (size_t i = 1; i < v.size(); i += 2) EXPECT_TRUE(live.insert(v[i]).second);
    for (HANDLE h : live) EXPECT_TRUE(unregisterHandle(h));
    EXPECT_EQ(closes.load(), kThreads * kEach);
}

// A closed handle names nothing while thousands of objects come and go after it.
TEST(HandleTable, StaleHandleNamesNoLaterObject) {
    std::atomic<int> closes{0};
    HANDLE stale = registerHandle(std::make_shared<Counted>(&closes));
    ASSERT_TRUE(unregisterHandle(stale));
    for (int i = 0; i < 20000; ++i) {
        HANDLE h = registerHandle(std::make_shared<Counted>(&closes));
        ASSERT_NE(h, stale);
        ASSERT_EQ(lookupHandle(stale, HandleObject::Kind::Transaction), nullptr) << i;
        ASSERT_FALSE(unregisterHandle(stale)) << i;
        ASSERT_TRUE(unregisterHandle(h));
    }
}

// Lookups run without the table's lock while other threads close and register: a lookup finds
// the object registered under that very value or nothing, never a newer one in the same slot.
TEST(HandleTable, LookupsRacingClosesFindTheirOwnObjectOrNothing) {
    struct Named : HandleObject {
        Named() : HandleObject(Kind::Search) {}
        std::atomic<uintptr_t> value{0};
    };
    constexpr int kLive = 64;
    std::vector<std::atomic<uintptr_t>> current(kLive);
    auto make = [] {
        auto object = std::make_shared<Named>();
        HANDLE h = registerHandle(object);
        object->value = reinterpret_cast<uintptr_t>(h);
        return h;
    };
    for (auto& c : current) c = reinterpret_cast<uintptr_t>(make());
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, found{0};
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            ++started;
            for (unsigned i = t; !stop; ++i) {
                HANDLE h = reinterpret_cast<HANDLE>(current[i % kLive].load());
                auto object = lookupHandle(h, HandleObject::Kind::Search);
                if (!object) continue;
                ++found;
                // The value is set just after registering; 0 is a lookup that came first.
                uintptr_t v = static_cast<Named*>(object.get())->value;
                if (v != 0 && v != reinterpret_cast<uintptr_t>(h)) ++wrong;
            }
        });
    }
    // The closes race lookups that are under way: on a busy machine the readers may start late,
    // and the rounds go on until they have found something.
    while (started < 4) std::this_thread::yield();
    for (int round = 0; round < 20000 || (found == 0 && round < 20000000); ++round) {
        auto& slot = current[round % kLive];
        HANDLE old = reinterpret_cast<HANDLE>(slot.load());
        slot = reinterpret_cast<uintptr_t>(make());
        EXPECT_TRUE(unregisterHandle(old));
        EXPECT_EQ(lookupHandle(old, HandleObject::Kind::Search), nullptr);
    }
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0);
    for (auto& c : current) EXPECT_TRUE(unregisterHandle(reinterpret_cast<HANDLE>(c.load())));
}

TEST(LastError, IsPerThread) {
    SetLastError(1234);
    DWORD other = 1;
    std::thread([&] {
        other = GetLastError();
        SetLastError(99);
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Utf16, RoundTripsEveryPlane) {
    const std::u16string wide = u"a\u00e9\u20ac\U0001F600z\u30c6";
    std::string utf8;
    ASSERT_TRUE(utf16ToUtf8(wide.c_str(), utf8));
    EXPECT_EQ(utf8, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z\xe3\x83\x86");
    EXPECT_EQ(utf8ToUtf16(utf8), wide);
}

TEST(Utf16, UnpairedSurrogatesAreRefused) {
    // U+DC00 to U+DC7F stand for no byte (those are ASCII); two escapes that spell UTF-8 would be
    // a second spelling of "\u00e9".
    const std::u16string bad[] = {u"\xD800",
                                  std::u16string(u"a\xDC00"),
                                  std::u16string(u"\xD800"
                                                 u"a"),
                                  std::u16string(u"\xDC00\xD800"),
                                  std::u16string(u"\xDC7F"),
                                  std::u16string(u"\xDCC3\xDCA9"),
                                  std::u16string(u"\xDCFF\xD800")};
    std::string out;
    for (const auto& s : bad) EXPECT_FALSE(utf16ToUtf8(s.data(), s.size(), out));
    EXPECT_FALSE(utf16ToUtf8(nullptr, out));
    // A pair cut by the length is unpaired too.
    const std::u16string pair = u"\U0001F600";
    EXPECT_FALSE(utf16ToUtf8(pair.data(), 1, out));
    // Counted input may carry 0s; they convert as they are.
    const char16_t withNul[] = {u'a', 0, u'b'};
    ASSERT_TRUE(utf16ToUtf8(withNul, 3, out));
    EXPECT_EQ(out, std::string("a\0b", 3));
}

// A name on POSIX is any bytes: each byte that is not UTF-8 stands for itself as U+DC80 + (byte -
// 0x80), and comes back as that byte, so every name read can be used again.
TEST(Utf16, BytesThatAreNotUtf8RoundTripAsLoneSurrogates) {
    const std::string bad[] = {"\xff",
                               "\x80",
                               "\xc0\xaf" /* overlong */,
                               "\xed\xa0\x80" /* surrogate */,
                               "\xf4\x90\x80\x80" /* above U+10FFFF */,
                               "\xe2\x82" /* cut short */,
                               "\xe9t\xe9" /* Latin-1 */,
                               "\xe2\x82\xc3\xa9" /* cut short, then UTF-8 */};
    for (const auto& s : bad) {
        std::string name = "x" + s + "y";
        std::u16string wide = utf8ToUtf16(name);
        EXPECT_EQ(wide.front(), u'x');
        EXPECT_EQ(wide.back(), u'y');
        for (char16_t c : wide.substr(1, wide.size() - 2))
            EXPECT_TRUE((c >= 0xDC80 && c <= 0xDCFF) || c == u't' || c == 0xE9) << name;
        std::string back;
        ASSERT_TRUE(utf16ToUtf8(wide.data(), wide.size(), back)) << name;
        EXPECT_EQ(back, name);
        WCHAR units[16];
        ASSERT_EQ(utf8ToUtf16(name, units, 16), wide.size());
        EXPECT_EQ(std::u16string(units, wide.size()), wide);
    }
    EXPECT_EQ(utf8ToUtf16("\xff"), u"\xDCFF");
    EXPECT_EQ(utf8ToUtf16("\xe2\x82\xc3\xa9"), u"\xDCE2\xDC82\u00e9");
}

TEST(ErrnoMapping, MatchesWhatWindowsReports) {
    struct Case {
        int e;
        bool parent;
        DWORD want;
    } cases[] = {
        {ENOENT, false, ERROR_FILE_NOT_FOUND},      {ENOENT, true, ERROR_PATH_NOT_FOUND},
        {ENOTDIR, false, ERROR_PATH_NOT_FOUND},     {EEXIST, false, ERROR_FILE_EXISTS},
        {ENOTEMPTY, false, ERROR_DIR_NOT_EMPTY},    {EMFILE, false, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, false, ERROR_TOO_MANY_OPEN_FILES}, {ENOSPC, false, ERROR_DISK_FULL},
        {EDQUOT, false, ERROR_DISK_FULL},           {EACCES, false, ERROR_ACCESS_DENIED},
        {EPERM, false, ERROR_ACCESS_DENIED},        {EISDIR, false, ERROR_ACCESS_DENIED},
        {EROFS, false, ERROR_WRITE_PROTECT},        {ENAMETOOLONG, false, ERROR_FILENAME_EXCED_RANGE},
        {EXDEV, false, ERROR_NOT_SAME_DEVICE},      {EBUSY, false, ERROR_SHARING_VIOLATION},
        {EINVAL, false, ERROR_INVALID_PARAMETER},   {ENOMEM, false, ERROR_NOT_ENOUGH_MEMORY},
        {ENOLCK, false, ERROR_NOT_ENOUGH_MEMORY},   {EIO, false, ERROR_READ_FAULT},
        {EBADF, false, ERROR_INVALID_HANDLE},       {ELOOP, false, ERROR_CANT_RESOLVE_FILENAME},
        {EHOSTDOWN, false, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) EXPECT_EQ(errnoToWin32(c.e, c.parent), c.want) << c.e;
}

TEST(FaultHook, FiresOnceOnTheChosenCallWithTheChosenCode) {
    VellisClearFaults();
    VellisArmFault("SomeFunction", 1234, 2);
    SetLastError(0);
    EXPECT_FALSE(injectedFault("OtherFunction"));
    EXPECT_FALSE(injectedFault("SomeFunction"));
    EXPECT_FALSE(injectedFault("SomeFunction"));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(injectedFault("SomeFunction"));
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_FALSE(injectedFault("SomeFunction"));

    VellisArmFault("SomeFunction", 5, 0);
    VellisClearFaults();
    EXPECT_FALSE(injectedFault("SomeFunction"));
}
