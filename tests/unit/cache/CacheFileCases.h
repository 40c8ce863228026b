/*
 * Describes the signature, configuration and connection files in one table, so that a test can
 * loop over them without knowing their types. fileCases gives, for the filled or the empty state,
 * a function that fills a scanner, one that builds the expected bytes, the member that writes the
 * file, a loader and a check of the loaded state. The fill functions and the expected bytes repeat
 * the same values, so a change to one needs the same change in the other and in the check.
 */
#ifndef BRENQUIL_TESTS_UNIT_CACHE_CACHEFILECASES_H
#define BRENQUIL_TESTS_UNIT_CACHE_CACHEFILECASES_H

// The three cache files as cases of one shape: what each holds, the bytes
// it is written as, and how it is loaded back.
#include "NetScanner.h"
#include "NetStatRecords.h"

#include "unit/model/ModelSupport.h"

#include <arpa/inet.h>
#include <functional>
#include <string>
#include <vector>

inline CNetSignature signature(const wchar_t* guid, const wchar_t* name, unsigned long long size)
{
    CNetSignature s;
    s.m_strGuid = guid;
    s.m_strName = name;
    s.m_strPartition = L"global";
    s.m_ullSize = size;
    return s;
}

// Only the pid and the source address vary; the other fields are fixed. Two calls with the same
// arguments therefore give the same map key, which tests of repeated records rely on.
inline CNetStatKey key(unsigned long long pid, const wchar_t* src)
{
    return CNetStatKey(L"3f2504e0-4f89-11d3-9a0c-0305e82c3301", L"root", L"/usr/sbin/daemon", src, 40000,
                       L"10.20.30.40", 443, L"TCP", 4, pid, 123456, L"");
}

inline CNetStatTimestamps times(unsigned long long start, unsigned long long end, const wchar_t* state)
{
    CNetStatTimestamps t;
    t.m_ullStartTime = start;
    t.m_ullEndTime = end;
    t.m_strProtocolState = state;
    return t;
}

// The expected file: version, then what the record operators write.
inline std::string fileBytes(const std::function<void(CNetSerializer&)>& body)
{
    // The leading byte 1 is the version. An empty list adds just its count, so that file is 5
    // bytes long: 1 + 4.
    return Bytes().u8(1).data + written(body);
}

// netstat.dat into the record map, through the load the modes use.
inline eNetResult loadNetStat(CNetScanner& s)
{
    // LoadNetStat also reports on the file through this argument; callers of this helper get the
    // result code alone.
    eNetStatFile file = eNetStatFileAbsent;
    return s.LoadNetStat(true, file);
}

// The record reader alone over netstat.dat, without the first pass: what it
// keeps of a damaged file.
inline eNetResult readNetStat(CNetScanner& s)
{
    CNetSerializer in;
    eNetResult result = s.CacheOpenRead(kCacheFileNetStat, in);
    // A failed open is returned as it is, so a caller sees either that code or the reader's own.
    return result != eNetOk ? result : s.DeSerializeNetStat(in);
}

using Writer = eNetResult (CNetScanner::*)(CNetSerializer&);
using Loader = std::function<eNetResult(CNetScanner&)>;

// One cache file in one state. The functions are independent of each other: expected does not look
// at the scanner that fill changed, so the two can be compared.
struct FileCase
{
    const char* name;                       // cache file name
    std::function<void(CNetScanner&)> fill; // the state to store
    std::function<std::string()> expected;  // its bytes
    Writer writer;
    Loader load;
    // Whether the loaded scanner holds what fill put in.
    std::function<bool(const CNetScanner&)> holds;
};

inline void fillSignatures(CNetScanner& s)
{
    // g2 goes in before g1 on purpose: the list is written in its own order, and sorting it would
    // change the expected bytes.
    s.m_listSignatures.push_back(signature(L"g2", L"/usr/bin/b", 0));
    s.m_listSignatures.push_back(signature(L"g1", L"/usr/bin/a", 4096));
}

inline void fillNetConfig(CNetScanner& s)
{
    s.m_oNetConfig.m_oProtocol.m_bTcp4 = true;
    in_addr a{};
    // inet_pton stores the address in network byte order, the form an in_addr holds.
    inet_pton(AF_INET, "10.0.0.1", &a);
    s.m_oNetConfig.m_listIPv4.push_back(CNetConfigIP(a, 80));
    s.m_oNetConfig.m_listStates.push_back(L"LISTEN");
}

inline void fillNetStat(CNetScanner& s)
{
    // Inserted with the higher pid first, so that the expected bytes show the map's order and not
    // the order of insertion.
    s.m_mapNetStat[key(200, L"10.0.0.1")] = times(10, 20, L"ESTABLISHED");
    s.m_mapNetStat[key(100, L"10.0.0.2")] = times(30, 40, L"LISTEN");
}

inline std::vector<FileCase> fileCases(bool filled)
{
    std::vector<FileCase> cases;
    // The lambda has no capture, so it converts to a function pointer and can share the
    // conditional with fillSignatures; adding a capture would break that.
    cases.push_back({kCacheFileSignatures, filled ? fillSignatures : [](CNetScanner&) {},
                     [filled]
                     {
                         return fileBytes(
                             [filled](CNetSerializer& s)
                             {
                                 if (!filled)
                                 {
                                     s << 0u;
                                     return;
                                 }
                                 // The count comes first, then the records in list order.
                                 s << 2u << signature(L"g2", L"/usr/bin/b", 0)
                                   << signature(L"g1", L"/usr/bin/a", 4096);
                             });
                     },
                     &CNetScanner::SerializeSignatures, [](CNetScanner& s) { return s.LoadSignatures(); },
                     [filled](const CNetScanner& s)
                     {
                         if (!filled)
                             return s.m_listSignatures.empty();
                         // The two ends of the list are checked by different fields: g2 must still
                         // be in front, and the size 4096 belongs to g1 at the back.
                         return s.m_listSignatures.size() == 2 &&
                                s.m_listSignatures.front().m_strGuid.compareTo(L"g2") == 0 &&
                                s.m_listSignatures.back().m_ullSize == 4096;
                     }});
    cases.push_back({kCacheFileNetConfig, filled ? fillNetConfig : [](CNetScanner&) {},
                     [filled]
                     {
                         // A second scanner filled in the same way supplies the value. The
                         // reference captured below is good because fileBytes has its finished
                         // string before model goes out of scope.
                         CNetScanner model;
                         if (filled)
                             fillNetConfig(model);
                         return fileBytes([&model](CNetSerializer& s) { s << model.m_oNetConfig; });
                     },
                     &CNetScanner::SerializeNetConfig, [](CNetScanner& s) { return s.LoadNetConfig(); },
                     [filled](const CNetScanner& s)
                     {
                         const CNetConfig& c = s.m_oNetConfig;
                         if (!filled)
                             return !c.m_oProtocol.m_bTcp4 && c.m_listIPv4.empty() && c.m_listStates.empty();
                         // The UDP flag was not set by fill, so it must still be false; a flag
                         // read into the wrong place would show here.
                         return c.m_oProtocol.m_bTcp4 && !c.m_oProtocol.m_bUdp4 && c.m_listIPv4.size() == 1 &&
                                c.m_listIPv4.front().m_nPort == 80 && c.m_listStates.size() == 1;
                     }});
    cases.push_back({kCacheFileNetStat, filled ? fillNetStat : [](CNetScanner&) {},
                     [filled]
                     {
                         return fileBytes(
                             [filled](CNetSerializer& s)
                             {
                                 if (!filled)
                                 {
                                     s << 0u;
                                     return;
                                 }
                                 // Key order: pid 100 before pid 200.
                                 s << 2u << key(100, L"10.0.0.2") << times(30, 40, L"LISTEN")
                                   << key(200, L"10.0.0.1") << times(10, 20, L"ESTABLISHED");
                             });
                     },
                     &CNetScanner::SerializeNetStat, loadNetStat,
                     [filled](const CNetScanner& s)
                     {
                         if (!filled)
                             return s.m_mapNetStat.empty();
                         // The first entry must be pid 100 with end time 40. That also shows that
                         // the times stayed with their key, since pid 200 ends at 20.
                         return s.m_mapNetStat.size() == 2 && s.m_mapNetStat.begin()->first.m_ullPid == 100 &&
                                s.m_mapNetStat.begin()->second.m_ullEndTime == 40;
                     }});
    return cases;
}

#endif
