#include "NetScanner.h"

#include "NetLogger.h"

// Modes not built yet: each says so and fails; none pretends to have run.
// Each definition leaves this file when its mode is built.

eNetResult CNetScanner::ProcessSetup()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessSetup");
    log.traceMID(__LINE__, "setup mode is not available in this build");
    return eNetNotSupported;
}

eNetResult CNetScanner::ProcessSnapshot()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessSnapshot");
    log.traceMID(__LINE__, "snapshot mode is not available in this build");
    return eNetNotSupported;
}

eNetResult CNetScanner::ProcessReport()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessReport");
    log.traceMID(__LINE__, "report mode is not available in this build");
    return eNetNotSupported;
}
