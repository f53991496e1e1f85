// Concurrency: many threads running short transactions on overlapping files. No lost update,
// every refusal a conflict, no descriptor leaked, nothing staged left behind.
#include <atomic>
#include <thread>

#include "snapshot.h"

using namespace testsupport;

namespace {

class Concurrency : public ScratchTest {};

TEST_F(Concurrency, ShortTransactionsOnOverlappingFiles) {
    constexpr int kThreads = 8, kTransactions = 1000, kFiles = 4;
    for (int f = 0; f < kFiles; ++f) writeFile(p("counter" + std::to_string(f)), "0");
    {
        // The engine's own descriptors (its journal folder, lock file, stage file) are open from
        // the first transaction that stages on.
        auto warm = txfs::begin(0, "warm-up");
        txfs::OpenRequest req;
        req.write = true;
        txfs::OpenResult res;
        ASSERT_TRUE(txfs::open(*warm, p("counter0"), req, res).ok());
        close(res.fd);
        ASSERT_TRUE(txfs::rollback(*warm).ok());
        // A commit of two entries writes a record, into the commit log the process then holds.
        auto logged = txfs::begin(0, "warm-up");
        req.disposition = txfs::Disposition::CreateAlways;
        for (const char* n : {"warm1", "warm2"}) {
            ASSERT_TRUE(txfs::open(*logged, p(n), req, res).ok());
            close(res.fd);
        }
        ASSERT_TRUE(txfs::commit(*logged).ok());
    }
    int fdsBefore = openDescriptorCount();
    int tries[kThreads] = {};
    std::atomic<int> next{0}, committed[kFiles] = {}, refused{0}, unexpected{0}, conflicts{0};
    auto worker = [&](int seed) {
        // A refused transaction is tried again, a bounded number of times.
        for (int i = 0, attempt = 0; attempt > 0 || (i = next++) < kTransactions;) {
            int f = (i * 7 + seed) % kFiles;
            std::string path = p("counter" + std::to_string(f));
            auto tx = txfs::begin(0, "");
            txfs::OpenRequest req;
            req.read = req.write = true;
            txfs::OpenResult res;
            txfs::Status s = txfs::open(*tx, path, req, res);
            if (s.ok()) {
                char buf[32] = {};
                ssize_t n = pread(res.fd, buf, sizeof buf - 1, 0);
                std::string v = std::to_string(atoi(buf) + 1);
                if (n < 0 || ftruncate(res.fd, 0) != 0 || pwrite(res.fd, v.data(), v.size(), 0) < 0) ++unexpected;
                close(res.fd);
                // Some also race for one shared name.
                if (i % 5 == 0) {
                    txfs::Status m = txfs::makeDirectory(*tx, p("shared" + std::to_string(i % 3)));
                    if (!m.ok() && m.error != txfs::Error::NameReserved && m.error != txfs::Error::Exists) ++unexpected;
                }
                s = (i % 11 == 0) ? txfs::rollback(*tx) : txfs::commit(*tx);
                if (s.ok() && i % 11 != 0) ++committed[f];
            }
            attempt = 0;
            if (s.error == txfs::Error::Locked || s.error == txfs::Error::Conflict) {
                ++refused;
                if (s.error == txfs::Error::Conflict) ++conflicts;
                attempt = ++tries[seed] % 200 == 0 ? 0 : 1;
                std::this_thread::yield();
            } else if (!s.ok()) {
                ++unexpected;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();

    EXPECT_EQ(unexpected.load(), 0);
    int total = 0;
    for (int f = 0; f < kFiles; ++f) {
        EXPECT_EQ(readFile(p("counter" + std::to_string(f))), std::to_string(committed[f].load())) << f;
        total += committed[f];
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(openDescriptorCount(), fdsBefore);
    EXPECT_TRUE(stagedLeftovers(root).empty());
    printf("committed %d, refused %d (%d at commit) of %d\n", total, refused.load(), conflicts.load(), kTransactions);
}

}  // namespace
