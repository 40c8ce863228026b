#ifndef BRENQUIL_NETSTATFILTER_H
#define BRENQUIL_NETSTATFILTER_H

// The address and state filters of the configuration, as every row source
// applies them to the rows of one table.

#include "NetConfig.h"
#include "linux/NetStatRows.h"
#include "linux/NetStatScaner.h"

class CNetLogger;

// The address and state filters of config for the rows of one table, with
// the traces of every step.
class CRowFilter
{
public:
    CRowFilter(CNetLogger& log, int protocol, int version, const CNetConfig& config);

    // Whether a row read from the table (its socket fields set) passes; when
    // it does, its protocol and version are set and a state past the last
    // has become 0.
    bool accept(InfoNet* row);
    // Whether rows in state s pass the state filter.
    bool statePasses(unsigned int s) const { return s < kNetStateCount && m_bStatePasses[s]; }

private:
    CNetLogger& m_rLog;
    int m_nProtocol;
    int m_nVersion;
    const CNetConfig& m_rConfig;
    bool m_bStateFilter = false;
    bool m_bStatePasses[kNetStateCount] = {};
};

#endif
