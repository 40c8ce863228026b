#include "linux/diag/NetStatDiag.h"

#include "control/NetLogger.h"
#include "linux/NetStatFilter.h"
#include "linux/proc/NetStatProc.h"
#include "linux/text/NetStatText.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

int openOwnDiagSocket()
{
    return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// A netlink socket belongs to the namespace it is created in, whichever
// thread uses it later, and setns changes the namespace of the calling
// thread only: a short-lived thread enters the namespace and opens it.
struct ForeignOpen
{
    int netns;
    int fd;
    int error;
    bool entryFailed;
};

void* openInNamespace(void* argument)
{
    ForeignOpen* open = static_cast<ForeignOpen*>(argument);
    if (::setns(open->netns, CLONE_NEWNET) != 0)
    {
        open->error = errno;
        open->entryFailed = true;
        return nullptr;
    }
    open->fd = openOwnDiagSocket();
    if (open->fd < 0)
        open->error = errno;
    return nullptr;
}

} // namespace

FileDescriptor openDiagSocket(int netns, int& error, bool* entryFailed)
{
    if (entryFailed != nullptr)
        *entryFailed = false;
    if (netns == kOwnNetNamespace)
    {
        FileDescriptor socket(openOwnDiagSocket());
        error = socket.valid() ? 0 : errno;
        return socket;
    }
    ForeignOpen open{netns, -1, 0, false};
    pthread_t worker;
    int created = pthread_create(&worker, nullptr, &openInNamespace, &open);
    if (created != 0)
    {
        error = created;
        return FileDescriptor();
    }
    pthread_join(worker, nullptr);
    error = open.error;
    if (entryFailed != nullptr)
        *entryFailed = open.entryFailed;
    return FileDescriptor(open.fd);
}

namespace
{

// The state numbers of SYN_RCVD and of the connection requests the kernel
// keeps apart from the sockets.
constexpr unsigned int kSynReceived = 3;
constexpr unsigned int kConnectionRequest = 12;

// The kernel's state numbers that the dump asks for: those whose rows the
// state filter lets pass. A state the kernel reports past the last name
// would become 0 ("UNKNOWN") in a row, but the text tables never list such
// sockets (the kernel keeps them, bound and inactive, out of its tables),
// so the dump leaves them out as well. Connection requests wait in their
// own state but are reported as SYN_RCVD, as the text tables list them, so
// asking for SYN_RCVD asks for them too.
unsigned int kernelStates(const CRowFilter& filter)
{
    unsigned int mask = 0;
    for (unsigned int s = 0; s < kNetStateCount; ++s)
        if (filter.statePasses(s))
            mask |= 1u << s;
    if (filter.statePasses(kSynReceived))
        mask |= 1u << kConnectionRequest;
    return mask;
}

bool sendRequest(int fd, const CNetTable& table, unsigned int states)
{
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = static_cast<unsigned char>(table.m_nFamily);
    request.body.sdiag_protocol = static_cast<unsigned char>(table.m_nIpProtocol);
    request.body.idiag_states = states;

    // Without an address a netlink message goes to the kernel.
    for (;;)
    {
        ssize_t sent = ::send(fd, &request, sizeof request, 0);
        if (sent == static_cast<ssize_t>(sizeof request))
            return true;
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent >= 0)
            errno = EIO;
        return false;
    }
}

// The socket fields of a row from one dumped socket, as the text table
// gives them: addresses in network byte order, ports in host order.
void fillRow(const inet_diag_msg& socket, int version, InfoNet& row)
{
    std::memset(&row, 0, sizeof row);
    row.inode = socket.idiag_inode;
    if (version == 6)
    {
        std::memcpy(&row.local_addr6, socket.id.idiag_src, sizeof row.local_addr6);
        std::memcpy(&row.remote_addr6, socket.id.idiag_dst, sizeof row.remote_addr6);
    }
    else
    {
        std::memcpy(&row.local_addr, socket.id.idiag_src, sizeof row.local_addr);
        std::memcpy(&row.remote_addr, socket.id.idiag_dst, sizeof row.remote_addr);
    }
    row.local_port = ntohs(socket.id.idiag_sport);
    row.remote_port = ntohs(socket.id.idiag_dport);
    row.status = socket.idiag_state;
    row.uid = socket.idiag_uid;
}

enum eDumpStep
{
    eDumpMore,
    eDumpDone,
    eDumpFailed,
};

// Where one answer left the dump; m_eStopped is the code with which take
// stopped it (m_eStep then eDumpDone), eNetOk when take did not.
struct DumpStep
{
    eDumpStep m_eStep;
    eNetResult m_eStopped;
};

// The message at data, stepped over, while a whole one is left; the kernel's
// own walking macros mix signed and unsigned lengths.
const nlmsghdr* nextMessage(const char*& data, std::size_t& left)
{
    if (left < sizeof(nlmsghdr))
        return nullptr;
    const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(data);
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > left)
        return nullptr;
    const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), left);
    data += step;
    left -= step;
    return message;
}

// Goes through the messages of one answer: rows to the filter and take
// (handed set once one passed), the end of the dump, or the kernel's
// refusal (errno set).
DumpStep takeMessages(const char* data, std::size_t length, int version, CRowFilter& filter,
                      const NetRowTake& take, bool& handed)
{
    for (const nlmsghdr* message; (message = nextMessage(data, length)) != nullptr;)
    {
        if (message->nlmsg_type == NLMSG_DONE)
        {
            int error = 0;
            if (message->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                std::memcpy(&error, NLMSG_DATA(message), sizeof error);
            if (error >= 0)
                return DumpStep{eDumpDone, eNetOk};
            errno = -error;
            return DumpStep{eDumpFailed, eNetOk};
        }
        if (message->nlmsg_type == NLMSG_ERROR)
        {
            nlmsgerr error{};
            if (message->nlmsg_len >= NLMSG_LENGTH(sizeof error))
                std::memcpy(&error, NLMSG_DATA(message), sizeof error);
            errno = error.error < 0 ? -error.error : EPROTO;
            return DumpStep{eDumpFailed, eNetOk};
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        inet_diag_msg socket;
        std::memcpy(&socket, NLMSG_DATA(message), sizeof socket);
        InfoNet row;
        fillRow(socket, version, row);
        if (!filter.accept(&row))
            continue;
        handed = true;
        const eNetResult taken = take(row);
        if (taken != eNetOk)
            return DumpStep{eDumpDone, taken};
    }
    return DumpStep{eDumpMore, eNetOk};
}

} // namespace

CNetDumpEnd dumpInfoNet(int socket, int protocol, int version, CNetConfig& config, const NetRowTake& take)
{
    CNetLogger log(__LINE__, __FILE__, "dumpInfoNet");
    const CNetTable* table = netTable(protocol, version);
    if (table == nullptr)
    {
        log.traceMAX(__LINE__, "No socket dump for protocol=%d, version=%d", protocol, version);
        return CNetDumpEnd{eNetDumpRefused, eNetOk};
    }
    const char* name = table->m_szName;
    CRowFilter filter(log, protocol, version, config);
    if (!sendRequest(socket, *table, kernelStates(filter)))
    {
        log.traceMAX(__LINE__, "Cannot send the %s dump request: %s", name, std::strerror(errno));
        return CNetDumpEnd{eNetDumpRefused, eNetOk};
    }

    // The kernel fills an answer up to the size of the largest read, but to
    // no more than 32 KiB.
    std::vector<char> buffer(std::size_t{32} * 1024);
    bool handed = false;
    for (;;)
    {
        ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        DumpStep step{eDumpFailed, eNetOk};
        if (got <= 0)
            errno = got < 0 ? errno : EPROTO;
        else
            step = takeMessages(buffer.data(), static_cast<std::size_t>(got), version, filter, take, handed);
        if (step.m_eStep == eDumpDone)
            return CNetDumpEnd{eNetDumpRead, step.m_eStopped};
        if (step.m_eStep == eDumpFailed)
        {
            log.traceMAX(__LINE__, "The %s dump broke off: %s", name, std::strerror(errno));
            return CNetDumpEnd{handed ? eNetDumpBroken : eNetDumpRefused, eNetOk};
        }
    }
}

void CNetDiagRows::beginNamespace(CNetLogger&, const CNetNamespaceSource& source)
{
    m_bOpenFailed = !source.m_bOwn && source.m_nNsFd < 0;
    m_nNetns = source.m_bOwn ? kOwnNetNamespace : source.m_nNsFd;
    m_oSocket.reset();
}

void CNetDiagRows::endNamespace()
{
    m_oSocket.reset();
}

// A dump that broke off after it had handed rows over fails the table as a
// text table read short does: the rows are with take already, and the text
// table cannot say which of them it would have given.
CNetRowsRead CNetDiagRows::readTable(CNetLogger& log, const CNetNamespaceSource& source,
                                     const CNetTable& table, CNetConfig& config, const NetRowTake& take)
{
    if (!m_bOpenFailed && !m_oSocket.valid())
    {
        int error = 0;
        bool entryFailed = false;
        m_oSocket = openDiagSocket(m_nNetns, error, &entryFailed);
        if (entryFailed)
            log.traceMID(
                __LINE__,
                "Net namespace %llu of pid %d cannot be entered: %s/%d/ns/net errno=%d, %s; its text "
                "tables are read",
                source.m_ullInode, source.m_nPid, procRoot().c_str(), source.m_nPid, error,
                std::strerror(error));
        else if (!m_oSocket.valid())
            log.traceMAX(__LINE__, "Cannot open a sock_diag socket: %s", std::strerror(error));
        m_bOpenFailed = !m_oSocket.valid();
    }
    if (m_oSocket.valid())
    {
        const CNetDumpEnd dumped =
            dumpInfoNet(m_oSocket.get(), table.m_nProtocol, table.m_nVersion, config, take);
        if (dumped.m_eDump == eNetDumpRead)
        {
            log.traceMAX(__LINE__, "%s read through sock_diag", table.m_szName);
            return CNetRowsRead{dumped.m_eStopped, dumped.m_eStopped != eNetOk};
        }
        if (dumped.m_eDump == eNetDumpBroken)
        {
            log.traceMID(__LINE__, "The %s dump of net namespace %llu broke off", table.m_szName,
                         source.m_ullInode);
            return CNetRowsRead{eNetErrInternal, false};
        }
        m_oSocket.reset();
    }
    log.traceMAX(__LINE__, "%s: sock_diag not available, the text table is read", table.m_szName);
    return readInfoNet(source.m_strNetDir, table.m_nProtocol, table.m_nVersion, config, take);
}
