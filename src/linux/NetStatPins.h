#ifndef BRENQUIL_NETSTATPINS_H
#define BRENQUIL_NETSTATPINS_H

// The kernel objects of one exploiter that outlive a run: the socket
// iterator, its executable names and its control words, pinned in a
// directory of the exploiter's own under the BPF file system. Setup makes
// them; a snapshot opens them, making them again when they are gone, and
// brings the names up to date; clean removes them. Runs of one exploiter
// take turns on its cache directory's lock, so no two of them change the
// pins at once.

#include "platform/FileDescriptor.h"

#include <bpf/libbpf.h>
#include <set>
#include <string>

class CNetLogger;

class CNetIterPins
{
public:
    explicit CNetIterPins(const std::string& exploiter);

    // Where the pins of every exploiter live.
    static const char* baseDir();
    const std::string& dir() const { return m_strDir; }

    // Makes the pins unless they are there and of this program's version;
    // false with why set when the kernel does not allow it.
    bool arm(CNetLogger& log, std::string& why);
    // For one reading: arms when needed, sets the executable names to those
    // of paths (full paths; only their file names count) where they differ,
    // and opens a reading of the iterator. False with why set when any step
    // failed; nothing of the pins is then trusted by the reading.
    bool open(CNetLogger& log, const std::set<std::string>& paths, FileDescriptor& reading, std::string& why);
    // Removes the pins and the directory; false with errno set when
    // something stayed.
    bool remove(CNetLogger& log);

private:
    bool load(CNetLogger& log, std::string& why);
    bool openControl(CNetLogger& log, FileDescriptor& control, std::string& why);
    bool refreshNames(CNetLogger& log, int control, const std::set<std::string>& paths, std::string& why);

    std::string m_strDir;
};

// The file name that the kernel program compares for a full path: its last
// component, cut to the compared length.
std::string iterExeName(const std::string& path);

// Shared by the loaders of the kernel programs.
// The BPF file system at /sys/fs/bpf, mounted there when it is not.
bool bpfFileSystem(std::string& why);
// A directory of mode 0700 at path, made when it is not there.
bool makePinDirectory(const std::string& path, std::string& why);
// What libbpf says while it lives (the verifier's log among it), kept for
// the trace of a load that failed rather than written to standard error.
class CBpfLoaderLog
{
public:
    CBpfLoaderLog();
    ~CBpfLoaderLog();
    CBpfLoaderLog(const CBpfLoaderLog&) = delete;
    CBpfLoaderLog& operator=(const CBpfLoaderLog&) = delete;
    const std::string& text() const;

private:
    libbpf_print_fn_t m_pBefore;
};

#endif
