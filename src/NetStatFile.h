#ifndef BRENQUIL_NETSTATFILE_H
#define BRENQUIL_NETSTATFILE_H

// netstat.dat, the records of the connections seen, read and written
// whole: the layout of its entries is NetStatLayout.h's, which the
// record-by-record reader follows too.

#include "NetSerializer.h"
#include "NetStat.h"
#include "NetStatLayout.h"
#include "control/NetResult.h"

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

class CNetLogger;
class CNetStatSeen;

// The records as a run holds them in memory.
using NetStatMap = std::map<CNetStatKey, CNetStatTimestamps>;

// netstat.dat of one version: the one this program writes, or another that
// a test builds files with. Every reader and writer of the file asks it.
class CNetStatFile
{
public:
    explicit CNetStatFile(unsigned char version = kNetStatFileVersion) : m_nVersion(version) {}
    unsigned char Version() const { return m_nVersion; }

    // Writes the version and count; PutCount writes the count again in
    // place once the records are written after it.
    void WriteHeader(CNetSerializer& out, unsigned int count) const;
    void PutCount(CNetSerializer& out, unsigned int count) const;

    // The map in key order, as a result.
    eNetResult Write(CNetSerializer& out, const NetStatMap& map, CNetLogger& log) const;
    // Adds the file's records to the map, a repeated key keeping its later
    // times, as a result; traced in log's scope.
    eNetResult Read(CNetSerializer& in, NetStatMap& map, CNetLogger& log) const;
    // Reads the header and traces at MAX its version and, of this
    // version, the count, as Read does; nothing when it cannot be read.
    void TraceHeader(CNetSerializer& in, CNetLogger& log) const;
    // Reads the file through, decoding only the keys, and tells whether
    // they are strictly ascending; traced in log's scope.
    eNetResult Check(CNetSerializer& in, bool& bOrdered, CNetLogger& log) const;
    // Writes to out the records of in (none when in is null) merged with
    // seen (folded) as seen at now, as Write would write the map they make
    // together. Stops with bOrdered false at a key that is not after the
    // one before. With known, tells of each entry of seen whether in held
    // its key.
    eNetResult Merge(CNetSerializer* in, const CNetStatSeen& seen, unsigned long long now,
                     CNetSerializer& out, bool& bOrdered, std::vector<bool>* known = nullptr) const;

private:
    unsigned char m_nVersion;
};

#endif
