/*
 * Folds the outcomes of one namespace's socket tables into a single result, leaving the reading
 * itself to the source chosen from the root path.
 */
#include "linux/NetStatRowSource.h"

#include "control/NetLogger.h"
#include "linux/diag/NetStatDiag.h"
#include "linux/text/NetStatText.h"

CNetRowsRead CNetRowSource::readNamespace(CNetLogger& log, const CNetNamespaceSource& source,
                                          CNetConfig& config, const NetRowTake& take)
{
    log.traceMAX(__LINE__, "Reading the tables of net namespace %llu through %s", source.m_ullInode,
                 source.m_strNetDir.c_str());
    // Ends the namespace on every way out, the early returns in the loop included.
    struct Begun
    {
        CNetRowSource& rows;
        ~Begun() { rows.endNamespace(); }
    };
    beginNamespace(log, source);
    Begun begun{*this};
    bool usable = false;
    eNetResult last = eNetOk;
    for (const CNetTable& table : kNetTables)
    {
        if (!config.m_oProtocol.searchProtocol(table.m_nProtocol, table.m_nVersion))
        {
            // A deselected table counts as usable, so selecting none yields eNetOk.
            usable = true;
            continue;
        }
        const CNetRowsRead read = readTable(log, source, table, config, take);
        // Checked first, since m_eResult is then take's code, not a table failure.
        if (read.m_bStopped)
            return read;
        last = read.m_eResult;
        if (last == eNetOk)
            usable = true;
        else
            log.traceMID(__LINE__, table.m_szFailed, GetResultTextCode(last));
        // A table that is there but could not be read makes the scan blind.
        if (last == eNetErrInternal)
            return CNetRowsRead{last, false};
    }
    // One missing table beside one that was read gives eNetOk; four missing give
    // eNetOpenFileFailed.
    return CNetRowsRead{usable ? eNetOk : last, false};
}

std::unique_ptr<CNetRowSource> makeRowSource(const std::string& root)
{
    // Compared as exact text: "/proc/" gets the text tables.
    if (root == "/proc")
        return std::unique_ptr<CNetRowSource>(new CNetDiagRows());
    return std::unique_ptr<CNetRowSource>(new CNetTextRows());
}
