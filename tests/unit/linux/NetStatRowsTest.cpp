/*
 * Checks that compare ranks a row against a bare inode number and answers exactly -1, 0 or 1.
 */
#include "linux/NetStatRows.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(NetStatCompare, OrdersByInodeAsUnsigned)
{
    struct Case
    {
        unsigned long long a;
        unsigned long long b;
        int expected;
    };
    // Read as signed, the last two pairs would turn round, as 0xFFFFFFFFFFFFFFFF would be -1.
    const Case cases[] = {
        {5, 5, 0}, {4, 5, -1}, {6, 5, 1}, {0x8000000000000000ULL, 1, 1}, {1, 0xFFFFFFFFFFFFFFFFULL, -1},
    };
    for (const Case& c : cases)
    {
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        row.inode = c.a;
        row.local_port = 99; // only the inode takes part
        EXPECT_EQ(compare(&row, &c.b), c.expected) << c.a << " vs " << c.b;
    }
}
