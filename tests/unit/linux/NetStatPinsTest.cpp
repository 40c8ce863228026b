// The readings of the pinned kernel iterator, on sockets the test's own
// helpers hold: the descriptor walk and the iterators that stand in for it,
// and the filter of signed files. These tests need BPF (root, a kernel with
// type information); they are skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1
// says that the machine has none.

#include "linux/iter/NetStatPins.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetKernelOffer.h"

#include "BpfTests.h"
#include "DiagTestSupport.h"
#include "Holder.h"
#include "IterTestSupport.h"
#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

// Every rung of the iterator's ladder gives the signed processes' rows
// alike, and none of any other process: the walk of their descriptor tables
// through typed pointers, the same walk with checked reads (a kernel before
// 6.2), either walk with the processes it leaves alone read through the
// iterator over every process's files (a kernel that cannot narrow one),
// the iterators narrowed to each process (a kernel without the walk's loop
// helper), and the iterator over every process's files alone. Each rung is
// forced by limiting what the kernel offers, on pins of its own.
TEST(NetStatPins, EveryRungGivesTheTopRungsRows)
{
    REQUIRE_BPF();
    TempDir dir;
    // File names of the test's own: the kernel's filter compares names, and
    // other tests' holders run at the same time.
    Holder holder(helperCopy(dir, "sockholder", "iter-every-" + std::to_string(getpid())));
    Holder unsigned_(helperCopy(dir, "sockholder", "iter-unsigned-" + std::to_string(getpid())));
    // And descriptors over several words of the table's bitmap, and so many
    // that the walk leaves the process to be read by itself.
    Holder many(holder.path(), {holder.path(), "--connections", "100"});
    Holder most(holder.path(), {holder.path(), "--connections", "300"});
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(unsigned_.ready());
    ASSERT_TRUE(many.ready());
    ASSERT_TRUE(most.ready());
    CNetLogger log(__LINE__, __FILE__, "test");
    const CNetKernelOffer& offered = kernelOffer(log);
    ASSERT_TRUE(offered.m_bLoop && offered.m_bNarrowedFiles) << offered.text();

    struct Rung
    {
        const char* name;
        bool typed, loop, narrowed;
        const char* loaded; // the trace of the walk loaded
    };
    const Rung rungs[] = {
        {"typed walk", true, true, true, "The descriptor walk loaded: through typed pointers"},
        {"checked walk", false, true, true, "The descriptor walk loaded: with checked reads"},
        {"typed walk, not narrowed", true, true, false, "The descriptor walk loaded: through typed pointers"},
        {"checked walk, not narrowed", false, true, false, "The descriptor walk loaded: with checked reads"},
        {"each process", false, false, true, "The descriptor walk loaded: none"},
        {"every process", false, false, false, "The descriptor walk loaded: none"},
    };
    auto described = [](const CNetSockRows& rows)
    {
        std::multiset<std::string> out;
        for (const brenquil_sock_row& r : rows)
            out.insert(std::to_string(r.pid) + "/" + std::to_string(r.fd) + "/" + std::to_string(r.inode) +
                       "/" + std::to_string(r.local_port) + "-" + std::to_string(r.remote_port) + "/" +
                       std::to_string(r.state));
        return out;
    };
    std::multiset<std::string> top;
    for (const Rung& rung : rungs)
    {
        SCOPED_TRACE(rung.name);
        if (rung.typed && !offered.m_bTypedLoads)
            continue; // a kernel before 6.2: the checked walk is its top rung
        CNetKernelOffer limit = offered;
        limit.m_bTypedLoads = rung.typed;
        limit.m_bLoop = rung.loop;
        limit.m_bNarrowedFiles = rung.narrowed;
        OfferLimit limited(limit);
        IterOwner owner;
        CNetIterPins pins(owner.id());
        CNetSockRows rows;
        std::string why;
        TraceCapture capture;
        ASSERT_TRUE(pins.read(log, {holder.path()}, rows, why)) << why;
        EXPECT_NE(capture.text().find(rung.loaded), std::string::npos) << capture.text();
        if (top.empty())
        {
            top = described(rows);
            EXPECT_EQ(rows.size(), 8u + 201u + 601u) << "the holders' listeners, connections and UDP sockets";
            const std::set<unsigned> pids = {static_cast<unsigned>(holder.pid()),
                                             static_cast<unsigned>(many.pid()),
                                             static_cast<unsigned>(most.pid())};
            for (const brenquil_sock_row& r : rows)
                EXPECT_EQ(pids.count(r.pid), 1u) << r.pid;
        }
        else
        {
            EXPECT_EQ(described(rows), top);
        }
    }
}

// A process whose executable has a signed file name but is another file,
// still linked, in the scanner's mount namespace, cannot be signed: the
// kernel passes it over, files and all.
TEST(NetStatPins, AnotherFileOfASignedNameIsNotWalked)
{
    REQUIRE_BPF();
    TempDir signedDir;
    TempDir otherDir;
    const std::string name = "iter-same-" + std::to_string(getpid());
    Holder holder(helperCopy(signedDir, "sockholder", name));
    Holder other(helperCopy(otherDir, "sockholder", name));
    ASSERT_TRUE(holder.ready());
    ASSERT_TRUE(other.ready());
    IterOwner owner;
    CNetLogger log(__LINE__, __FILE__, "test");
    CNetIterPins pins(owner.id());
    CNetSockRows rows;
    std::string why;
    ASSERT_TRUE(pins.read(log, {holder.path()}, rows, why)) << why;
    std::set<unsigned> pids;
    for (const brenquil_sock_row& r : rows)
        pids.insert(r.pid);
    EXPECT_EQ(pids, std::set<unsigned>{static_cast<unsigned>(holder.pid())});

    // A signed name that could not be looked at (not "not there") may name
    // the other file: the names alone decide then.
    const std::string unlookable = "/" + std::string(300, 'x') + "/" + name;
    rows.clear();
    pids.clear();
    ASSERT_TRUE(pins.read(log, {holder.path(), unlookable}, rows, why)) << why;
    for (const brenquil_sock_row& r : rows)
        pids.insert(r.pid);
    EXPECT_EQ(pids,
              (std::set<unsigned>{static_cast<unsigned>(holder.pid()), static_cast<unsigned>(other.pid())}));
}

// A signed file replaced on disk after a reading put its inode in force:
// the reading can tell (a reading in which that happened is made again),
// and the next reading walks the program started from the new file as well
// as the one still running the old.
TEST(NetStatPins, ASignedFileReplacedIsToldAndTheNextReadingSeesItsProgram)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string name = "iter-replaced-" + std::to_string(getpid());
    Holder before(helperCopy(dir, "sockholder", name));
    ASSERT_TRUE(before.ready());
    const std::string path = before.path();
    IterOwner owner;
    CNetLogger log(__LINE__, __FILE__, "test");
    CNetIterPins pins(owner.id());
    CNetSockRows rows;
    std::string why;
    ASSERT_TRUE(pins.read(log, {path}, rows, why)) << why;
    EXPECT_FALSE(pins.inodesMoved({path}));

    TempDir other;
    const std::string fresh = helperCopy(other, "sockholder", name);
    ASSERT_EQ(::rename(fresh.c_str(), path.c_str()), 0);
    EXPECT_TRUE(pins.inodesMoved({path}));
    Holder after(path);
    ASSERT_TRUE(after.ready());

    rows.clear();
    ASSERT_TRUE(pins.read(log, {path}, rows, why)) << why;
    EXPECT_FALSE(pins.inodesMoved({path}));
    std::set<unsigned> pids;
    for (const brenquil_sock_row& r : rows)
        pids.insert(r.pid);
    EXPECT_EQ(pids,
              (std::set<unsigned>{static_cast<unsigned>(before.pid()), static_cast<unsigned>(after.pid())}));
}
