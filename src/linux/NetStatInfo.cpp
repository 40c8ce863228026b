#include "linux/NetStatInfo.h"

#include "control/NetLogger.h"
#include "linux/NetStatTables.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pwd.h>

namespace
{

// The state names as the infos carry them, made once.
const String& stateString(unsigned int status)
{
    struct Names
    {
        Names()
        {
            for (unsigned int s = 0; s < kNetStateCount; ++s)
                text[s] = String(states[s]);
        }
        String text[kNetStateCount];
    };
    static const Names names;
    return names.text[status < kNetStateCount ? status : 0];
}

// The protocol type text of a protocol code as the infos carry it, or null.
const String* protocolType(int protocol)
{
    struct Types
    {
        Types()
        {
            for (int i = 0; i < kNetTableCount; ++i)
                text[i] = String(kNetTables[i].m_szType);
        }
        String text[kNetTableCount];
    };
    static const Types types;
    for (int i = 0; i < kNetTableCount; ++i)
        if (kNetTables[i].m_nProtocol == protocol)
            return &types.text[i];
    return nullptr;
}

// The text that inet_ntoa gives ("127.0.0.1"), without its formatted
// printing, which counts at one call per socket. text holds 16 bytes.
void dottedQuad(const in_addr& address, char* text)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    for (int i = 0; i < 4; ++i)
    {
        unsigned int b = bytes[i];
        if (b >= 100)
            *text++ = static_cast<char>('0' + b / 100);
        if (b >= 10)
            *text++ = static_cast<char>('0' + b / 10 % 10);
        *text++ = static_cast<char>('0' + b % 10);
        *text++ = i < 3 ? '.' : '\0';
    }
}

// The address texts of the row's endpoints (INET6_ADDRSTRLEN bytes each);
// false for a version that is neither 4 nor 6.
bool addressTexts(CNetLogger& log, const InfoNet& row, char* local, char* remote)
{
    if (row.version == 4)
    {
        dottedQuad(row.local_addr, local);
        dottedQuad(row.remote_addr, remote);
        return true;
    }
    if (row.version != 6)
    {
        log.traceMID(__LINE__, "Undefine local protocol version: %d", row.version);
        return false;
    }
    inet_ntop(AF_INET6, &row.local_addr6, local, INET6_ADDRSTRLEN);
    inet_ntop(AF_INET6, &row.remote_addr6, remote, INET6_ADDRSTRLEN);
    return true;
}

// An address text (ASCII, as inet_ntop writes it) put into text in place:
// an info filled again for the next row keeps its room, so it allocates
// nothing for the addresses.
void assignAscii(String& text, const char* ascii)
{
    const std::size_t length = std::strlen(ascii);
    wchar_t* chars = text.overwrite(length);
    for (std::size_t i = 0; i < length; ++i)
        chars[i] = static_cast<unsigned char>(ascii[i]);
}

} // namespace

// Sets name to the login name of uid, or its decimal text when the user
// database has no such user. A lookup that failed (an error, not "no such
// user") fails the info: the name is part of a record's key, so a record
// must never appear under both forms.
eNetResult CNetRowInfo::userName(CNetLogger& log, unsigned int uid, const String*& name)
{
    auto user = m_mapUsers.find(uid);
    if (user != m_mapUsers.end())
    {
        name = &user->second;
        return eNetOk;
    }
    errno = 0;
    struct passwd* entry = ::getpwuid(uid);
    const int error = errno;
    if (entry != nullptr)
    {
        name = &m_mapUsers.emplace(uid, String(entry->pw_name)).first->second;
        return eNetOk;
    }
    // The answers that mean "no such user".
    if (error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM)
    {
        log.traceMID(__LINE__, "Cannot look up uid %u errno=%d, %s", uid, error, std::strerror(error));
        return eNetCanNotGetuser;
    }
    char text[32] = {0};
    if (std::snprintf(text, sizeof text, "%u", uid) <= 0)
    {
        log.traceMID(__LINE__, "Failed: Unable to write uid: %u", uid);
        return eNetErrInternal;
    }
    name = &m_mapUsers.emplace(uid, String(text)).first->second;
    return eNetOk;
}

eNetResult CNetRowInfo::fill(CNetLogger& log, const InfoNet* row, CNetStatInfo& info, const String* knownPath)
{
    const String* user = nullptr;
    const eNetResult named = userName(log, row->uid, user);
    if (named != eNetOk)
        return named;
    char local[INET6_ADDRSTRLEN] = {0};
    char remote[INET6_ADDRSTRLEN] = {0};
    const String* type = protocolType(row->protocol);
    if (!addressTexts(log, *row, local, remote) || type == nullptr)
    {
        if (type == nullptr)
            log.traceMID(__LINE__, "Undefine protocol: %d", row->protocol);
        return eNetErrInternal;
    }

    const char* path = row->path != nullptr ? row->path : "";
    info.m_strUser = *user;
    info.m_ullPid = static_cast<unsigned long long>(static_cast<long long>(row->pid));
    info.m_strProtocolState = stateString(row->status);
    info.m_nProtocolVersion = static_cast<unsigned int>(row->version);
    if (knownPath != nullptr)
        info.m_strPath = *knownPath;
    else
        info.m_strPath = String(path);
    assignAscii(info.m_strSrcAddress, local);
    info.m_nSrcPort = row->local_port;
    assignAscii(info.m_strDstAddress, remote);
    info.m_nDstPort = row->remote_port;
    info.m_strProtocolType = *type;
    info.m_ullSize = static_cast<unsigned long long>(row->file_size);

    if (log.isEnabled(HxLogWrapper::LevelMax))
        log.traceMAX(
            __LINE__,
            "fulFillOutputList - Insert : srcAdr=%s port=%d, dstAdr=%s port=%d, state=%s, %s%d, File: "
            "%s(%lld), PID=%lld, User=%s",
            local, static_cast<int>(row->local_port), remote, static_cast<int>(row->remote_port),
            netStateName(row->status), netProtocolType(row->protocol), row->version, path,
            static_cast<long long>(row->file_size), static_cast<long long>(row->pid), user->c_str());
    return eNetOk;
}
