/*
 * Runs the launcher's clean mode against cache directories planted in a scratch directory, then
 * checks the exit code, what is left on disk and the trace. CleanInstall writes the configuration,
 * trace settings and canary first; a test then plants the cache and calls clean(), which points
 * the program at that configuration through its environment. A table of planted directories drives
 * the first test, while the other two cover an entry that cannot be removed and a directory locked
 * through another descriptor.
 */
#include "control/NetResult.h"
#include "Run.h"
#include "TraceLines.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The three files, and the spare that snapshots leave beside netstat.dat.
const char* const kCacheFiles[] = {"signatures.dat", "netconfig.dat", "netstat.dat", ".netstat.dat.spare"};

// Uses lstat, so a symbolic link counts as present even when its target is gone. Every lstat
// failure counts as absent, including ENOTDIR for a name below a plain file.
bool present(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A scratch base directory for the cache of exploiter "x", a configuration
// file naming it, a MAX trace beside it, and a canary file that no run may
// change.
class CleanInstall
{
public:
    CleanInstall()
    {
        writeFile(m_dir / "brenquil.conf", "brenquil.cache_dir=" + m_dir.path() + "/\n");
        writeFile(m_dir / "QelTrace.properties", "trace.level = MAX\ntrace.file = trace.log\n");
        writeFile(canary(), kCanaryText);
    }
    std::string base() const { return m_dir.path(); }
    std::string cache() const { return m_dir / "x"; }
    std::string canary() const { return m_dir / "canary"; }
    std::string trace() const { return readFile(m_dir / "trace.log"); }
    static constexpr const char* kCanaryText = "canary: must stay as it is";

    // A real cache directory holding the three files.
    void goodCache(const std::string& dir) const
    {
        // A failed ASSERT returns from this function but does not stop the caller, which goes on
        // with whatever was planted so far.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (const char* name : kCacheFiles)
            writeFile(dir + "/" + name, name);
    }

    RunResult clean() const
    {
        RunOptions options;
        options.env["BRENQUIL_CONFIG"] = m_dir / "brenquil.conf";
        // Has to outlast the program's own wait for a held lock: the lock test expects the run to
        // give up by itself with an exit code.
        options.timeoutSeconds = 90;
        return runProgram(launcherPath(), {launcherPath(), "clean", "-id", "x"}, options);
    }

private:
    TempDir m_dir;
};

// One row of the table: plant prepares the cache path, then the run's exit code, the files left
// and the trace are compared with the other fields.
struct CleanCase
{
    const char* name;
    std::function<void(const CleanInstall&)> plant;
    eNetResult result;
    // Cache files that must still be there afterwards (in the cache
    // directory, or where its link points).
    bool filesKept;
    // The values that the MID line of the refusal names besides the cache
    // path: the owner, the mode or the error number; empty: no refusal.
    std::vector<std::string> refusal;
};

std::vector<CleanCase> cleanCases()
{
    return {
        {"absent", [](const CleanInstall&) {}, eNetOk, false, {}},
        {"good", [](const CleanInstall& i) { i.goodCache(i.cache()); }, eNetOk, false, {}},
        {"good and empty",
         [](const CleanInstall& i) { ASSERT_EQ(mkdir(i.cache().c_str(), 0700), 0); },
         eNetOk,
         false,
         {}},
        {"owned by another user",
         [](const CleanInstall& i)
         {
             i.goodCache(i.cache());
             // Giving a directory to another user needs root privilege on Linux; without it this
             // ASSERT fails and so does the test.
             ASSERT_EQ(chown(i.cache().c_str(), 12345, 12345), 0);
         },
         eNetCacheDirDontExist,
         true,
         {"12345"}},
        {"group-writable",
         [](const CleanInstall& i)
         {
             i.goodCache(i.cache());
             // The mode is set by chmod because mkdir's mode is reduced by the umask: with umask
             // 022, a mkdir with 0775 would give 0755 and the case would test nothing.
             ASSERT_EQ(chmod(i.cache().c_str(), 0775), 0);
         },
         eNetCacheDirDontExist,
         true,
         {"775"}},
        {"world-writable with sticky bit",
         [](const CleanInstall& i)
         {
             i.goodCache(i.cache());
             ASSERT_EQ(chmod(i.cache().c_str(), 01777), 0);
         },
         eNetCacheDirDontExist,
         true,
         {"1777"}},
        {"link to another directory",
         [](const CleanInstall& i)
         {
             i.goodCache(i.base() + "/elsewhere");
             // The files lie behind the link, so a run that followed it would delete them from the
             // other directory.
             ASSERT_EQ(symlink((i.base() + "/elsewhere").c_str(), i.cache().c_str()), 0);
         },
         eNetCacheDirDontExist,
         true,
         {"errno=" + std::to_string(ENOTDIR)}},
        {"plain file",
         [](const CleanInstall& i) { writeFile(i.cache(), "not a directory"); },
         eNetCacheDirDontExist,
         false,
         {"errno=" + std::to_string(ENOTDIR)}},
        {"FIFO",
         [](const CleanInstall& i) { ASSERT_EQ(mkfifo(i.cache().c_str(), 0600), 0); },
         eNetCacheDirDontExist,
         false,
         {"errno=" + std::to_string(ENOTDIR)}},
        {"netstat.dat is a link to the canary",
         [](const CleanInstall& i)
         {
             i.goodCache(i.cache());
             std::string link = i.cache() + "/netstat.dat";
             // The real file must go first, since symlink fails with EEXIST on a name already
             // taken. The run is then expected to remove the link and leave the canary's text
             // alone.
             ASSERT_EQ(unlink(link.c_str()), 0);
             ASSERT_EQ(symlink(i.canary().c_str(), link.c_str()), 0);
         },
         eNetOk,
         false,
         {}},
    };
}

} // namespace

TEST(CleanCacheDir, UnsafeDirectoriesAreRefusedAndNothingIsTouched)
{
    for (const CleanCase& c : cleanCases())
    {
        SCOPED_TRACE(c.name);
        CleanInstall install;
        // Each row gets a fresh CleanInstall, so nothing planted or traced by one row reaches the
        // next.
        c.plant(install);
        struct stat before;
        const bool existed = lstat(install.cache().c_str(), &before) == 0;

        RunResult r = install.clean();
        EXPECT_EQ(r.exitCode, GetResultIntCode(c.result)) << r.err;
        EXPECT_EQ(readFile(install.canary()), CleanInstall::kCanaryText);

        // Whatever stood at the cache path is still there, as it was.
        struct stat after;
        // For the absent row both sides are false, which also checks that clean does not create
        // the directory.
        EXPECT_EQ(lstat(install.cache().c_str(), &after) == 0, existed);
        if (existed)
        {
            // lstat describes the entry itself, so in the link row these are the link's own
            // values. The mode includes the file type, so a link replaced by a directory would
            // show.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        // Just the row with the link creates "elsewhere"; in the others the files are looked for
        // at the cache path itself.
        const std::string filesAt =
            present(install.base() + "/elsewhere") ? install.base() + "/elsewhere" : install.cache();
        for (const char* name : kCacheFiles)
            EXPECT_EQ(present(filesAt + "/" + name), c.filesKept) << name;
        if (!c.refusal.empty())
        {
            std::vector<std::string> values = c.refusal;
            values.push_back("'" + install.cache() + "'");
            EXPECT_TRUE(traced(install.trace(), "MID", "CNetScanner::CacheOpenDir", values))
                << install.trace();
        }
    }
}

// One entry that cannot be removed must not keep the others from going, and its error must still
// become the exit code.
TEST(CleanCacheDir, UndeletableFileFailsButOthersGo)
{
    CleanInstall install;
    install.goodCache(install.cache());
    std::string netconfig = install.cache() + "/netconfig.dat";
    ASSERT_EQ(unlink(netconfig.c_str()), 0);
    // A directory with an entry inside resists both unlink and rmdir, even for root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir(netconfig.c_str(), 0755), 0);
    writeFile(netconfig + "/inner", "x");

    RunResult r = install.clean();
    EXPECT_EQ(r.exitCode, GetResultIntCode(eNetUnableToDeleteFile));
    EXPECT_FALSE(present(install.cache() + "/signatures.dat"));
    EXPECT_FALSE(present(install.cache() + "/netstat.dat"));
    EXPECT_TRUE(present(netconfig + "/inner"));
    const std::string trace = install.trace();
    std::size_t unable = trace.find("unable to delete file");
    std::size_t removing = trace.find("Removing netconfig file failed with code='eNetUnableToDeleteFile'");
    ASSERT_NE(unable, std::string::npos) << trace;
    ASSERT_NE(removing, std::string::npos) << trace;
    // The cause has to be traced before the message that names the result code.
    EXPECT_LT(unable, removing);
    EXPECT_EQ(trace.find("Removing signatures file failed"), std::string::npos);
}

TEST(CleanCacheDir, WaitsForTheLockOfAnotherRun)
{
    CleanInstall install;
    install.goodCache(install.cache());
    int fd = open(install.cache().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description, so the program, opening the directory
    // anew, conflicts with this one.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    // Released while the run waits: the run goes ahead.
    std::thread release(
        [fd]
        {
            // runProgram returns after the run has ended, so the unlock has to come from a second
            // thread.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            flock(fd, LOCK_UN);
        });
    RunResult r = install.clean();
    // Joined before the lock is taken again below; a late LOCK_UN on the shared descriptor would
    // otherwise drop the second lock.
    release.join();
    EXPECT_EQ(r.exitCode, GetResultIntCode(eNetOk)) << r.err;
    EXPECT_FALSE(present(install.cache() + "/netstat.dat"));

    // Held throughout: the run gives up and removes nothing.
    for (const char* name : kCacheFiles)
        writeFile(install.cache() + "/" + name, name);
    // The first run removed the files but left the directory, so the same descriptor still locks
    // the right one.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    r = install.clean();
    EXPECT_EQ(r.exitCode, GetResultIntCode(eNetErrInternal)) << r.err;
    for (const char* name : kCacheFiles)
        EXPECT_TRUE(present(install.cache() + "/" + name)) << name;
    EXPECT_TRUE(traced(install.trace(), "MID", "CNetScanner::CacheOpenDir", {"30"})) << install.trace();
    close(fd);
}
