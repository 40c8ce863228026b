/*
 * Keeps socket rows in one growing C array, sorted and searched by inode in place. The first
 * allocate or append makes the array. Rows must be sorted after the last append and before find,
 * because the binary search relies on their order. A pointer from find no longer holds once an
 * append moves the array or a sort reorders it.
 */
#include "linux/NetStatRows.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

CNetStatRows::~CNetStatRows()
{
    std::free(NetStatData);
}

CNetStatRows::CNetStatRows(CNetStatRows&& other) noexcept
    : NetStatData(other.NetStatData), size(other.size), total(other.total)
{
    // The source gives up the array, so its destructor frees nothing, and it can be filled again
    // from empty.
    other.NetStatData = nullptr;
    other.size = 512;
    other.total = 0;
}

bool CNetStatRows::allocate()
{
    if (NetStatData == nullptr)
        NetStatData = static_cast<InfoNet*>(std::calloc(static_cast<std::size_t>(size), sizeof(InfoNet)));
    return NetStatData != nullptr;
}

bool CNetStatRows::append(const InfoNet& row)
{
    if (!allocate())
        return false;
    if (total == size)
    {
        std::size_t grownRows = 2 * static_cast<std::size_t>(total);
        // The count must fit the int size: 1073741824 rows would double to 2147483648, one past
        // INT32_MAX. The result goes to grown first, since a failed realloc leaves the old array
        // valid.
        void* grown = grownRows > static_cast<std::size_t>(INT32_MAX)
                          ? nullptr
                          : std::realloc(NetStatData, grownRows * sizeof(InfoNet));
        if (grown == nullptr)
            return false;
        NetStatData = static_cast<InfoNet*>(grown);
        size = static_cast<int>(grownRows);
    }
    NetStatData[total++] = row;
    return true;
}

void CNetStatRows::sort()
{
    // std::sort in place: no second array of rows while the records are
    // loaded. Only inode 0 (sockets that no descriptor holds) repeats in the
    // tables, so the order among equal inodes does not matter.
    if (total > 0)
        std::sort(NetStatData, NetStatData + total,
                  [](const InfoNet& a, const InfoNet& b) { return a.inode < b.inode; });
}

InfoNet* CNetStatRows::find(unsigned long long inode)
{
    if (total == 0)
        return nullptr;
    return static_cast<InfoNet*>(
        std::bsearch(&inode, NetStatData, static_cast<std::size_t>(total), sizeof(InfoNet), compare));
}

int compare(void const* a, void const* b)
{
    unsigned long long left = 0;
    unsigned long long right = 0;
    std::memcpy(&left, a, sizeof left);
    std::memcpy(&right, b, sizeof right);
    if (left == right)
        return 0;
    return left > right ? 1 : -1;
}
