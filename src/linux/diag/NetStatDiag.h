#ifndef BRENQUIL_NETSTATDIAG_H
#define BRENQUIL_NETSTATDIAG_H

// Socket rows from the kernel's binary socket dump (the sock_diag netlink
// family) instead of the text tables: the same rows, without the kernel
// formatting every socket as text and the parser taking the text apart.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatRowSource.h"
#include "platform/FileDescriptor.h"

// Stands for the scanner's own network namespace where a descriptor of a
// namespace's ns/net link is asked for.
constexpr int kOwnNetNamespace = -1;

// A sock_diag socket of a network namespace: netns is an open descriptor of
// its ns/net link, or kOwnNetNamespace. A foreign namespace is entered by a
// worker thread that opens the socket there and ends; the scanner's own
// threads never leave their namespace. Not valid (error set to the errno)
// when the namespace cannot be entered or the socket cannot be opened;
// entryFailed, when given, tells which (true: the worker could not enter).
FileDescriptor openDiagSocket(int netns, int& error, bool* entryFailed = nullptr);

enum eNetDump
{
    eNetDumpRead,    // every row was handed over, or take stopped the dump
    eNetDumpRefused, // nothing was handed over: the text table answers instead
    eNetDumpBroken,  // the dump broke off after rows were handed over
};

// How a dump ended: m_eStopped is the code with which take stopped it
// (m_eDump is then eNetDumpRead), eNetOk when take did not.
struct CNetDumpEnd
{
    eNetDump m_eDump;
    eNetResult m_eStopped;
};

// Dumps the sockets of one table (protocol 2 TCP or 1 UDP, version 4 or 6)
// through socket, a sock_diag socket from openDiagSocket. The kernel is
// asked only for the states that the state filter of config lets pass;
// every row is then filtered as a text table row is (addresses and states,
// with the same traces) and each one that passes is handed to take,
// complete as readInfoNet would hand it. A result of take other than eNetOk
// ends the dump and is told in the end's m_eStopped. A kernel that
// refuses the request or breaks the dump off before a row was handed over
// (an old kernel without the table's dump, a policy refusal) is
// eNetDumpRefused, as is a request that cannot be sent; socket is then not
// to be used again. The end of the answers without the end of the dump is
// a break.
CNetDumpEnd dumpInfoNet(int socket, int protocol, int version, CNetConfig& config, const NetRowTake& take);

// The rows of a namespace of the live /proc through its socket dump. The
// socket is opened for the first table and serves the others; where it
// cannot be opened, and for a table whose dump is refused, the text table
// is read instead. The source used is traced.
class CNetDiagRows : public CNetRowSource
{
protected:
    void beginNamespace(CNetLogger& log, const CNetNamespaceSource& source) override;
    void endNamespace() override;
    CNetRowsRead readTable(CNetLogger& log, const CNetNamespaceSource& source, const CNetTable& table,
                           CNetConfig& config, const NetRowTake& take) override;

private:
    bool m_bOpenFailed = false; // the socket cannot be opened in the namespace
    int m_nNetns = kOwnNetNamespace;
    FileDescriptor m_oSocket;
};

#endif
