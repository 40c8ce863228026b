#ifndef BRENQUIL_NETSTATROWS_H
#define BRENQUIL_NETSTATROWS_H

// Internals of socket scanning: the raw rows read from the kernel's socket
// tables, the store that holds one namespace's rows, and the table readers.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatScaner.h"

#include <cstddef>
#include <functional>
#include <netinet/in.h>
#include <string>

class CNetLogger;

// One socket row. A plain record (zero bytes are its empty state) so that
// the rows sit in one array that is sorted and searched by inode in place.
//
// The executable path is not stored in the row: rows of one process share
// the text, which lives once per process in the scan. A row holds a pointer
// to it, null or "" while no process has been resolved.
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

// The rows of one network namespace: rows 0 to total - 1 of NetStatData are
// valid, the array has room for size rows. Owns its array.
class CNetStatRows
{
public:
    CNetStatRows() = default;
    ~CNetStatRows();
    CNetStatRows(CNetStatRows&& other) noexcept;
    CNetStatRows& operator=(CNetStatRows&&) = delete;
    CNetStatRows(const CNetStatRows&) = delete;
    CNetStatRows& operator=(const CNetStatRows&) = delete;

    // Room for size zero-filled rows unless the array is there already;
    // false when the memory cannot be had.
    bool allocate();
    // Appends a copy of row, doubling the room when it is full; false when
    // the memory cannot be had (the rows kept so far stay).
    bool append(const InfoNet& row);
    // Ascending inode, in place.
    void sort();
    // The row with that inode among the sorted rows, or null.
    InfoNet* find(unsigned long long inode);

    InfoNet* NetStatData = nullptr;
    int size = 512;
    int total = 0;
};

// State names indexed by the kernel's state number.
extern const char* const states[13];

// The directory that stands for /proc: BRENQUIL_PROC_ROOT when set and not
// empty, "/proc" otherwise. Read on every call.
std::string procRoot();

// What a failed look into /proc means, by its errno: the process ended
// (ENOENT, ESRCH), the kernel refuses to show it (EACCES, EPERM), or the
// look itself failed (an I/O or resource error, anything else), which no
// scan may pass over.
enum eProcLook
{
    eProcGone,
    eProcRefused,
    eProcFailed,
};
eProcLook procLookOf(int error);

// The number in a link text "HEAD[NUMBER]" ("socket:[123]", "net:[456]")
// of n characters; false for any other text, and for a number past 64 bits
// (it must not wrap onto the inode of another socket).
bool bracketedNumber(const char* text, std::size_t n, const char* head, unsigned long long& value);

// The address and state filters of config for the rows of one table, with
// the traces of every step.
class CRowFilter
{
public:
    CRowFilter(CNetLogger& log, int protocol, int version, const CNetConfig& config);

    // Whether a row read from the table (its socket fields set) passes; when
    // it does, its protocol and version are set and a state above 12 has
    // become 0.
    bool accept(InfoNet* row);
    // Whether rows in state s (0 to 12) pass the state filter.
    bool statePasses(unsigned int s) const { return s < 13 && m_bStatePasses[s]; }

private:
    CNetLogger& m_rLog;
    int m_nProtocol;
    int m_nVersion;
    const CNetConfig& m_rConfig;
    bool m_bStateFilter = false;
    bool m_bStatePasses[13] = {};
};

// Parses one table line (NUL-terminated) into row, which the caller has
// zero-filled; version 4 or 6 selects the line's layout. Returns the number
// of stored conversions, as the C library's scanf family would for the
// table's template: 8 for a complete IPv4 line, 14 for an IPv6 one.
int parseInfoNetLine(const char* line, int version, InfoNet* row);

// Hands each row of one socket table that passes the filters of config to
// take, in table order. netDir is the directory of a namespace's tables
// ("/proc/net", "/proc/PID/net"). A result of take other than eNetOk ends
// the reading and is left in stopped (eNetOk when every row was taken).
// Result: eNetOk; eNetOpenFileFailed when the table is not there (IPv6
// off); eNetErrInternal when it is there but could not be opened or read to
// its end.
eNetResult readInfoNet(const std::string& netDir, int protocol, int version, CNetConfig& config,
                       const std::function<eNetResult(InfoNet& row)>& take, eNetResult& stopped);

// Order of rows by inode, for a search through void pointers.
int compare(void const* a, void const* b);

#endif
