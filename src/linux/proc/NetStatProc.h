#ifndef BRENQUIL_NETSTATPROC_H
#define BRENQUIL_NETSTATPROC_H

// What the answers of /proc mean: a failed look by its errno, and the
// numbers in its link texts. The root that stands for /proc is part of the
// program's interface (procRoot, linux/NetStatScaner.h).

#include <cstddef>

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

#endif
