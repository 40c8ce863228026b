#ifndef BRENQUIL_NETSTATROWS_H
#define BRENQUIL_NETSTATROWS_H

// The raw rows read from the kernel's socket tables, and the store that
// holds one namespace's rows.

#include <cstring>
#include <netinet/in.h>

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

// The socket fields of a row from a kernel program's record of a socket (a
// row of the socket iterator, a connection event: addresses in network
// order, ports in host order, state, uid), as the text tables give them;
// every other field zero.
template <typename Record> void socketRowOf(const Record& record, int version, InfoNet& row)
{
    std::memset(&row, 0, sizeof row);
    if (version == 6)
    {
        std::memcpy(&row.local_addr6, record.local_addr, sizeof row.local_addr6);
        std::memcpy(&row.remote_addr6, record.remote_addr, sizeof row.remote_addr6);
    }
    else
    {
        std::memcpy(&row.local_addr, record.local_addr, sizeof row.local_addr);
        std::memcpy(&row.remote_addr, record.remote_addr, sizeof row.remote_addr);
    }
    row.local_port = record.local_port;
    row.remote_port = record.remote_port;
    row.status = record.state;
    row.uid = record.uid;
}

// Order of rows by inode, for a search through void pointers.
int compare(void const* a, void const* b);

#endif
