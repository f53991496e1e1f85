// The soak's native half: transactions of mixed work through the Win32 layer alone, where the
// allocator's own count of bytes in use and the descriptor table must stay flat to the byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "winapi/windows.h"

namespace {

// A journal of the test's own, set before the engine's first call.
std::string scratchBase() {
    struct stat st;
    return stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

const std::string& stateHome() {
    static const std::string dir = [] {
        std::string tmpl = scratchBase() + "/vellis-soak-state-XXXXXX";
        std::string d = mkdtemp(tmpl.data());
        setenv("XDG_STATE_HOME", d.c_str(), 1);
        return d;
    }();
    return dir;
}

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

size_t bytesInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class NativeSoak : public ::testing::Test {
  protected:
    void SetUp() override {
        stateHome();
        std::string tmpl = scratchBase() + "/vellis-soak-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "' '" + stateHome() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    // One transaction; the mix turns with i so that every path comes round often.
    void oneTransaction(int i) {
        WCHAR desc[] = {'s', 0};
        HANDLE tx = CreateTransaction(nullptr, nullptr, TRANSACTION_DO_NOT_PROMOTE, 0, 0, 0, desc);
        ASSERT_NE(tx, INVALID_HANDLE_VALUE);
        std::string slot = std::to_string(i % 16);
        std::u16string f = wide(dir + "/f" + slot), g = wide(dir + "/g" + slot), d = wide(dir + "/d" + slot);
        HANDLE h = CreateFileTransactedW(f.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, i % 4 ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr,
                                         tx, nullptr, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_EQ(write(static_cast<int>(reinterpret_cast<intptr_t>(h)), "soak", 4), 4);
        FILETIME t{static_cast<DWORD>(i), 30000000};
        SetFileTime(h, nullptr, nullptr, &t);
        GetFileTime(h, nullptr, nullptr, &t);
        CloseHandle(h);
        WIN32_FILE_ATTRIBUTE_DATA data;
        GetFileAttributesTransactedW(f.c_str(), GetFileExInfoStandard, &data, tx);
        switch (i % 5) {
            case 0:
                DeleteFileTransactedW(g.c_str(), tx);
                CopyFileTransactedW(f.c_str(), g.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS, tx);
                break;
            case 1:
                DeleteFileTransactedW(g.c_str(), tx);
                MoveFileTransactedW(f.c_str(), g.c_str(), nullptr, nullptr, MOVEFILE_COPY_ALLOWED, tx);
                break;
            case 2:
                if (!CreateDirectoryTransactedW(nullptr, d.c_str(), nullptr, tx))
                    RemoveDirectoryTransactedW(d.c_str(), tx);
                break;
            case 3:
                SetFileAttributesTransactedW(f.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, tx);
                SetFileAttributesTransactedW(f.c_str(), 0, tx);
                break;
            default:
                DeleteFileTransactedW(f.c_str(), tx);
                break;
        }
        std::u16string pattern = wide(dir + "/*");
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileTransactedW(pattern.c_str(), FindExInfoStandard, &found, FindExSearchNameMatch,
                                                 nullptr, 0, tx);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        while (FindNextFileW(search, &found)) {
        }
        if (i % 7 == 0) {
            // Left open: closing the transaction must not strand it. Failures leave nothing either.
            std::u16string missing = wide(dir + "/missing/x");
            EXPECT_EQ(CreateFileTransactedW(missing.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0x80, nullptr, tx,
                                            nullptr, nullptr),
                      INVALID_HANDLE_VALUE);
        } else {
            FindClose(search);
        }
        if (i % 3 == 0) {
            RollbackTransaction(tx);
        } else if (i % 11 != 0) {
            CommitTransaction(tx);
        }
        CloseHandle(tx);  // ends the ones neither committed nor rolled back
        if (i % 7 == 0) FindClose(search);
    }

    std::string dir;
};

TEST_F(NativeSoak, TenThousandTransactionsLeaveTheHeapAndTheDescriptorsAsTheyWere) {
    for (int i = 0; i < 1000; ++i) oneTransaction(i);  // caches and tables reach their size
    size_t bytes = bytesInUse();
    size_t descriptors = openDescriptors();
    for (int i = 1000; i < 11000; ++i) oneTransaction(i);
    size_t bytesAfter = bytesInUse();
    std::printf("native soak: heap in use %zu -> %zu bytes, descriptors %zu -> %zu\n", bytes, bytesAfter, descriptors,
                openDescriptors());
    // A leak of a byte a transaction would show as 10 KB; a few KB of slack are a table's growth.
    EXPECT_LT(bytesAfter, bytes + 8 * 1024);
    EXPECT_EQ(openDescriptors(), descriptors);
}

}  // namespace
