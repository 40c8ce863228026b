// The readings of the pinned kernel iterator, on sockets the test's own
// helpers hold: the descriptor walk and the iterators that stand in for it,
// and the filter of signed files. These tests need BPF (root, a kernel with
// type information); they are skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1
// says that the machine has none.

#include "linux/iter/NetStatPins.h"

#include "control/NetLogger.h"

#include "BpfTests.h"
#include "DiagTestSupport.h"
#include "Holder.h"
#include "IterTestSupport.h"
#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace
{

// Whether the running kernel is release major.minor or later.
bool kernelAtLeast(int major, int minor)
{
    struct utsname name;
    int got[2] = {0, 0};
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &got[0], &got[1]) != 2)
        return false;
    return got[0] > major || (got[0] == major && got[1] >= minor);
}

} // namespace

// Every reading gives the signed processes' rows alike, and none of any
// other process: the walk of their descriptor tables through typed
// pointers, the same walk with checked reads (a kernel before 6.2), the
// iterators narrowed to each process (a kernel without the walk's loop
// helper), and the iterator over every process's files (a kernel that
// cannot narrow one).
TEST(NetStatPins, EveryReadingGivesTheWalkedRows)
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
    IterOwner owner;
    IterOwner checkedOwner;
    CNetLogger log(__LINE__, __FILE__, "test");
    CNetIterPins pins(owner.id());
    CNetIterPins checkedPins(checkedOwner.id());
    CNetSockRows walked;
    CNetSockRows checked;
    CNetSockRows narrowed;
    CNetSockRows every;
    std::string why;
    {
        TraceCapture capture;
        ASSERT_TRUE(pins.read(log, {holder.path()}, walked, why)) << why;
        if (kernelAtLeast(6, 2))
        {
            EXPECT_NE(capture.text().find("The descriptor walk loaded: through typed pointers"),
                      std::string::npos)
                << capture.text();
        }
    }
    CNetIterPins::useCheckedWalk(true);
    const bool checkedRead = checkedPins.read(log, {holder.path()}, checked, why);
    CNetIterPins::useCheckedWalk(false);
    ASSERT_TRUE(checkedRead) << why;
    ASSERT_TRUE(pins.readEachProcess(log, narrowed, why)) << why;
    ASSERT_TRUE(pins.readEveryProcess(every, why)) << why;
    auto described = [](const CNetSockRows& rows)
    {
        std::multiset<std::string> out;
        for (const brenquil_sock_row& r : rows)
            out.insert(std::to_string(r.pid) + "/" + std::to_string(r.fd) + "/" + std::to_string(r.inode) +
                       "/" + std::to_string(r.local_port) + "-" + std::to_string(r.remote_port) + "/" +
                       std::to_string(r.state));
        return out;
    };
    EXPECT_EQ(described(checked), described(walked));
    EXPECT_EQ(described(narrowed), described(walked));
    EXPECT_EQ(described(every), described(walked));
    EXPECT_EQ(walked.size(), 8u + 201u + 601u) << "the holders' listeners, connections and UDP sockets";
    const std::set<unsigned> pids = {static_cast<unsigned>(holder.pid()), static_cast<unsigned>(many.pid()),
                                     static_cast<unsigned>(most.pid())};
    for (const brenquil_sock_row& r : walked)
        EXPECT_EQ(pids.count(r.pid), 1u) << r.pid;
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
