#ifndef BRENQUIL_PLATFORM_FILEDESCRIPTOR_H
#define BRENQUIL_PLATFORM_FILEDESCRIPTOR_H

#include <cstddef>
#include <sys/types.h>

// The owner of one open file descriptor: movable, never copied. The
// destructor closes without a word (it must not throw and has nobody to tell);
// whoever needs to know whether the close lost anything calls close().
class FileDescriptor
{
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_nFd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_nFd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_nFd; }
    bool valid() const { return m_nFd >= 0; }
    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = m_nFd;
        m_nFd = -1;
        return fd;
    }
    // Closes what is held (the result is dropped) and holds fd instead.
    void reset(int fd = -1);
    // Closes what is held; false with errno set when the close reported a
    // failure. An interrupted close has released the descriptor all the same
    // and counts as done.
    bool close();

private:
    int m_nFd = -1;
};

// read(2) that reads on after an interruption; -1 with errno on failure.
ssize_t readRetrying(int fd, void* buffer, std::size_t size);
// Writes all of size bytes, trying again after interruptions and short
// writes; false with errno set on failure.
bool writeAll(int fd, const void* data, std::size_t size);

#endif
