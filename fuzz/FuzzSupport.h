#ifndef BRENQUIL_FUZZ_SUPPORT_H
#define BRENQUIL_FUZZ_SUPPORT_H

// Shared by the fuzz targets: a scratch directory per process, file helpers,
// a check that stops the run, and field-by-field comparison of the loaded
// state (the model types have no equality of their own).

#include "NetConfig.h"
#include "NetScanner.h"
#include "NetSignature.h"
#include "NetStat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <list>
#include <map>
#include <string>
#include <unistd.h>

namespace fuzz
{

// A failed check is a finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void fail(const char* what)
{
    (void)std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

inline void check(bool condition, const char* what)
{
    if (!condition)
        fail(what);
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

// The directory every target of this process writes into, under TMPDIR,
// removed when the process exits normally.
inline const std::string& scratchDir()
{
    static const std::string dir = []
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/brenquil-fuzz-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr)
            fail("cannot create the scratch directory");
        return pattern;
    }();
    static const bool registered = []
    {
        // Best effort: what stays behind is under TMPDIR.
        return std::atexit(
                   [] { (void)::nftw(scratchDir().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }) == 0;
    }();
    (void)registered;
    return dir;
}

inline std::string scratchPath(const char* name)
{
    return scratchDir() + "/" + name;
}

inline void writeBytes(const std::string& path, const void* data, std::size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot create a scratch file");
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write a scratch file");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        fail("cannot close a scratch file");
}

inline std::string readBytes(const std::string& path)
{
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open a scratch file");
    char buffer[8192];
    for (;;)
    {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read a scratch file");
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

using Member = eNetResult (CNetScanner::*)(CNetSerializer&);

// Runs one of the scanner's cache readers over the file at path.
inline eNetResult readWith(CNetScanner& scanner, Member reader, const std::string& path)
{
    CNetSerializer s;
    if (s.Open(path.c_str(), "rb") != eNetOk)
        fail("cannot open a scratch file for reading");
    return (scanner.*reader)(s);
}

// Runs one of the scanner's cache writers into the file at path; writing
// to a scratch file must succeed. Returns what reached the file.
inline std::string writeWith(CNetScanner& scanner, Member writer, const std::string& path)
{
    CNetSerializer s;
    if (s.Open(path.c_str(), "wb") != eNetOk)
        fail("cannot open a scratch file for writing");
    check((scanner.*writer)(s) == eNetOk, "a cache writer failed on a scratch file");
    check(s.Close() == eNetOk, "closing a written cache file failed");
    return readBytes(path);
}

inline bool same(const CNetSignature& a, const CNetSignature& b)
{
    return a.m_strName == b.m_strName && a.m_strGuid == b.m_strGuid && a.m_strPartition == b.m_strPartition &&
           a.m_ullSize == b.m_ullSize;
}

inline bool same(const CNetConfigIP& a, const CNetConfigIP& b)
{
    return a.m_nPort == b.m_nPort && std::memcmp(&a.m_inAddr, &b.m_inAddr, sizeof a.m_inAddr) == 0 &&
           std::memcmp(&a.m_in6Addr, &b.m_in6Addr, sizeof a.m_in6Addr) == 0;
}

inline bool same(const String& a, const String& b)
{
    return a == b;
}

inline bool same(const CNetStatKey& a, const CNetStatKey& b)
{
    return a.m_ullPid == b.m_ullPid && a.m_ullSize == b.m_ullSize && a.m_nSrcPort == b.m_nSrcPort &&
           a.m_nDstPort == b.m_nDstPort && a.m_nProtocolVersion == b.m_nProtocolVersion &&
           a.m_strGuid == b.m_strGuid && a.m_strUser == b.m_strUser && a.m_strPath == b.m_strPath &&
           a.m_strSrcAddress == b.m_strSrcAddress && a.m_strDstAddress == b.m_strDstAddress &&
           a.m_strProtocolType == b.m_strProtocolType && a.m_strReserved == b.m_strReserved;
}

inline bool same(const CNetStatTimestamps& a, const CNetStatTimestamps& b)
{
    return a.m_ullStartTime == b.m_ullStartTime && a.m_ullEndTime == b.m_ullEndTime &&
           a.m_strProtocolState == b.m_strProtocolState;
}

template <class T> bool same(const std::list<T>& a, const std::list<T>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!same(*i, *j))
            return false;
    return true;
}

template <class K, class V, class C> bool same(const std::map<K, V, C>& a, const std::map<K, V, C>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!same(i->first, j->first) || !same(i->second, j->second))
            return false;
    return true;
}

inline bool same(const CNetConfig& a, const CNetConfig& b)
{
    const CNetConfigProtocol& p = a.m_oProtocol;
    const CNetConfigProtocol& q = b.m_oProtocol;
    return p.m_bTcp4 == q.m_bTcp4 && p.m_bTcp6 == q.m_bTcp6 && p.m_bUdp4 == q.m_bUdp4 &&
           p.m_bUdp6 == q.m_bUdp6 && same(a.m_listStates, b.m_listStates) &&
           same(a.m_listIPv4, b.m_listIPv4) && same(a.m_listIPv6, b.m_listIPv6) &&
           a.m_oPartition.m_bReserved1 == b.m_oPartition.m_bReserved1 &&
           a.m_oPartition.m_bReserved2 == b.m_oPartition.m_bReserved2 &&
           same(a.m_oPartition.m_mapPartitionData, b.m_oPartition.m_mapPartitionData);
}

// One part of the cache state each: signatures, configuration, records.
using Part = bool (*)(const CNetScanner&, const CNetScanner&);

inline bool sameSignatures(const CNetScanner& a, const CNetScanner& b)
{
    return same(a.m_listSignatures, b.m_listSignatures);
}

inline bool sameNetConfig(const CNetScanner& a, const CNetScanner& b)
{
    return same(a.m_oNetConfig, b.m_oNetConfig);
}

inline bool sameNetStat(const CNetScanner& a, const CNetScanner& b)
{
    return same(a.m_mapNetStat, b.m_mapNetStat);
}

// What a cache file read into `loaded` must survive: written out, read into
// a fresh scanner it gives the same state, and written again the same bytes.
inline void checkRewrite(CNetScanner& loaded, Member writer, Member reader, Part part, const char* name)
{
    const std::string first = scratchPath(name);
    std::string written = writeWith(loaded, writer, first);
    CNetScanner again;
    check(readWith(again, reader, first) == eNetOk, "a file the writer wrote does not read back");
    check(part(loaded, again), "state read back differs from the state written");
    check(writeWith(again, writer, first) == written, "writing the read-back state gives other bytes");
}

// One cache reader over a file holding the bytes. Reading reports only what
// a reader may report; a file that reads must survive checkRewrite.
inline void fuzzCacheReader(const unsigned char* data, std::size_t size, Member reader, Member writer,
                            Part part)
{
    const std::string path = scratchPath("input.dat");
    writeBytes(path, data, size);
    CNetScanner scanner;
    eNetResult result = readWith(scanner, reader, path);
    check(result == eNetOk || result == eNetSerializeUnknownVersion || result == eNetErrOutputFileReading,
          "a cache reader gave a result that reading cannot have");
    if (size == 0 || data[0] != 1)
        check(result != eNetOk, "a file without the version byte 1 was read");
    if (result == eNetOk)
        checkRewrite(scanner, writer, reader, part, "rewritten.dat");
}

} // namespace fuzz

#endif
