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
    // Sets every field of info from the row, tracing into log: eNetOk, or
    // eNetErrInternal, eNetCanNotGetuser (info is then left as it was).
    // path, when given, is the row's path as a String already.
    eNetResult fill(CNetLogger& log, const InfoNet* row, CNetStatInfo& info, const String* path = nullptr);

private:
    eNetResult userName(CNetLogger& log, unsigned int uid, const String*& name);

    std::unordered_map<unsigned int, String> m_mapUsers;
};

#endif
