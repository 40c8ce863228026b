#ifndef BRENQUIL_PLATFORM_FILE_H
#define BRENQUIL_PLATFORM_FILE_H

#include "platform/String.h"

// What looking at a path found. Absent is ENOENT, or ENOTDIR: a component
// of the path is no directory, so nothing can stand at it. Any other
// failure means that nobody knows.
enum class ePathState
{
    Present,
    Absent,
    Unknown,
};

// ePathState of an lstat-like call's result (0 or -1 with errno set).
ePathState pathStateOf(int result);

// A path in the file system. Nothing is opened or kept open.
class File
{
public:
    // The platform's path separator, "/".
    static const wchar_t* const pathSeparator;

    // A path, or with child set, the child inside the directory path.
    explicit File(const String& path, const wchar_t* child = nullptr);
    // The name inside the directory.
    File(const char* directory, const char* name);
    File(const File&) = default;
    File& operator=(const File&) = default;
    virtual ~File() = default;

    virtual String getPath() const { return m_strPath; }
    // The path made absolute against the current directory (not resolved).
    String getAbsolutePath() const;

    // True when an entry of any kind stands at the path; a symbolic link is
    // the entry itself, not what it points to.
    virtual bool exists() const;
    // Present, Absent or Unknown (errno then tells why); as exists(), the
    // entry itself is looked at, not what a link points to.
    ePathState lookup() const;
    bool canRead() const;
    // Removes the entry (a symbolic link itself, never its target);
    // true when it was removed.
    virtual bool remove();

private:
    String m_strPath;
};

#endif
