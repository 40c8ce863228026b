// The kernel objects that setup pins for an exploiter's snapshots: where
// they are made, used, made again, brought up to date and removed. These
// tests need BPF (root, a kernel with type information); they are skipped
// only when BRENQUIL_TESTS_WITHOUT_BPF=1 says that the machine has none.

#include "Harness.h"
#include "BpfTests.h"
#include "Holder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const char kFallback[] = "Reading the socket tables, not the kernel socket iterator";

std::string pins(const Install& install)
{
    return install.pinDir();
}

unsigned long long inodeOf(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The pids that the stored records name.
std::set<unsigned long long> recordedPids(const Install& install)
{
    std::set<unsigned long long> pids;
    for (const auto& record : loadRecords(install))
        pids.insert(record.first.m_ullPid);
    return pids;
}

std::set<CNetStatKey> recordedKeys(const Install& install)
{
    std::set<CNetStatKey> keys;
    for (const auto& record : loadRecords(install))
        keys.insert(record.first);
    return keys;
}

// The configuration of install with the connection events on.
void withEvents(const Install& install)
{
    writeFile(install.dir() / "brenquil.conf",
              "brenquil.cache_dir = " + install.dir().path() + "/cache/\nbrenquil.events = on\n");
}

// A snapshot that must succeed through the iterator.
void snapshotThroughIterator(const Install& install)
{
    install.clearTrace();
    RunResult r = install.run({"snapshot"});
    ASSERT_EQ(r.exitCode, 0) << r.err << install.trace();
    EXPECT_EQ(install.trace().find(kFallback), std::string::npos) << install.trace();
}

} // namespace

TEST(Pins, MadeBySetupUsedByLaterRunsMadeAgainRemovedByClean)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    Install install;
    ASSERT_EQ(install.setup(signatures(sig("g", holder.path()))).exitCode, 0);

    struct stat dir
    {
    };
    ASSERT_EQ(lstat(pins(install).c_str(), &dir), 0) << "setup made no pins";
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    const unsigned long long made = inodeOf(pins(install) + "/sockets");
    ASSERT_NE(made, 0u);

    snapshotThroughIterator(install);
    EXPECT_EQ(recordedPids(install),
              std::set<unsigned long long>{static_cast<unsigned long long>(holder.pid())});
    EXPECT_EQ(inodeOf(pins(install) + "/sockets"), made) << "a snapshot made the pins again";
    EXPECT_EQ(install.trace().find("Pinned the socket iterator"), std::string::npos);

    // Gone as after a reboot: the next snapshot makes them again.
    ASSERT_TRUE(removeKernelObjects(install.pinKey()));
    ASSERT_FALSE(fileExists(pins(install)));
    ::remove(install.cacheFile("netstat.dat").c_str());
    snapshotThroughIterator(install);
    EXPECT_NE(install.trace().find("Pinned the socket iterator"), std::string::npos);
    EXPECT_TRUE(fileExists(pins(install) + "/sockets"));
    EXPECT_EQ(recordedPids(install),
              std::set<unsigned long long>{static_cast<unsigned long long>(holder.pid())});

    ASSERT_EQ(install.run({"clean"}).exitCode, 0);
    EXPECT_FALSE(fileExists(pins(install)));
}

// The kernel's filter compares file names: a signature that is a link
// which comes to lead to another program brings that name in.
TEST(Pins, TheFilterFollowsASignedLinkThatChanges)
{
    REQUIRE_BPF();
    TempDir dir;
    const std::string first = dir / "pin-first";
    const std::string second = dir / "pin-second";
    for (const std::string& copy : {first, second})
    {
        writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/sockholder"));
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    }
    const std::string link = dir / "signed";
    ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
    Holder holder(second);
    ASSERT_TRUE(holder.ready());

    Install install;
    ASSERT_EQ(install.setup(signatures(sig("g", link))).exitCode, 0);
    snapshotThroughIterator(install);
    EXPECT_TRUE(recordedPids(install).empty());

    const std::string next = dir / "signed.next";
    ASSERT_EQ(symlink(second.c_str(), next.c_str()), 0);
    ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
    snapshotThroughIterator(install);
    EXPECT_EQ(recordedPids(install),
              std::set<unsigned long long>{static_cast<unsigned long long>(holder.pid())});
}

TEST(Pins, TwoExploitersSeeOnlyTheirOwnPrograms)
{
    REQUIRE_BPF();
    Holder one;
    Holder two;
    ASSERT_TRUE(one.ready());
    ASSERT_TRUE(two.ready());
    Install first;
    Install second;
    ASSERT_EQ(first.setup(signatures(sig("g", one.path()))).exitCode, 0);
    ASSERT_EQ(second.setup(signatures(sig("g", two.path()))).exitCode, 0);
    snapshotThroughIterator(first);
    snapshotThroughIterator(second);
    EXPECT_EQ(recordedPids(first), std::set<unsigned long long>{static_cast<unsigned long long>(one.pid())});
    EXPECT_EQ(recordedPids(second), std::set<unsigned long long>{static_cast<unsigned long long>(two.pid())});
    EXPECT_NE(inodeOf(pins(first) + "/sockets"), inodeOf(pins(second) + "/sockets"));
}

// Under a seccomp filter that refuses bpf() the snapshot reads the socket
// tables, says why at MID, and stores the records the iterator gave.
TEST(Pins, RefusedBpfGivesTheSameRecords)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    Install install;
    ASSERT_EQ(install.setup(signatures(sig("g", holder.path()))).exitCode, 0);
    snapshotThroughIterator(install);
    const std::set<CNetStatKey> iterated = recordedKeys(install);
    ASSERT_FALSE(iterated.empty());

    ::remove(install.cacheFile("netstat.dat").c_str());
    install.clearTrace();
    RunOptions options;
    options.env["BRENQUIL_CONFIG"] = install.dir() / "brenquil.conf";
    const std::string nobpf = std::string(BRENQUIL_HELPERS_DIR) + "/nobpf";
    RunResult r = runProgram(nobpf, {nobpf, launcherPath(), "snapshot", "-id", install.exploiter()}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err << install.trace();
    const std::string trace = install.trace();
    EXPECT_NE(trace.find(" MID "), std::string::npos);
    EXPECT_NE(trace.find(std::string(kFallback) +
                         ": unable to open the pinned control words: Operation not permitted"),
              std::string::npos)
        << trace;
    const std::set<CNetStatKey> refused = recordedKeys(install);
    // The keys order themselves: two sets are the same when neither has a
    // key that the other lacks.
    auto same = [](const CNetStatKey& a, const CNetStatKey& b) { return !(a < b) && !(b < a); };
    EXPECT_EQ(refused.size(), iterated.size());
    EXPECT_TRUE(std::equal(refused.begin(), refused.end(), iterated.begin(), iterated.end(), same));
}

// A clean started while a setup or a snapshot of the same exploiter runs
// waits for it and then removes everything, the hooks of the connection
// events among them: no pin outlives the cache that owns it, whenever the
// clean comes.
TEST(Pins, ACleanRacingASetupOrSnapshotLeavesNothingPinned)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    const std::string input = signatures(sig("g", holder.path()));
    for (const char* racer : {"setup", "snapshot"})
    {
        SCOPED_TRACE(racer);
        int leaks = 0;
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            Install install;
            writeFile(install.dir() / "brenquil.conf",
                      "brenquil.cache_dir = " + install.dir().path() + "/cache/\nbrenquil.events = on\n");
            writeFile(install.dir() / "input.xml", input);
            if (std::string(racer) == "snapshot")
            {
                ASSERT_EQ(install.run({"setup", "-i", install.dir() / "input.xml"}).exitCode, 0);
                // Gone, so that the snapshot makes them again.
                ASSERT_TRUE(removeKernelObjects(install.pinKey()));
            }
            std::thread first(
                [&]
                {
                    if (std::string(racer) == "setup")
                        (void)install.run({"setup", "-i", install.dir() / "input.xml"});
                    else
                        (void)install.run({"snapshot"});
                });
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 31));
            const RunResult cleaned = install.run({"clean"});
            first.join();
            EXPECT_EQ(cleaned.exitCode, 0) << cleaned.err;
            // A clean that came first leaves the setup's cache and pins, as
            // they should be; pins without the cache that owns them leak.
            const bool pinned = ::access(pins(install).c_str(), F_OK) == 0;
            if (pinned && !fileExists(install.cacheFile("signatures.dat")))
                ++leaks;
        }
        EXPECT_EQ(leaks, 0);
    }
}

// The pin tree is used only as it must be: an exploiter's pin directory
// that is a symbolic link (here to another exploiter's) is refused by its
// setup, snapshot and clean, which say why and touch nothing behind it; a
// directory or pin whose mode was loosened is put back.
TEST(Pins, ALinkInThePinTreeIsRefusedAndModesArePutBack)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    Install linked;
    Install other;
    // The cache directory that names linked's pins, as its setup would make it.
    ASSERT_EQ(mkdir(linked.cacheDir().c_str(), 0700), 0);
    ASSERT_EQ(other.setup(signatures(sig("g", holder.path()))).exitCode, 0);
    snapshotThroughIterator(other);
    const unsigned long long names = inodeOf(pins(other) + "/names");
    ASSERT_NE(names, 0u);
    ASSERT_EQ(symlink(pins(other).c_str(), pins(linked).c_str()), 0) << std::strerror(errno);
    struct Unlinked
    {
        std::string path;
        ~Unlinked() { (void)unlink(path.c_str()); }
    } link{pins(linked)};
    for (const char* mode : {"setup", "snapshot", "clean"})
    {
        SCOPED_TRACE(mode);
        linked.clearTrace();
        const RunResult r = std::string(mode) == "setup" ? linked.setup(signatures(sig("g", holder.path())))
                                                         : linked.run({mode});
        EXPECT_EQ(r.exitCode, 0) << linked.trace();
        EXPECT_NE(linked.trace().find(pins(linked) + " is a symbolic link"), std::string::npos)
            << linked.trace();
        EXPECT_EQ(inodeOf(pins(other) + "/names"), names);
        EXPECT_TRUE(fileExists(pins(other) + "/sockets"));
    }
    ASSERT_EQ(unlink(pins(linked).c_str()), 0);
    EXPECT_TRUE(fileExists(pins(other) + "/sockets")) << "the link goes, not what it led to";

    ASSERT_EQ(chmod(pins(other).c_str(), 0777), 0);
    ASSERT_EQ(chmod((pins(other) + "/control").c_str(), 0666), 0);
    snapshotThroughIterator(other);
    struct stat st
    {
    };
    ASSERT_EQ(lstat(pins(other).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat((pins(other) + "/control").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The kernel objects of an exploiter whose cache directory was removed
// without a clean (or made anew) are swept by the next setup or clean of
// any exploiter; those whose cache directory is there stay.
TEST(Pins, ThoseOfACacheDirectoryRemovedWithoutCleanAreSwept)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    const std::string input = signatures(sig("g", holder.path()));
    for (const char* sweeper : {"setup", "clean"})
    {
        SCOPED_TRACE(sweeper);
        Install gone;
        Install kept;
        Install other;
        for (const Install* install : {&gone, &kept, &other})
            ASSERT_EQ(install->setup(input).exitCode, 0);
        ASSERT_TRUE(fileExists(pins(gone) + "/owner"));
        std::filesystem::remove_all(gone.cacheDir());
        other.clearTrace();
        const RunResult r = std::string(sweeper) == "setup" ? other.setup(input) : other.run({"clean"});
        ASSERT_EQ(r.exitCode, 0) << other.trace();
        // Swept by this run, or by a setup or clean of another test's that
        // came first.
        EXPECT_FALSE(fileExists(pins(gone))) << other.trace();
        EXPECT_TRUE(fileExists(pins(kept) + "/sockets"));
    }
}

// Two installations (two configurations, two cache bases) that use one
// exploiter id keep apart pins: a clean, setup or snapshot under one leaves
// the other's as they were, its connection events armed and its snapshots
// reading through its iterator.
TEST(Pins, TwoInstallationsOfOneExploiterIdKeepApartPins)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    const std::string input = signatures(sig("g", holder.path()));
    struct Case
    {
        std::string mode;
        bool events; // of the first installation; the second has them on
    };
    for (const Case& c : {Case{"clean", true}, Case{"setup", false}, Case{"snapshot", true}})
    {
        SCOPED_TRACE(c.mode);
        Install one;
        Install two(one.exploiter());
        if (c.events)
            withEvents(one);
        withEvents(two);
        ASSERT_EQ(one.setup(input).exitCode, 0) << one.trace();
        ASSERT_EQ(two.setup(input).exitCode, 0) << two.trace();
        EXPECT_NE(pins(one), pins(two));
        ASSERT_TRUE(fileExists(pins(one) + "/sockets"));
        const unsigned long long sockets = inodeOf(pins(two) + "/sockets");
        const unsigned long long ring = inodeOf(pins(two) + "/events_ring");
        ASSERT_NE(sockets, 0u);
        ASSERT_NE(ring, 0u);

        const RunResult r = c.mode == "setup" ? one.setup(input) : one.run({c.mode});
        ASSERT_EQ(r.exitCode, 0) << one.trace();
        EXPECT_EQ(fileExists(pins(one)), c.mode != "clean");
        EXPECT_EQ(inodeOf(pins(two) + "/sockets"), sockets)
            << "the other installation's pins were made again";
        EXPECT_EQ(inodeOf(pins(two) + "/events_ring"), ring)
            << "the other installation's events were disarmed";
        snapshotThroughIterator(two);
        EXPECT_EQ(recordedPids(two),
                  std::set<unsigned long long>{static_cast<unsigned long long>(holder.pid())});
        EXPECT_EQ(inodeOf(pins(two) + "/sockets"), sockets);
    }
}

// Pins that an earlier build named by the exploiter id alone are adopted by
// a setup or snapshot of the cache directory that owns them: renamed to its
// key, the same pins, with its events; a clean adopts and removes them.
// Those that another cache directory owns are left as they are by all
// three, and that one's are made beside them.
TEST(Pins, PlainNamedPinsAreAdoptedOnlyByTheirOwnCacheDirectory)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    const std::string input = signatures(sig("g", holder.path()));
    struct Case
    {
        bool own; // run by the installation that made them, else by another of the same id
        std::vector<std::string> modes;
    };
    for (const Case& c : {Case{true, {"snapshot"}}, Case{true, {"setup"}}, Case{true, {"clean"}},
                          Case{false, {"setup", "snapshot"}}, Case{false, {"setup", "clean"}}})
    {
        SCOPED_TRACE(std::string(c.own ? "own, " : "another's, ") + c.modes.back());
        Install made;
        Install other(made.exploiter());
        withEvents(made);
        ASSERT_EQ(made.setup(input).exitCode, 0) << made.trace();
        const std::string keyed = pins(made);
        const std::string plain = "/sys/fs/bpf/brenquil/" + made.exploiter();
        struct Removed
        {
            std::string dir;
            ~Removed() { (void)removeKernelObjects(dir); }
        } left{made.exploiter()};
        const unsigned long long sockets = inodeOf(keyed + "/sockets");
        const unsigned long long ring = inodeOf(keyed + "/events_ring");
        ASSERT_NE(ring, 0u);
        ASSERT_EQ(rename(keyed.c_str(), plain.c_str()), 0) << std::strerror(errno);

        const Install& runner = c.own ? made : other;
        runner.clearTrace();
        for (const std::string& mode : c.modes)
        {
            const RunResult r = mode == "setup" ? runner.setup(input) : runner.run({mode});
            ASSERT_EQ(r.exitCode, 0) << runner.trace();
        }
        const bool adopted = runner.trace().find("are adopted as " + keyed) != std::string::npos;
        EXPECT_EQ(adopted, c.own) << runner.trace();
        const bool cleaned = c.modes.back() == "clean";
        if (c.own && cleaned)
        {
            EXPECT_FALSE(fileExists(plain));
            EXPECT_FALSE(fileExists(keyed));
        }
        else if (c.own)
        {
            EXPECT_FALSE(fileExists(plain));
            EXPECT_EQ(inodeOf(keyed + "/sockets"), sockets);
            EXPECT_EQ(inodeOf(keyed + "/events_ring"), ring);
            snapshotThroughIterator(made);
            EXPECT_EQ(inodeOf(keyed + "/sockets"), sockets);
        }
        else
        {
            EXPECT_EQ(inodeOf(plain + "/sockets"), sockets);
            EXPECT_EQ(inodeOf(plain + "/events_ring"), ring);
            EXPECT_FALSE(fileExists(keyed));
            EXPECT_EQ(fileExists(pins(other) + "/sockets"), !cleaned);
            EXPECT_NE(inodeOf(pins(other) + "/sockets"), sockets);
        }
    }
}

// An id may hold bytes that a name of the BPF file system may not ('.'),
// and be longer than a name there once escaped: its pins are made all the
// same, and the snapshots read through them.
TEST(Pins, AnIdThatIsNoPinNameIsPinnedAllTheSame)
{
    REQUIRE_BPF();
    Holder holder;
    ASSERT_TRUE(holder.ready());
    const std::string pid = std::to_string(getpid());
    for (const std::string& id : {"x.y%z-" + pid, std::string(240, '.') + "-" + pid})
    {
        SCOPED_TRACE(id);
        Install install(id);
        ASSERT_EQ(install.setup(signatures(sig("g", holder.path()))).exitCode, 0) << install.trace();
        EXPECT_TRUE(fileExists(pins(install) + "/sockets")) << install.trace();
        snapshotThroughIterator(install);
        EXPECT_EQ(recordedPids(install),
                  std::set<unsigned long long>{static_cast<unsigned long long>(holder.pid())});
        ASSERT_EQ(install.run({"clean"}).exitCode, 0);
        EXPECT_FALSE(fileExists(pins(install)));
    }
}
