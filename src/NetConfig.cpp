/*
 * Turns setup XML elements into the rules that select sockets (table flags, a state list, IPv4 and
 * IPv6 endpoint lists) and writes or reads those rules as versioned binary records. ParseXmlConfig
 * takes one element per call and adds to what earlier calls stored, handing filters to
 * ParseXmlIpFilter and protocols to setProtocolValue. A negative port, an unreadable address or an
 * unknown protocol word is noted and skipped with eNetOk, while a missing attribute or unknown
 * element is an error. checkProtocol belongs after the last element. Each operator<< and its
 * operator>> must keep the same fields, widths and order.
 */
#include "NetConfig.h"

#include "NetSetupNotice.h"
#include "control/NetLogger.h"
#include "control/NetResult.h"
#include "linux/NetStatScaner.h"
#include "platform/String.h"
#include "platform/xml/Node.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

bool g_bNetConfigAllStates = false;

namespace
{

// Every record, nested ones included, starts with its own version byte. A byte other than 1 throws
// before that record's fields are read, so the object being filled may be left half read.
void readVersion(CNetSerializer& s)
{
    unsigned char version = 0;
    s >> version;
    if (version != 1)
        throw CNetSerializerException(eNetSerializerErrVersion);
}

// Must stay equal to the value readVersion accepts: raising it alone would make newly written
// records unreadable.
const unsigned char kRecordVersion = 1;

} // namespace

// The address type picks the constructor; the other address keeps its zero initializer. The object
// does not record its family, so the list that holds it has to.
CNetConfigIP::CNetConfigIP(in_addr& addr, unsigned int port) : m_nPort(port), m_inAddr(addr) {}

CNetConfigIP::CNetConfigIP(in6_addr& addr, unsigned int port) : m_nPort(port), m_in6Addr(addr) {}

// Exact match without wildcards: port 0 equals only port 0. The address is compared byte by byte,
// so it must be in network order, as inet_pton stores it.
bool CNetConfigIP::compareIPv4(const in_addr& addr, unsigned int port) const
{
    return m_nPort == port && std::memcmp(&m_inAddr, &addr, sizeof(in_addr)) == 0;
}

bool CNetConfigIP::compareIPv6(const in6_addr& addr, unsigned int port) const
{
    return m_nPort == port && std::memcmp(&m_in6Addr, &addr, sizeof(in6_addr)) == 0;
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfigIP& ip)
{
    // Both addresses are written, the unused one as zeros, so a record has the same layout for
    // either family.
    return s << kRecordVersion << ip.m_inAddr << ip.m_in6Addr << ip.m_nPort;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetConfigIP& ip)
{
    readVersion(s);
    return s >> ip.m_inAddr >> ip.m_in6Addr >> ip.m_nPort;
}

int getIPFromString(const char* text, in_addr& ipv4, in6_addr& ipv6)
{
    CNetLogger log(__LINE__, __FILE__, "getIPFromString", "val='%s'", text);
    if (inet_pton(AF_INET, text, &ipv4) == 1)
    {
        log.traceMAX(__LINE__, "Detect ipv4 %s", text);
        return 1;
    }
    if (inet_pton(AF_INET6, text, &ipv6) == 1)
    {
        log.traceMAX(__LINE__, "Detect ipv6 %s", text);
        return 2;
    }
    // inet_pton leaves errno alone on a text that is no address: whatever
    // errno holds is from an earlier call, so the trace names the true cause.
    const int err = EINVAL;
    log.traceMID(__LINE__, "ip format failed: '%s', errno=%d msg='%s'", text, err, std::strerror(err));
    return 0;
}

bool CNetConfigProtocol::searchProtocol(int protocol, int version) const
{
    // In the order of the socket tables.
    const bool selected[kNetTableCount] = {m_bTcp4, m_bUdp4, m_bTcp6, m_bUdp6};
    const int table = netTableIndex(protocol, version);
    // A negative index, for a pair that has no table, gives false before the array is touched.
    return table >= 0 && selected[table];
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfigProtocol& protocol)
{
    // The stream order is TCP4, TCP6, UDP4, UDP6, unlike the table order in searchProtocol. All
    // four have the same type, so a swap would read back without an error and select other tables.
    return s << kRecordVersion << protocol.m_bTcp4 << protocol.m_bTcp6 << protocol.m_bUdp4
             << protocol.m_bUdp6;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetConfigProtocol& protocol)
{
    readVersion(s);
    return s >> protocol.m_bTcp4 >> protocol.m_bTcp6 >> protocol.m_bUdp4 >> protocol.m_bUdp6;
}

// Nothing calls it; it stays as a member of the configuration's interface.
int CNetConfigPartition::setPartitionData()
{
    CNetLogger log(__LINE__, __FILE__, "setPartitionData");
    return 0;
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfigPartition& partition)
{
    s << kRecordVersion << partition.m_bReserved1 << partition.m_bReserved2;
    // This count is an unsigned int, while the lists of CNetConfig use unsigned long long; the
    // reader must use the same width or every later field shifts.
    unsigned int count = static_cast<unsigned int>(partition.m_mapPartitionData.size());
    s << count;
    for (const auto& entry : partition.m_mapPartitionData)
        s << entry.first << entry.second;
    return s;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetConfigPartition& partition)
{
    readVersion(s);
    s >> partition.m_bReserved1 >> partition.m_bReserved2;
    unsigned int count = 0;
    s >> count;
    // The count is not trusted: every pair is read before anything is kept.
    for (unsigned int i = 0; i < count; ++i)
    {
        String key;
        String value;
        s >> key >> value;
        // With a repeated key the last value wins, so the map can hold fewer pairs than count.
        partition.m_mapPartitionData[key] = value;
    }
    return s;
}

// The node is dereferenced at once and must not be null. Element names are matched with case, so
// "protocol" as an element name reaches the error at the end.
int CNetConfig::ParseXmlConfig(const Node* node)
{
    CNetLogger log(__LINE__, __FILE__, "ParseXmlConfig");
    const String& name = node->m_strName;
    const StringMap& attributes = node->m_mapAttributes;

    if (name.compareTo(String(L"Protocol"), 0) == 0)
    {
        String protocol;
        String version;
        // getEntry returns 0 when the attribute exists. Both must be present before any flag
        // changes.
        if (attributes.getEntry(String(L"protocol"), protocol) != 0 ||
            attributes.getEntry(String(L"version"), version) != 0)
            return eNetXmlFileInvalidAttribute;
        setProtocolValue(protocol, version);
        log.traceMAX(__LINE__, "Save protocol: %s, version: %s", protocol.c_str(), version.c_str());
        return eNetOk;
    }

    if (name.compareTo(String(L"ConnectionStatus"), 0) == 0)
    {
        String value;
        if (attributes.getEntry(String(L"value"), value) != 0)
            return eNetXmlFileInvalidAttribute;
        if (value.compareTo(String(L"all"), 1) == 0)
            g_bNetConfigAllStates = true;
        // Tests the process-wide flag, not just this element. With "LISTEN", "all", "CLOSE" in
        // turn, the first is stored, the second clears the list and the third clears it again
        // instead of being added.
        if (g_bNetConfigAllStates)
            m_listStates.clear();
        else
        {
            // The text is stored as written, with no check for an unknown or repeated state.
            m_listStates.push_back(value);
            log.traceMAX(__LINE__, "Save state: %s", value.c_str());
        }
        return eNetOk;
    }

    if (name.compareTo(String(L"IpFilter"), 0) == 0)
        return ParseXmlIpFilter(attributes, log);

    return eNetXmlFileInvalidAttribute;
}

// An IpFilter element, in the scope of ParseXmlConfig.
int CNetConfig::ParseXmlIpFilter(const StringMap& attributes, CNetLogger& log)
{
    String ip;
    String portText;
    if (attributes.getEntry(String(L"ip"), ip) != 0 || attributes.getEntry(String(L"port"), portText) != 0)
        return eNetXmlFileInvalidAttribute;
    // Kept signed until the range checks are done: as an unsigned int, -1 would become 4294967295
    // and pass for a large port.
    long long port = toInt32(portText);
    if (port < 0)
    {
        log.traceMID(__LINE__, "Skip unknown port: %s", portText.c_str());
        NetSetupNotice(log, __LINE__, "IpFilter port '%s' is negative: the filter is left out",
                       portText.c_str());
        return eNetOk;
    }
    // Only a notice: a port of 70000 is still stored below, unlike a negative one.
    if (port > 65535)
        NetSetupNotice(log, __LINE__, "IpFilter port '%s' is above 65535: the filter matches no socket",
                       portText.c_str());
    if (port == 0)
        log.traceMAX(__LINE__, "Accept port as 0 from this string %s", portText.c_str());
    const unsigned int nPort = static_cast<unsigned int>(port);
    in_addr v4{};
    in6_addr v6{};
    // The family found here decides the list, which is the only later trace of it.
    switch (getIPFromString(ip.c_str(), v4, v6))
    {
    case 1:
        m_listIPv4.push_back(CNetConfigIP(v4, nPort));
        log.traceMAX(__LINE__, "Save ipv4: %s , port: %d", ip.c_str(), static_cast<int>(nPort));
        break;
    case 2:
        m_listIPv6.push_back(CNetConfigIP(v6, nPort));
        log.traceMAX(__LINE__, "Save ipv6: %s , port: %d", ip.c_str(), static_cast<int>(nPort));
        break;
    default:
        log.traceMID(__LINE__, "Skip unknown ip: %s", ip.c_str());
        NetSetupNotice(log, __LINE__, "IpFilter ip '%s' is no IPv4 or IPv6 address: the filter is left out",
                       ip.c_str());
        break;
    }
    return eNetOk;
}

// Returns 0 on every path, also for a skipped element. Both words are checked before a flag is
// touched, so a bad version cannot leave half a selection.
int CNetConfig::setProtocolValue(String protocol, String version)
{
    CNetLogger log(__LINE__, __FILE__, "setProtocolValue");
    log.traceMAX(__LINE__, "name=%s,version=%s", protocol.c_str(), version.c_str());

    // Each test runs only if the earlier ones failed, so at most one of the three is true.
    const bool anyProtocol = protocol.compareTo(String(L"any"), 1) == 0;
    const bool tcp = !anyProtocol && protocol.compareTo(String(L"TCP"), 1) == 0;
    const bool udp = !anyProtocol && !tcp && protocol.compareTo(String(L"UDP"), 1) == 0;
    if (!anyProtocol && !tcp && !udp)
    {
        log.traceMID(__LINE__, "Skip undefine protocol: %s", protocol.c_str());
        NetSetupNotice(log, __LINE__,
                       "Protocol protocol '%s' is no protocol (tcp, udp, any): the element is left out",
                       protocol.c_str());
        return 0;
    }

    // Under "any" the version word "any" must be lower case; under TCP and
    // UDP its case does not matter.
    const bool anyVersion = version.compareTo(String(L"any"), anyProtocol ? 0 : 1) == 0;
    // Versions are compared as text, not as numbers, so "04" is not taken as 4.
    const bool v4 = !anyVersion && version.compareTo(String(L"4"), 0) == 0;
    const bool v6 = !anyVersion && !v4 && version.compareTo(String(L"6"), 0) == 0;
    if (!anyVersion && !v4 && !v6)
    {
        log.traceMID(__LINE__, "Skip undefine version: %s", version.c_str());
        NetSetupNotice(log, __LINE__,
                       "Protocol version '%s' is no version (4, 6, any): the element is left out",
                       version.c_str());
        return 0;
    }

    // For example, "any" with "6" gives want4 false and want6 true, which turns on TCP6 and UDP6
    // below.
    const bool want4 = anyVersion || v4;
    const bool want6 = anyVersion || v6;
    if (anyProtocol || tcp)
    {
        // The old value is kept by the OR: after TCP 4, an element with TCP 6 has want4 false, and
        // a plain assignment would turn TCP4 off again.
        m_oProtocol.m_bTcp4 = m_oProtocol.m_bTcp4 || want4;
        m_oProtocol.m_bTcp6 = m_oProtocol.m_bTcp6 || want6;
    }
    if (anyProtocol || udp)
    {
        m_oProtocol.m_bUdp4 = m_oProtocol.m_bUdp4 || want4;
        m_oProtocol.m_bUdp6 = m_oProtocol.m_bUdp6 || want6;
    }
    return 0;
}

// With no table selected, selects all four. Call it after the last Protocol element:
// setProtocolValue never clears a flag, so a later TCP 4 could no longer narrow the choice.
// Skipped elements count for nothing, so a setup whose only protocol word is misspelled also gets
// all tables.
void CNetConfig::checkProtocol()
{
    CNetLogger log(__LINE__, __FILE__, "checkProtocol");
    if (m_oProtocol.m_bTcp4 || m_oProtocol.m_bTcp6 || m_oProtocol.m_bUdp4 || m_oProtocol.m_bUdp6)
        return;
    m_oProtocol.m_bTcp4 = true;
    m_oProtocol.m_bTcp6 = true;
    m_oProtocol.m_bUdp4 = true;
    m_oProtocol.m_bUdp6 = true;
    log.traceMID(__LINE__, "All protocols will be turn on.");
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfig& config)
{
    s << kRecordVersion << config.m_oProtocol;
    // A fixed 64-bit type rather than size_t, so the width in the file does not depend on the
    // platform's list size type.
    unsigned long long count = config.m_listIPv4.size();
    s << count;
    for (const CNetConfigIP& ip : config.m_listIPv4)
        s << ip;
    count = config.m_listIPv6.size();
    s << count;
    for (const CNetConfigIP& ip : config.m_listIPv6)
        s << ip;
    count = config.m_listStates.size();
    s << count;
    for (const String& state : config.m_listStates)
        s << state;
    return s << config.m_oPartition;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetConfig& config)
{
    // The loops below append, so without clearing, reading into a used object would mix old and
    // new entries. It happens before the version check: a rejected record still leaves these lists
    // empty.
    config.m_listIPv4.clear();
    config.m_listIPv6.clear();
    config.m_listStates.clear();
    readVersion(s);
    s >> config.m_oProtocol;
    // Counts come from the file: elements are read one by one, never
    // reserved ahead, so a damaged count ends as a short read.
    unsigned long long count = 0;
    s >> count;
    for (unsigned long long i = 0; i < count; ++i)
    {
        CNetConfigIP ip;
        s >> ip;
        config.m_listIPv4.push_back(ip);
    }
    // The records look the same as those of the IPv4 list, and only their place in the stream
    // tells the families apart. Swapping the two loops would file IPv4 filters as IPv6 ones with a
    // zero address.
    s >> count;
    for (unsigned long long i = 0; i < count; ++i)
    {
        CNetConfigIP ip;
        s >> ip;
        config.m_listIPv6.push_back(ip);
    }
    s >> count;
    for (unsigned long long i = 0; i < count; ++i)
    {
        String state;
        s >> state;
        config.m_listStates.push_back(state);
    }
    // The partition comes last and checks a version byte of its own, so it can still throw after
    // the lists are filled.
    return s >> config.m_oPartition;
}
