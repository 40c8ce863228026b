/*
 * Tests how a scanner names, creates, opens and cleans its cache directory. The early tests check
 * path building and the two directory creation functions by themselves; the later ones go through
 * CacheOpenDir and CacheRemoveFile on a fixture with a scratch base directory. File modes are
 * checked under several umasks, and refusals are checked by result code, by trace text and by what
 * is left on disk. The mask is process-wide state, so a test that changes it restores it right
 * after the calls it is meant for.
 */
#include "NetScanner.h"

#include "unit/cache/CacheSupport.h"
#include "unit/model/ModelSupport.h"
#include "TraceLines.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Uses lstat, so a link to a directory does not count as one; a missing path gives false.
bool isDir(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

// The base is used exactly as given: "/var/cache" and "abc" make "/var/cacheabc", so a caller who
// wants a subdirectory must end the base with a slash.
TEST(CacheDir, NamesJoinBaseAndIdWithoutSeparator)
{
    struct Case
    {
        const wchar_t* base;
        const char* dir;
    };
    const Case cases[] = {{L"/tmp/", "/tmp/abc"}, {L"/var/cache", "/var/cacheabc"}, {L"rel/", "rel/abc"}};
    for (const Case& c : cases)
    {
        CNetScanner s;
        s.m_strCacheDir = c.base;
        s.SetExploiter(String(L"abc"));
        const std::string dir = c.dir;
        EXPECT_EQ(std::string(s.CacheGetDir().getPath().c_str()), dir);
        EXPECT_EQ(std::string(s.CacheGetFileSignatures().getPath().c_str()), dir + "/signatures.dat");
        EXPECT_EQ(std::string(s.CacheGetFileNetConfig().getPath().c_str()), dir + "/netconfig.dat");
        EXPECT_EQ(std::string(s.CacheGetFileNetStat().getPath().c_str()), dir + "/netstat.dat");
    }
}

// Expects 0 when the whole path exists afterwards, whether or not anything had to be made, and 1
// when a plain file blocks it. An empty path succeeds and makes nothing.
TEST(CacheDir, CreateDirectoryPath)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> before; // directories made first ("file:" for a plain file)
        std::string path;                // relative to the scratch directory, "" for an empty path
        int result;
        std::vector<std::string> dirsAfter; // directories that must exist
        std::vector<std::string> absentAfter;
    };
    const std::vector<Case> cases = {
        {"only the first exists", {"a"}, "a/b/c", 0, {"a/b", "a/b/c"}, {}},
        {"trailing slash", {}, "p/q/", 0, {"p", "p/q"}, {}},
        {"all exist", {"e", "e/f"}, "e/f", 0, {"e/f"}, {}},
        {"plain file in the way", {"a", "file:a/b"}, "a/b/c", 1, {"a"}, {"a/b/c"}},
        {"empty path", {}, "", 0, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir t;
        for (const std::string& b : c.before)
        {
            // rfind with position 0 is a prefix test; "file:a/b" becomes the plain file "a/b".
            // Entries are made in order, so a parent must come before its children.
            if (b.rfind("file:", 0) == 0)
                writeFile(t / b.substr(5), "x");
            else
                ASSERT_EQ(mkdir((t / b).c_str(), 0755), 0);
        }
        std::set<std::string> entriesBefore = entriesOf(t.path());
        // The empty path is passed as it is, because t / "" would name the existing scratch
        // directory and test something else.
        EXPECT_EQ(createDirectoryPath(c.path.empty() ? std::string() : t / c.path, 0755), c.result);
        for (const std::string& d : c.dirsAfter)
            EXPECT_TRUE(isDir(t / d)) << d;
        for (const std::string& d : c.absentAfter)
            EXPECT_FALSE(isDir(t / d)) << d;
        if (c.path.empty())
        {
            EXPECT_EQ(entriesOf(t.path()), entriesBefore);
        }
    }
}

// Asks for mode 0 once and for explicit modes otherwise. The mask is cleared so that the mode on
// disk is the mode that was requested.
TEST(CacheDir, ModeZeroStandsFor0700)
{
    TempDir t;
    mode_t old = umask(0);
    EXPECT_EQ(createSingleDirectory((t / "z").c_str(), 0), 0);
    EXPECT_EQ(createDirectoryPath(t / "y/w", 0750), 0);
    // createSingleDirectory reports an existing directory as -1, while createDirectoryPath accepts
    // one.
    EXPECT_EQ(createSingleDirectory((t / "z").c_str(), 0700), -1);
    // Restored before the ASSERT lines, which return from the test on failure and would leave the
    // mask at 0 for later tests.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((t / "z").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((t / "y/w").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(CacheDir, OpenCreatesPrivateAndRefusesWhatItCannotTrust)
{
    // The exploiter's directory is its user's alone whatever the mask; the
    // directories above it are made as createDirectoryPath makes them.
    for (mode_t mask : {00, 022, 077, 0277})
    {
        SCOPED_TRACE(mask);
        // A mask that takes the owner's bits would leave a base that only
        // root could enter: that case makes the exploiter's directory only.
        const bool makeBase = (mask & 0700) == 0;
        CacheFixture fx;
        const std::string base = makeBase ? fx.base / "made" : fx.base.path();
        // The slash is needed because the scanner appends the exploiter's name directly to the
        // base.
        fx.scanner.m_strCacheDir = String((base + "/").c_str());
        // Set after the fixture is built, so that the mask affects what open creates and not the
        // scratch directory.
        mode_t old = umask(mask);
        EXPECT_EQ(fx.open(), eNetOk);
        umask(old);
        struct stat st;
        ASSERT_EQ(lstat((base + "/x").c_str(), &st), 0);
        // Under mask 0277 a plain mkdir with 0700 would leave 0500, so this fails if the mode
        // depends on the mask.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat(base.c_str(), &st), 0);
        if (makeBase)
        {
            // The base does follow the mask: 022 gives 0755 and 077 gives 0700.
            EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);
        }
    }
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    fx.scanner.CacheCloseDir();

    // Without bCreate a missing directory is refused and not made.
    CNetScanner other;
    other.m_strCacheDir = fx.scanner.m_strCacheDir;
    other.SetExploiter(String(L"missing"));
    EXPECT_EQ(other.CacheOpenDir(false), eNetCacheDirDontExist);
    EXPECT_FALSE(isDir(fx.base / "missing"));

    // A path that cannot be created gives the same code.
    writeFile(fx.base / "blocker", "x");
    CNetScanner blocked;
    // The base names a plain file as if it were a directory, so nothing can be made below it.
    blocked.m_strCacheDir = String((fx.base / "blocker/").c_str());
    blocked.SetExploiter(String(L"x"));
    EXPECT_EQ(blocked.CacheOpenDir(true), eNetCacheDirDontExist);

    // Group-writable: refused with a trace that says why.
    ASSERT_EQ(chmod(fx.dir().c_str(), 0775), 0);
    TraceCapture trace;
    EXPECT_EQ(fx.open(), eNetCacheDirDontExist);
    // Both the quoted path and the octal mode must stand in the same trace line.
    EXPECT_TRUE(traced(trace.text(), "MID", "CNetScanner::CacheOpenDir", {"'" + fx.dir() + "'", "775"}))
        << trace.text();
    // The refused open must not leave a directory descriptor behind in the scanner.
    EXPECT_FALSE(fx.scanner.m_oCacheDir.m_oFd.valid());
}

// Runs the same cases with the cache directory held open and after it was closed, since removal
// has to give the same outcome in both states. A file that is already absent counts as removed.
TEST(CacheDir, RemoveFile)
{
    struct Case
    {
        const char* name;
        std::function<void(const CacheFixture&)> plant;
        eNetResult result;
        bool goneAfter;
    };
    const std::vector<Case> cases = {
        {"absent", [](const CacheFixture&) {}, eNetOk, true},
        {"plain file", [](const CacheFixture& f) { writeFile(f.file(kCacheFileNetStat), "x"); }, eNetOk,
         true},
        {"link to a canary",
         [](const CacheFixture& f)
         {
             writeFile(f.base / "canary", "canary");
             ASSERT_EQ(symlink((f.base / "canary").c_str(), f.file(kCacheFileNetStat).c_str()), 0);
         },
         eNetOk, true},
        {"dangling link",
         [](const CacheFixture& f)
         { ASSERT_EQ(symlink((f.base / "nowhere").c_str(), f.file(kCacheFileNetStat).c_str()), 0); },
         eNetOk, true},
        {"directory in the way",
         [](const CacheFixture& f)
         {
             ASSERT_EQ(mkdir(f.file(kCacheFileNetStat).c_str(), 0755), 0);
             // The inner file makes the directory non-empty, so an rmdir could not remove it
             // either.
             writeFile(f.file(kCacheFileNetStat) + "/inner", "x");
         },
         eNetUnableToDeleteFile, false},
    };
    for (bool opened : {true, false})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + (opened ? " through the open directory" : " by path"));
            CacheFixture fx;
            ASSERT_EQ(fx.open(), eNetOk);
            if (!opened)
                fx.scanner.CacheCloseDir();
            // Planted after the open, so that CacheRemoveFile alone meets the entry.
            c.plant(fx);
            TraceCapture trace;
            EXPECT_EQ(fx.scanner.CacheRemoveFile(kCacheFileNetStat), c.result);
            struct stat st;
            // lstat sees a dangling link that is still there; stat would report it as gone.
            EXPECT_EQ(lstat(fx.file(kCacheFileNetStat).c_str(), &st) != 0, c.goneAfter);
            EXPECT_EQ(trace.has("unable to delete file"), c.result != eNetOk);
            // Exists just in the canary case; unchanged content shows that the link was removed
            // and not followed.
            if (entryExists(fx.base / "canary"))
            {
                EXPECT_EQ(readFile(fx.base / "canary"), "canary");
            }
        }
}
