#ifndef BRENQUIL_NETSTATROWS_H
#define BRENQUIL_NETSTATROWS_H

// Internals of socket scanning: the raw row store filled from the kernel's
// socket tables and the functions that tie its rows to processes.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatScaner.h"

#include <functional>
#include <list>
#include <netinet/in.h>
#include <set>
#include <string>

// One socket row. A plain record (zero bytes are its empty state) so that
// the rows sit in one array that qsort and bsearch work on directly.
//
// The executable path is not stored in the row: rows of one process share
// the text, which lives once per process (see SetProcessAndPath). A row
// holds a pointer to it, null or "" while no process has been resolved.
struct InfoNet
{
    unsigned long long inode; // first field: compare() reads it through a void*
    in_addr local_addr;
    in_addr remote_addr;
    in6_addr local_addr6;
    in6_addr remote_addr6;
    unsigned int local_port;
    unsigned int remote_port;
    int protocol; // 2 TCP, 1 UDP
    int version;  // 4 or 6
    unsigned int status;
    unsigned int uid;
    int pid;
    long long file_size;
    const char* path;
};

// The process-wide row store: rows 0 to total - 1 of NetStatData are valid,
// the array has room for size rows.
extern InfoNet* NetStatData;
extern int size;
extern int total;

// State names indexed by the kernel's state number.
extern const char* const states[13];

// Allocates room for size zero-filled rows unless the store already has its
// array; false when the memory cannot be had.
bool allocateNetStatData();

// Releases the row store and restores its initial room (512 rows, none kept).
void resetNetStatData();

// The directory that stands for /proc: BRENQUIL_PROC_ROOT when set and not
// empty, "/proc" otherwise. Read on every call.
std::string procRoot();

// Parses one table line (NUL-terminated) into row, which the caller has
// zero-filled; version 4 or 6 selects the line's layout. Returns the number
// of stored conversions, as the C library's scanf family would for the
// table's template: 8 for a complete IPv4 line, 14 for an IPv6 one.
int parseInfoNetLine(const char* line, int version, InfoNet* row);

// Appends the rows of one socket table that pass the filters of config.
eNetResult readInfoNet(int protocol, int version, CNetConfig& config);
// The same rows, each handed to take instead of stored, in table order. A
// result of take other than eNetOk ends the reading and is left in stopped
// (eNetOk when every row was taken); the return value is the table's own.
eNetResult eachInfoNet(int protocol, int version, CNetConfig& config,
                       const std::function<eNetResult(InfoNet& row)>& take, eNetResult& stopped);

// Order of rows by inode, for qsort and bsearch.
int compare(void const* a, void const* b);

// Ties the sorted rows to the processes that hold them. With
// executablePaths, walks only processes whose executable is in the set.
eNetResult matchINode(std::list<CNetStatInfo>& out);
eNetResult matchINode(std::list<CNetStatInfo>& out, const std::set<std::string>* executablePaths);
eNetResult matchINode(CNetStatSink& sink, const std::set<std::string>* executablePaths);

// Walks the descriptors of the processes whose executable is in the set and
// calls onSocket(pid, inode, executable path, executable size) for each one
// that holds a socket, process by process; a result other than eNetOk ends
// the walk with it.
using HeldSocket = std::function<eNetResult(int, unsigned long long, const std::string&, long long)>;
eNetResult walkHeldSockets(const std::set<std::string>& executablePaths, const HeldSocket& onSocket);

// Sets the row's process fields from process pid: always its pid; its
// executable path and size, or "" and 0 when they cannot be read.
// 0 done, 1 the executable could not be resolved.
int SetProcessAndPath(int pid, InfoNet* row);

// Appends one info built from the row; 0 done, 1 failed.
int fulFillOutputList(InfoNet* row, std::list<CNetStatInfo>& out);
// Sets every field of info from the row; 0 done, 1 failed (info is then
// left as it was). path, when given, is the row's path as a String already.
int fulFillInfo(InfoNet* row, CNetStatInfo& info, const String* path = nullptr);

#endif
