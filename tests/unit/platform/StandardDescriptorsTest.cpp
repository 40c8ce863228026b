#include "platform/StandardDescriptors.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

// In a child for every combination of closed standard descriptors: the
// closed ones are filled, marked as closed, and unusable the way they were;
// the open ones are left alone.
TEST(StandardDescriptors, ClosedOnesAreFilledAndKnownAsClosed)
{
    for (int closed = 0; closed < 8; ++closed)
    {
        SCOPED_TRACE("closed mask " + std::to_string(closed));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            for (int fd = 0; fd <= 2; ++fd)
                if ((closed & (1 << fd)) != 0)
                    close(fd);
            // A bit set in the exit value names what went wrong.
            int failed = standarddescriptors::occupyClosed() ? 0 : 64;
            char byte = 'x';
            for (int fd = 0; fd <= 2; ++fd)
            {
                const bool wasClosed = (closed & (1 << fd)) != 0;
                if (standarddescriptors::wasClosed(fd) != wasClosed)
                    failed |= 1 << fd;
                // A filled stream cannot serve its purpose. Only a filled
                // one is tried: an open standard input may be a terminal,
                // whose read waits for a line.
                if (!wasClosed)
                    continue;
                const bool unusable =
                    fd == 0 ? read(fd, &byte, 1) < 0 : write(fd, "", 0) < 0 && errno == EBADF;
                if (!unusable)
                    failed |= 8 << fd;
            }
            _exit(failed);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
