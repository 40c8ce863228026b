#ifndef BRENQUIL_PLATFORM_STANDARDDESCRIPTORS_H
#define BRENQUIL_PLATFORM_STANDARDDESCRIPTORS_H

#include <fcntl.h>
#include <unistd.h>

// Descriptors 0, 1 and 2 belong to the caller. One that is closed at start
// would be handed out by the next open, and a trace log or a report opened
// there would be written as if it were the caller's standard stream. Each
// closed one is therefore filled, before anything else is opened, with
// /dev/null opened the wrong way round: standard input write-only, standard
// output and error read-only. A stream that was closed so stays unusable
// (a write to it fails as it would have failed on the closed descriptor)
// and the fact that it was closed travels with the descriptor itself, to a
// module loaded later into the same process.
//
// Header only: the launcher, which runs first, has no library of ours.
namespace standarddescriptors
{

// The access mode that marks descriptor fd (0 to 2) as closed at start.
inline int closedMark(int fd)
{
    return fd == 0 ? O_WRONLY : O_RDONLY;
}

// Fills the closed ones among 0 to 2; false when /dev/null could not be
// opened to do so (the process must then not go on).
inline bool occupyClosed()
{
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // The lowest free number is fd itself, as every lower one is open.
        int filler = open("/dev/null", closedMark(fd) | O_NOCTTY);
        if (filler < 0)
            return false;
        if (filler != fd)
        {
            (void)close(filler);
            return false;
        }
    }
    return true;
}

// Whether standard descriptor fd was closed when the process started (and
// filled by occupyClosed). A caller's stream opened only the other way round
// answers true as well, and is just as unusable.
inline bool wasClosed(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == closedMark(fd);
}

} // namespace standarddescriptors

#endif
