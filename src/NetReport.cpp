#include "NetReport.h"

#include "control/NetLogger.h"
#include "platform/xml/UTF8XMLEncoding.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

struct LineMarkup
{
    unsigned char nIndent;
    const char* szPrefix;
    const char* szSuffix;
};

// The lines of one record: a text value between double quotes, or a number.
enum eRecordLine
{
    eLineGuid,
    eLineStartTime,
    eLineEndTime,
    eLinePath,
    eLinePid,
    eLineUser,
    eLineSrcAddress,
    eLineSrcPort,
    eLineDstAddress,
    eLineDstPort,
    eLineProtocolVersion,
    eLineProtocolType,
    eLineProtocolState,
};

const LineMarkup kRecordMarkup[] = {
    {1, "<NetRecord guid=\"", "\""},
    {2, "StartTime=\"", "\""},
    {2, "EndTime=\"", "\""},
    {2, "Path=\"", "\""},
    {2, "Pid=\"", "\""},
    {2, "User=\"", "\""},
    {2, "srcAddress=\"", "\""},
    {2, "srcPort=\"", "\""},
    {2, "dstAddress=\"", "\""},
    {2, "dstPort=\"", "\""},
    {2, "protocolVersion=\"", "\""},
    {2, "protocolType=\"", "\""},
    {2, "protocolState=\"", "\"/>"},
};

} // namespace

CNetReport::CNetReport()
    : m_pStream(std::make_unique<zipofstream>(stdout)), m_strIndent(UTF8XMLEncoding("   ", false).str()),
      m_strLineEnd(UTF8XMLEncoding("\n", false).str())
{
    static_assert(sizeof kRecordMarkup / sizeof kRecordMarkup[0] == kRecordLines, "one markup per line");
    for (int i = 0; i < kRecordLines; ++i)
    {
        for (unsigned char level = 0; level < kRecordMarkup[i].nIndent; ++level)
            m_strGlue[i] += m_strIndent;
        m_strGlue[i] += UTF8XMLEncoding(kRecordMarkup[i].szPrefix, false).str();
        m_strGlue[i + 1] = UTF8XMLEncoding(kRecordMarkup[i].szSuffix, false).str() + m_strLineEnd;
    }
}

CNetReport::~CNetReport()
{
    // Not finished: a run that failed. A file output keeps what it had
    // before the run; a direct output gets its closing line.
    if (!m_bClosed)
        m_pStream->abandon();
    CloseReport();
}

eNetResult CNetReport::OpenReport(String strOutput, bool bZip)
{
    CNetLogger log(__LINE__, __FILE__, "CNetReport::OpenReport", "strOutput=%s", strOutput.c_str());
    if (!strOutput.isEmpty() && !strOutput.equalsIgnoreCase(String(L"stdout")))
    {
        m_strOutput = strOutput.c_str();
        m_pStream = std::make_unique<zipofstream>(strOutput.c_str(), bZip);
        for (const std::string& name : m_pStream->removedTemporaries())
            log.traceMID(__LINE__, "removed the temporary file %s of an interrupted report", name.c_str());
        if (!m_pStream->is_open())
        {
            // Out of memory is no fault of the output.
            const bool memory = m_pStream->failure() == zipofstream::eFailureMemory;
            if (memory)
                log.traceMID(__LINE__, "report output '%s': %s", strOutput.c_str(), m_pStream->failureText());
            else
            {
                // The stream keeps the open's error number: replacing the old
                // stream flushed standard output, which may have changed errno.
                int error = m_pStream->error() != 0 ? m_pStream->error() : errno;
                log.traceMID(__LINE__, "unable to open file (errno=%d)", error);
                log.traceMID(__LINE__, "report output '%s': %s (errno=%d)", strOutput.c_str(),
                             std::strerror(error), error);
            }
            m_pStream = std::make_unique<zipofstream>(stdout);
            return memory ? eNetErrInternal : eNetReportUnableToOpenFile;
        }
    }
    AddLine(UTF8XMLEncoding("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", false), 0);
    AddLine(UTF8XMLEncoding("<NetRecords>", false), 0);
    m_bHeaderWritten = true;
    return eNetOk;
}

void CNetReport::CloseReport()
{
    if (m_bClosed)
        return;
    m_bClosed = true;
    // A report that lost a record does not end as if it were whole.
    if (m_bHeaderWritten && !m_bRecordLost)
        AddLine(UTF8XMLEncoding("</NetRecords>", false), 0);
    m_pStream->close();
}

eNetResult CNetReport::FinishReport()
{
    CNetLogger log(__LINE__, __FILE__, "CNetReport::FinishReport");
    CloseReport();
    if (m_bRecordLost)
    {
        log.traceMID(__LINE__, "report output '%s': out of memory formatting a record", OutputName());
        return eNetErrInternal;
    }
    // A second close gives the first close's answer.
    if (m_pStream->close())
        return eNetOk;
    switch (m_pStream->failure())
    {
    case zipofstream::eFailureMemory:
    case zipofstream::eFailureCompressor:
        // The output took everything it was given: what failed was ours.
        log.traceMID(__LINE__, "report output '%s': %s", OutputName(), m_pStream->failureText());
        return eNetErrInternal;
    case zipofstream::eFailureNone:
    case zipofstream::eFailureOutput:
        break;
    }
    log.traceMID(__LINE__, "writing report failed (errno=%d)", m_pStream->error());
    return eNetErrOutputFileWriting;
}

const char* CNetReport::OutputName() const
{
    return m_strOutput.empty() ? "standard output" : m_strOutput.c_str();
}

void CNetReport::AddLine(const char* szLine, unsigned char nIndent)
{
    for (unsigned char i = 0; i < nIndent; ++i)
        m_pStream->write(m_strIndent.data(), m_strIndent.size());
    *m_pStream << szLine;
    m_pStream->write(m_strLineEnd.data(), m_strLineEnd.size());
}

// Only the value is escaped; the markup around it was encoded as markup.
void CNetReport::AppendText(int nLine, const String& strValue)
{
    m_strRecord += m_strGlue[nLine];
    UTF8XMLEncoding::append(m_strRecord, strValue, true);
}

// The value in decimal as "%lld" and "%d" print it; to_chars gives the same
// digits without parsing a format for six numbers of every record.
void CNetReport::AppendNumber(int nLine, long long llValue)
{
    char digits[32];
    *std::to_chars(digits, digits + sizeof digits - 1, llValue).ptr = '\0';
    m_strRecord += m_strGlue[nLine];
    UTF8XMLEncoding::append(m_strRecord, digits, false);
}

void CNetReport::AddRecord(String strGuid, String strUser, String strPath, String strSrcAddress,
                           unsigned int nSrcPort, String strDstAddress, unsigned int nDstPort,
                           String strProtocolType, unsigned int nProtocolVersion, String strProtocolState,
                           unsigned long long ullStartTime, unsigned long long ullEndTime,
                           unsigned long long ullPid)
{
    // After a failure nothing more reaches the output: not formatted either.
    if (m_bRecordLost || !m_pStream->good())
        return;
    try
    {
        FormatRecord(strGuid, strUser, strPath, strSrcAddress, nSrcPort, strDstAddress, nDstPort,
                     strProtocolType, nProtocolVersion, strProtocolState, ullStartTime, ullEndTime, ullPid);
    }
    catch (const std::bad_alloc&)
    {
        // Nothing more goes out: FinishReport tells the report failed.
        m_bRecordLost = true;
        m_pStream->abandon();
        return;
    }
    m_pStream->write(m_strRecord.data(), m_strRecord.size());
}

void CNetReport::FormatRecord(const String& strGuid, const String& strUser, const String& strPath,
                              const String& strSrcAddress, unsigned int nSrcPort, const String& strDstAddress,
                              unsigned int nDstPort, const String& strProtocolType,
                              unsigned int nProtocolVersion, const String& strProtocolState,
                              unsigned long long ullStartTime, unsigned long long ullEndTime,
                              unsigned long long ullPid)
{
    // The 64-bit values print as signed 64-bit numbers, the 32-bit values as
    // signed ints.
    const auto signed64 = [](unsigned long long v) { return static_cast<long long>(v); };
    const auto signed32 = [](unsigned int v) { return static_cast<long long>(static_cast<int>(v)); };

    m_strRecord.clear();
    AppendText(eLineGuid, strGuid);
    AppendNumber(eLineStartTime, signed64(ullStartTime));
    AppendNumber(eLineEndTime, signed64(ullEndTime));
    AppendText(eLinePath, strPath);
    AppendNumber(eLinePid, signed64(ullPid));
    AppendText(eLineUser, strUser);
    AppendText(eLineSrcAddress, strSrcAddress);
    AppendNumber(eLineSrcPort, signed32(nSrcPort));
    AppendText(eLineDstAddress, strDstAddress);
    AppendNumber(eLineDstPort, signed32(nDstPort));
    AppendNumber(eLineProtocolVersion, signed32(nProtocolVersion));
    AppendText(eLineProtocolType, strProtocolType);
    AppendText(eLineProtocolState, strProtocolState);
    m_strRecord += m_strGlue[kRecordLines];
}
