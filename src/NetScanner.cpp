#include "NetScanner.h"

#include "control/NetLogger.h"
#include "linux/NetStatScaner.h"

#include <exception>
#include <new>

CNetScanner::CNetScanner()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CNetScanner");
    m_eMode = eNetModeNone;
    m_strExploiter = L"";
    m_strFilePath = L"";
    m_bZip = false;
    m_strCacheDir = L"/tmp/";
}

// Members go in reverse order of declaration: records, configuration,
// signatures, then the strings.
CNetScanner::~CNetScanner() = default;

bool CNetScanner::SetMode(eNetMode val)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::SetMode", " val=%d", static_cast<int>(val));
    if (m_eMode != eNetModeNone)
        return false;
    m_eMode = val;
    return true;
}

eNetMode CNetScanner::GetMode() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::GetMode", " val=%d", static_cast<int>(m_eMode));
    return m_eMode;
}

namespace
{

// An exploiter id names one directory under the cache base: anything that
// is not one plain path component would move the cache elsewhere.
bool isPlainComponent(const String& val)
{
    if (val.compareTo(L".") == 0 || val.compareTo(L"..") == 0)
        return false;
    for (std::size_t i = 0; i < val.length(); ++i)
        if (val.charAt(i) == L'/' || val.charAt(i) == L'\0')
            return false;
    return true;
}

} // namespace

bool CNetScanner::SetExploiter(String val)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::SetExploiter", "val='%s'", val.c_str());
    if (m_strExploiter.length() > 0)
        return false;
    if (!isPlainComponent(val))
    {
        log.traceMID(__LINE__, "exploiter id is not a plain directory name");
        return false;
    }
    m_strExploiter = val;
    return true;
}

bool CNetScanner::SetFilePath(String val)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::SetFilePath", "val='%s'", val.c_str());
    if (m_strFilePath.length() > 0)
        return false;
    m_strFilePath = val;
    return true;
}

bool CNetScanner::ParamsOk() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ParamsOk");
    if (m_eMode == eNetModeNone || m_strExploiter.length() == 0)
    {
        log.traceMID(__LINE__, "wrong params m_eMode=%d, m_strExploiter='%s'", static_cast<int>(m_eMode),
                     m_strExploiter.c_str());
        return false;
    }
    if (m_eMode == eNetModeSetup && m_strFilePath.length() == 0)
    {
        log.traceMID(__LINE__, "wrong params m_eMode=%d, m_strExploiter='%s'", static_cast<int>(m_eMode),
                     m_strExploiter.c_str());
        return false;
    }
    if (m_eMode == eNetModeReport && m_bZip && m_strFilePath.length() == 0)
    {
        log.traceMID(__LINE__, "wrong params m_eMode=%d, m_strExploiter='%s', m_bZip=%d",
                     static_cast<int>(m_eMode), m_strExploiter.c_str(), m_bZip ? 1 : 0);
        return false;
    }
    return true;
}

namespace
{

const char* modeName(eNetMode mode)
{
    switch (mode)
    {
    case eNetModeSetup:
        return "setup";
    case eNetModeSnapshot:
        return "snapshot";
    case eNetModeReport:
        return "report";
    case eNetModeClean:
        return "clean";
    default:
        return "run";
    }
}

} // namespace

eNetResult CNetScanner::Process()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::Process");
    // Out of memory, or any other exception, is a result like any other
    // failure, and leaves the state as a failed step at that point would:
    // snapshot and report change it only at their end (a rename, a removal
    // after the complete report), a file write never leaves a partial file.
    eNetResult result = eNetErrInternal;
    try
    {
        result = RunMode(log);
    }
    catch (const std::bad_alloc&)
    {
        log.traceMIN(__LINE__, "out of memory");
    }
    catch (const std::exception& e)
    {
        log.traceMIN(__LINE__, "unexpected failure: %s", e.what());
    }
    catch (...)
    {
        log.traceMIN(__LINE__, "unexpected failure");
    }
    // A run prints nothing about its outcome: this line is what a user finds
    // in the log of every run, at every level, and "failed" in it marks the
    // runs whose exit value was not 0.
    log.traceMIN(__LINE__, "%s %s with code='%s' (%d), exit value %d, exploiter '%s', path '%s'",
                 modeName(m_eMode), result == eNetOk ? "ended" : "failed", GetResultTextCode(result),
                 static_cast<int>(result), GetResultIntCode(result), m_strExploiter.c_str(),
                 ResultPath(result).c_str());
    return result;
}

// The mode of the parameters, in the trace scope of Process.
eNetResult CNetScanner::RunMode(CNetLogger& log)
{
    if (!ParamsOk())
        return eNetErrWrongParams;
    switch (m_eMode)
    {
    case eNetModeSetup:
        return ProcessSetup();
    case eNetModeSnapshot:
        return ProcessSnapshot();
    case eNetModeReport:
        return ProcessReport();
    case eNetModeClean:
        return ProcessClean();
    default:
        log.traceMID(__LINE__, "Unknown mode m_eMode=%d", static_cast<int>(m_eMode));
        return eNetOk;
    }
}

String CNetScanner::ResultPath(eNetResult result) const
{
    switch (result)
    {
    case eNetXmlFileUnableToRead:
    case eNetXmlFileParsingError:
    case eNetXmlFileIllegalOption:
    case eNetXmlFileInvalidAttribute:
    case eNetXmlFileEmptyElement:
        return m_strFilePath;
    case eNetReportUnableToOpenFile:
        return m_strFilePath.length() > 0 ? m_strFilePath : String(L"stdout");
    case eNetOpenFileFailed:
        return String(procRoot().c_str());
    case eNetCacheFileSignaturesDontExist:
        return CacheGetFileSignatures().getPath();
    case eNetCacheFileNetConfigDontExist:
        return CacheGetFileNetConfig().getPath();
    case eNetErrOutputFileWriting:
        // Report mode writes no cache file: what failed is its output.
        if (m_eMode == eNetModeReport)
            return m_strFilePath.length() > 0 ? m_strFilePath : String(L"stdout");
        break;
    default:
        break;
    }
    const bool fileLevel = result == eNetErrOutputFileWriting || result == eNetErrOutputFileReading ||
                           result == eNetSerializeUnknownVersion || result == eNetSerializeUnableToOpenFile ||
                           result == eNetSerializeUnableToCloseFile;
    if (fileLevel && m_pCacheFile != nullptr)
        return File(CacheGetDir().getPath().c_str(), m_pCacheFile).getPath();
    return CacheGetDir().getPath();
}
