#include "NetReport.h"

#include "NetLogger.h"
#include "UTF8XMLEncoding.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace
{

constexpr const char* kIndent = "   ";

// prefix and suffix are markup; only the value is escaped.
std::string textLine(const char* prefix, const String& value, const char* suffix)
{
    std::string line(UTF8XMLEncoding(prefix, false).str());
    line += UTF8XMLEncoding(value, true).str();
    line += UTF8XMLEncoding(suffix, false).str();
    return line;
}

} // namespace

CNetReport::CNetReport() : m_pStream(std::make_unique<zipofstream>(stdout))
{
}

CNetReport::~CNetReport()
{
    CloseReport();
}

eNetResult CNetReport::OpenReport(String strOutput, bool bZip)
{
    CNetLogger log(__LINE__, __FILE__, "CNetReport::OpenReport", "strOutput=%s", strOutput.c_str());
    if (!strOutput.isEmpty() && !strOutput.equalsIgnoreCase(String(L"stdout")))
    {
        m_pStream = std::make_unique<zipofstream>(strOutput.c_str(), bZip);
        if (!m_pStream->is_open())
        {
            // The stream keeps the open's error number: replacing the old
            // stream flushed standard output, which may have changed errno.
            int error = m_pStream->error() != 0 ? m_pStream->error() : errno;
            log.traceMID(__LINE__, "unable to open file (errno=%d)", error);
            m_pStream = std::make_unique<zipofstream>(stdout);
            return eNetReportUnableToOpenFile;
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
    if (m_bHeaderWritten)
        AddLine(UTF8XMLEncoding("</NetRecords>", false), 0);
    m_pStream->close();
}

eNetResult CNetReport::FinishReport()
{
    CNetLogger log(__LINE__, __FILE__, "CNetReport::FinishReport");
    CloseReport();
    // A second close gives the first close's answer.
    if (m_pStream->close())
        return eNetOk;
    log.traceMID(__LINE__, "writing report failed (errno=%d)", m_pStream->error());
    return eNetErrOutputFileWriting;
}

void CNetReport::AddLine(const char* szLine, unsigned char nIndent)
{
    for (unsigned char i = 0; i < nIndent; ++i)
        *m_pStream << UTF8XMLEncoding(kIndent, false);
    *m_pStream << szLine;
    *m_pStream << UTF8XMLEncoding("\n", false);
}

void CNetReport::AddRecord(String strGuid, String strUser, String strPath, String strSrcAddress,
                           unsigned int nSrcPort, String strDstAddress, unsigned int nDstPort,
                           String strProtocolType, unsigned int nProtocolVersion, String strProtocolState,
                           unsigned long long ullStartTime, unsigned long long ullEndTime,
                           unsigned long long ullPid)
{
    char buffer[256];
    auto numberLine = [this, &buffer](const char* format, auto value) {
        std::snprintf(buffer, sizeof buffer, format, value);
        AddLine(UTF8XMLEncoding(buffer, false), 2);
    };
    const auto asSigned64 = [](unsigned long long v) { return static_cast<long long>(v); };
    const auto asSigned32 = [](unsigned int v) { return static_cast<int>(v); };

    AddLine(textLine("<NetRecord guid=\"", strGuid, "\"").c_str(), 1);
    numberLine("StartTime=\"%lld\"", asSigned64(ullStartTime));
    numberLine("EndTime=\"%lld\"", asSigned64(ullEndTime));
    AddLine(textLine("Path=\"", strPath, "\"").c_str(), 2);
    numberLine("Pid=\"%lld\"", asSigned64(ullPid));
    AddLine(textLine("User=\"", strUser, "\"").c_str(), 2);
    AddLine(textLine("srcAddress=\"", strSrcAddress, "\"").c_str(), 2);
    numberLine("srcPort=\"%d\"", asSigned32(nSrcPort));
    AddLine(textLine("dstAddress=\"", strDstAddress, "\"").c_str(), 2);
    numberLine("dstPort=\"%d\"", asSigned32(nDstPort));
    numberLine("protocolVersion=\"%d\"", asSigned32(nProtocolVersion));
    AddLine(textLine("protocolType=\"", strProtocolType, "\"").c_str(), 2);
    AddLine(textLine("protocolState=\"", strProtocolState, "\"/>").c_str(), 2);
}
