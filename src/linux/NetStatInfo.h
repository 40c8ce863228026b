#ifndef BRENQUIL_NETSTATINFO_H
#define BRENQUIL_NETSTATINFO_H

// The info of a held row: user name, addresses as text, protocol names.

#include "control/NetResult.h"
#include "linux/NetStatRows.h"
#include "linux/NetStatScaner.h"
#include "platform/String.h"

#include <unordered_map>

class CNetLogger;

// Makes the infos of one scan; user names are looked up once per uid.
class CNetRowInfo
{
public:
    // Sets every field of info from the row, tracing into log; 0 done, 1
    // failed (info is then left as it was, failure() tells why). path, when
    // given, is the row's path as a String already.
    int fill(CNetLogger& log, const InfoNet* row, CNetStatInfo& info, const String* path = nullptr);

    // eNetErrInternal, eNetCanNotGetuser; eNetOk while nothing failed.
    eNetResult failure() const { return m_eFailure; }

private:
    const String* userName(CNetLogger& log, unsigned int uid);

    std::unordered_map<unsigned int, String> m_mapUsers;
    eNetResult m_eFailure = eNetOk;
};

#endif
