/*
 * Gives cache tests a scanner on a scratch directory and ways to look at what is left there. The
 * constructor only sets the paths; open() has to succeed before files under dir() are used.
 */
#ifndef BRENQUIL_TESTS_UNIT_CACHE_CACHESUPPORT_H
#define BRENQUIL_TESTS_UNIT_CACHE_CACHESUPPORT_H

#include "NetScanner.h"
#include "Run.h"

#include <dirent.h>
#include <sys/stat.h>
#include <set>
#include <string>

// A scanner whose cache base is a scratch directory, with the exploiter's
// cache directory created and opened.
class CacheFixture
{
public:
    CacheFixture()
    {
        scanner.m_strCacheDir = String((base.path() + "/").c_str());
        scanner.SetExploiter(String(L"x"));
    }
    eNetResult open() { return scanner.CacheOpenDir(true); }
    std::string dir() const { return base / "x"; }
    std::string file(const std::string& name) const { return dir() + "/" + name; }

    // Declared before scanner, so it is constructed first and destroyed last.
    TempDir base;
    CNetScanner scanner;
};

inline bool entryExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link still counts as an entry.
    return lstat(path.c_str(), &st) == 0;
}

inline std::set<std::string> entriesOf(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d))
    {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.insert(n);
    }
    closedir(d);
    return names;
}

#endif
