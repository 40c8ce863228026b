#include "NetScanner.h"

#include "NetStatRecords.h"
#include "control/NetLogger.h"
#include "NetReport.h"
#include "NetStatReader.h"

namespace
{

void addRecord(CNetReport& report, const CNetStatKey& key, const CNetStatTimestamps& times)
{
    report.AddRecord(key.m_strGuid, key.m_strUser, key.m_strPath, key.m_strSrcAddress, key.m_nSrcPort,
                     key.m_strDstAddress, key.m_nDstPort, key.m_strProtocolType, key.m_nProtocolVersion,
                     times.m_strProtocolState, times.m_ullStartTime, times.m_ullEndTime, key.m_ullPid);
}

} // namespace

eNetResult CNetScanner::ProcessReport()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessReport");

    eNetResult result = CacheOpenExisting(log);
    if (result != eNetOk)
        return result;
    // Writing the report over a file of the cache would destroy what it
    // reports or the setup: refused before anything is touched.
    result = CacheCheckReportOutput(log);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Opening report failed code=%s", GetResultTextCode(result));
        return result;
    }

    result = LoadSignatures();
    if (result != eNetOk)
        return result;

    // Every record is checked before the report is opened, whose first
    // lines go out at once: a damaged file gives no report at all, neither
    // an empty one (which tells a reader "no connections") nor a part of one.
    eNetStatFile file = eNetStatFileAbsent;
    result = LoadNetStat(false, file);
    if (result != eNetOk)
        return result;

    CNetReport report;
    result = report.OpenReport(m_strFilePath, m_bZip);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Opening report failed code=%s", GetResultTextCode(result));
        return result;
    }
    if (file == eNetStatFileAbsent)
        return FinishReport(report, false);
    result = ReportNetStat(report, file);
    if (result != eNetOk)
        return result;
    // The records are removed only once the whole report reached its output.
    return FinishReport(report, true);
}

eNetResult CNetScanner::ReportNetStat(CNetReport& report, eNetStatFile file)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ReportNetStat");
    if (file == eNetStatFileLoaded)
    {
        for (const auto& [key, times] : m_mapNetStat)
            addRecord(report, key, times);
        return eNetOk;
    }

    // In file order, which is key order: each record is written as it is read.
    CNetSerializer serializer;
    eNetResult result = CacheOpenNetStat(serializer, log);
    if (result != eNetOk)
        return result;
    try
    {
        CNetStatReader reader(serializer);
        // Checked by the first pass; a file changed since is no file to report.
        if (reader.ReadHeader(m_oNetStatFile.Version()) != m_oNetStatFile.Version())
            throw CNetSerializerException(eNetSerializerErrRead);
        while (reader.Next(true))
            addRecord(report, reader.Key(), reader.Times());
    }
    catch (const CNetSerializerException& e)
    {
        result = e.Result();
        log.traceMID(__LINE__, "Loading netstat records failed code=%s", GetResultTextCode(result));
        return result;
    }
    return eNetOk;
}

eNetResult CNetScanner::FinishReport(CNetReport& report, bool bRemoveRecords)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::FinishReport");
    eNetResult result = report.FinishReport();
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Writing report failed code=%s", GetResultTextCode(result));
        return result;
    }
    if (!bRemoveRecords)
        return eNetOk;
    CacheGetFileNetStat(); // traces the path
    result = CacheRemoveFile(kCacheFileNetStat);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Removing netstat file after report failed with code='%s'",
                     GetResultTextCode(result));
        return result;
    }
    // The copy of the store before goes with the records it was part of.
    CacheRemoveSpare(kCacheFileNetStat);
    return eNetOk;
}
