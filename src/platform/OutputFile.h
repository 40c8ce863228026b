#ifndef BRENQUIL_PLATFORM_OUTPUTFILE_H
#define BRENQUIL_PLATFORM_OUTPUTFILE_H

#include "platform/FileDescriptor.h"

#include <string>
#include <vector>

// The file that a report is written to. A regular file, or a name not yet
// taken, is replaced whole: the text goes to a temporary file beside it
// (the file the name leads to, links followed) that takes the name only
// once it is complete and on disk, so that a failed, abandoned or killed
// output leaves the old file (or none) as it was. The temporary has no name
// until then, and a process killed before leaves nothing behind; where the
// file system has no such files it is ".<name>.<six hex digits>", and the
// open removes those of the same name that a killed run left. Anything
// else, such as a device or a FIFO, is written directly. A new file is
// readable and writable by its user only, whatever the creation mask; a
// file replaced keeps its permission bits.
class OutputFile
{
public:
    OutputFile() = default;
    // An output not finished is discarded.
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False with errno set when the output cannot be created.
    bool open(const char* path);
    int fd() const { return m_oFd.get(); }
    // Whether the output is written through a temporary.
    bool replacing() const { return m_bReplacing; }
    // Syncs and closes the file; a temporary then takes the output's name
    // and the directory is synced. False with errno set at the first
    // failure, and a temporary is removed.
    bool finish();
    // Closes the file; a temporary is removed, the name keeps what it had.
    void discard();
    // The temporaries of killed runs that open removed, by name.
    const std::vector<std::string>& removedTemporaries() const { return m_vecRemoved; }

private:
    bool fail();

    FileDescriptor m_oFd;
    FileDescriptor m_oDir;
    bool m_bReplacing = false;
    bool m_bUnnamed = false;
    // The temporary's name (none yet for a file without a name) and the
    // name it takes.
    std::string m_strTempName;
    std::string m_strTargetName;
    std::vector<std::string> m_vecRemoved;
};

#endif
