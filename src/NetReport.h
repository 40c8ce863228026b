#ifndef BRENQUIL_NETREPORT_H
#define BRENQUIL_NETREPORT_H

#include "control/NetResult.h"
#include "platform/String.h"
#include "platform/zipofstream.h"

#include <cstddef>
#include <memory>
#include <string>

// Writes the XML report of the connection records.
class CNetReport
{
public:
    CNetReport();
    // A report not finished: standard output or a device gets its closing
    // line and is closed; a file keeps what it held before (see zipofstream).
    ~CNetReport();
    CNetReport(const CNetReport&) = delete;
    CNetReport& operator=(const CNetReport&) = delete;

    eNetResult OpenReport(String strOutput, bool bZip);
    void CloseReport();
    void AddLine(const char* szLine, unsigned char nIndent);
    void AddRecord(String strGuid, String strUser, String strPath, String strSrcAddress,
                   unsigned int nSrcPort, String strDstAddress, unsigned int nDstPort, String strProtocolType,
                   unsigned int nProtocolVersion, String strProtocolState, unsigned long long ullStartTime,
                   unsigned long long ullEndTime, unsigned long long ullPid);

    // Writes the closing line and closes the output now; eNetOk only when
    // every byte of the report reached the output, eNetErrOutputFileWriting
    // when the output refused some, eNetErrInternal when the report's own
    // work failed (out of memory, the compressor). The destructor then does
    // nothing more.
    eNetResult FinishReport();

private:
    // Lines of a record, in the order they are written.
    static constexpr int kRecordLines = 13;
    void AppendText(int nLine, const String& strValue);
    void AppendNumber(int nLine, long long llValue);
    // The record's text into m_strRecord; may throw std::bad_alloc.
    void FormatRecord(const String& strGuid, const String& strUser, const String& strPath,
                      const String& strSrcAddress, unsigned int nSrcPort, const String& strDstAddress,
                      unsigned int nDstPort, const String& strProtocolType, unsigned int nProtocolVersion,
                      const String& strProtocolState, unsigned long long ullStartTime,
                      unsigned long long ullEndTime, unsigned long long ullPid);

    std::unique_ptr<zipofstream> m_pStream;
    // The encoded indentation and line end, and the encoded markup before
    // each value of a record (the end of the previous line, the indentation
    // and the attribute's name) and after the last: fixed texts, encoded once.
    std::string m_strIndent;
    std::string m_strLineEnd;
    std::string m_strGlue[kRecordLines + 1];
    // One record's text, reused so that a record costs no allocation.
    std::string m_strRecord;
    bool m_bClosed = false;
    // Whether the first two lines went out: a report whose output could not
    // be opened gets no closing line either.
    bool m_bHeaderWritten = false;
    // A record that could not be formatted (out of memory): the report is
    // lost, and nothing more is written.
    bool m_bRecordLost = false;
    // The output file's name, for traces; empty for standard output.
    std::string m_strOutput;
    const char* OutputName() const;
};

#endif
