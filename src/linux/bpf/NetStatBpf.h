#ifndef BRENQUIL_NETSTATBPF_H
#define BRENQUIL_NETSTATBPF_H

// What the loaders of the kernel programs share: the BPF file system, the
// pins' directories, libbpf's messages and the texts of failures.

#include <bpf/libbpf.h>
#include <cstddef>
#include <string>

// what, a colon and the text of errno error.
std::string errnoText(const std::string& what, int error);
// One word of an array map of 64-bit words, read or written.
bool mapWord(int map, unsigned int slot, unsigned long long& value);
bool setMapWord(int map, unsigned int slot, unsigned long long value);
// The id of the map behind fd, and its size in entries (maxEntries, when
// given); 0 when the kernel does not say.
unsigned int mapId(int fd, unsigned int* maxEntries = nullptr);
// The version of a pinned program: a stamp of its compiled object (as its
// skeleton's elfBytes gives it) mixed with the layout version of its maps,
// never 0. Pins made by another build are made again.
unsigned long long programStamp(const void* (*elfBytes)(std::size_t*), unsigned long long layout);
// Removes the pin at path; true when it is gone, also when it was not there.
bool unlinkPin(const std::string& path);
// Whether the BPF file system is mounted at /sys/fs/bpf.
bool bpfFileSystemThere();

// The BPF file system at /sys/fs/bpf, mounted there when it is not.
bool bpfFileSystem(std::string& why);
// A directory of mode 0700 at path, made when it is not there.
bool makePinDirectory(const std::string& path, std::string& why);
// The pin tree of base and its directory dir (made by makePinDirectory) as
// it must be, before anything is pinned, opened or removed there: a BPF
// call follows symbolic links, so that a link in their place would make
// it work on another exploiter's pins, or a file elsewhere. A directory or
// pin that is a link, or no directory or pin, is refused (false with why
// set); a mode loosened since is put back (0700, pins 0600). Nothing there
// yet passes.
bool safePinTree(const std::string& base, const std::string& dir, std::string& why);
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
