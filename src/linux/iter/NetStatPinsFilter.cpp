#include "linux/iter/NetStatPins.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetStatBpf.h"
#include "linux/iter/NetSockRow.h"

#include <algorithm>
#include <bpf/bpf.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// The filter state of the pinned iterators: the signed file names and the
// signed files' inode numbers that the kernel checks each process against.

namespace
{

// A stamp of a names set, never 0 (the stamp of pins just made).
unsigned long long namesStamp(const std::vector<std::string>& names)
{
    unsigned long long hash = 14695981039346656037ULL;
    for (const std::string& name : names)
        for (std::size_t i = 0; i <= name.size(); ++i)
        {
            hash ^= static_cast<unsigned char>(i < name.size() ? name[i] : '\0');
            hash *= 1099511628211ULL;
        }
    return hash | 1;
}

} // namespace

// Adds the file names of paths to the names in the kernel. Names are never
// taken out while the map has room: a name too many only lets a process
// more through to the exact match, and another run of the same exploiter
// that still needs it may be reading.
bool CNetIterPins::refreshNames(CNetLogger& log, int control, const std::set<std::string>& paths,
                                std::string& why)
{
    std::vector<std::string> names;
    for (const std::string& path : paths)
    {
        std::string name = iterExeName(path);
        if (!name.empty())
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() > BRENQUIL_EXE_NAMES_MAX)
    {
        why = "more signed executable names than the kernel filter holds";
        return false;
    }
    const unsigned long long stamp = namesStamp(names);
    unsigned long long current = 0;
    if (!mapWord(control, BRENQUIL_CONTROL_NAMES_STAMP, current))
    {
        why = errnoText("unable to read the pinned control words", errno);
        return false;
    }
    if (current == stamp)
        return true;

    FileDescriptor map(bpf_obj_get((m_strDir + "/" + kNames).c_str()));
    if (!map.valid())
    {
        why = errnoText("unable to open the pinned executable names", errno);
        return false;
    }
    const unsigned char present = 1;
    for (int pass = 0; pass < 2; ++pass)
    {
        bool full = false;
        for (const std::string& name : names)
        {
            brenquil_exe_name key;
            std::memset(&key, 0, sizeof key);
            std::memcpy(key.name, name.data(), name.size());
            if (bpf_map_update_elem(map.get(), &key, &present, BPF_ANY) == 0)
                continue;
            if (errno != E2BIG)
            {
                why = errnoText("unable to set the executable names", errno);
                return false;
            }
            full = true;
            break;
        }
        if (!full)
            break;
        // Full of names no longer signed: start again from this set.
        log.traceMAX(__LINE__, "The executable names under %s are full; setting them anew", m_strDir.c_str());
        brenquil_exe_name key;
        while (bpf_map_get_next_key(map.get(), nullptr, &key) == 0)
            if (bpf_map_delete_elem(map.get(), &key) != 0)
                break;
        // The walk ends where no key is left; any other failure is no end.
        if (errno != ENOENT)
        {
            why = errnoText("unable to clear the executable names", errno);
            return false;
        }
        if (pass == 1)
        {
            why = "the executable names do not fit the kernel filter";
            return false;
        }
    }
    if (!setMapWord(control, BRENQUIL_CONTROL_NAMES_STAMP, stamp))
    {
        why = errnoText("unable to note the executable names", errno);
        return false;
    }
    log.traceMAX(__LINE__, "Set %u executable names under %s", static_cast<unsigned int>(names.size()),
                 m_strDir.c_str());
    return true;
}

namespace
{

// The inode numbers of the files that paths name now, sorted and once
// each, and their stamp; false with errno set when a file could not be
// looked at (one that is not there runs nothing linked and is left out).
bool signedInodes(const std::set<std::string>& paths, std::vector<std::string>& inodes,
                  unsigned long long& stamp, std::string* failed = nullptr)
{
    inodes.clear();
    for (const std::string& path : paths)
    {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            inodes.push_back(std::to_string(st.st_ino));
        else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        {
            if (failed != nullptr)
                *failed = path;
            return false;
        }
    }
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    stamp = namesStamp(inodes);
    return true;
}

} // namespace

// Adds the inode numbers of the files that paths name now to those in the
// kernel; as with the names, one too many only lets a process more through
// to the exact match, and the map starts again when it is full. With
// namesOnly, or when a file could not be looked at (it may be what a
// process runs), the names alone decide for this reading.
bool CNetIterPins::refreshInodes(CNetLogger& log, int control, const std::set<std::string>& paths,
                                 bool namesOnly, std::string& why)
{
    std::vector<std::string> inodes;
    unsigned long long stamp = 0;
    std::string failed;
    if (namesOnly || !signedInodes(paths, inodes, stamp, &failed))
    {
        if (!namesOnly)
            log.traceMID(__LINE__, "The kernel filter checks names only: %s",
                         errnoText("unable to look at " + failed, errno).c_str());
        if (!setMapWord(control, BRENQUIL_CONTROL_INODES, 0))
        {
            why = errnoText("unable to note the executables' inodes", errno);
            return false;
        }
        return true;
    }
    unsigned long long current = 0;
    if (!mapWord(control, BRENQUIL_CONTROL_INODES, current))
    {
        why = errnoText("unable to read the pinned control words", errno);
        return false;
    }
    if (current == stamp)
        return true;
    FileDescriptor map(bpf_obj_get((m_strDir + "/" + kInodes).c_str()));
    if (!map.valid())
    {
        why = errnoText("unable to open the pinned executables' inodes", errno);
        return false;
    }
    const unsigned char present = 1;
    for (int pass = 0; pass < 2; ++pass)
    {
        bool full = false;
        for (const std::string& text : inodes)
        {
            const __u64 inode = std::stoull(text);
            if (bpf_map_update_elem(map.get(), &inode, &present, BPF_ANY) == 0)
                continue;
            if (errno != E2BIG || pass == 1)
            {
                why = errnoText("unable to set the executables' inodes", errno);
                return false;
            }
            full = true;
            break;
        }
        if (!full)
            break;
        __u64 key = 0;
        while (bpf_map_get_next_key(map.get(), nullptr, &key) == 0)
            if (bpf_map_delete_elem(map.get(), &key) != 0)
                break;
        if (errno != ENOENT)
        {
            why = errnoText("unable to clear the executables' inodes", errno);
            return false;
        }
    }
    // In force from here: a process whose linked executable in this mount
    // namespace is none of them is passed over in the kernel.
    if (!setMapWord(control, BRENQUIL_CONTROL_INODES, stamp))
    {
        why = errnoText("unable to note the executables' inodes", errno);
        return false;
    }
    log.traceMAX(__LINE__, "Set %u executables' inodes under %s", static_cast<unsigned int>(inodes.size()),
                 m_strDir.c_str());
    return true;
}

bool CNetIterPins::inodesMoved(const std::set<std::string>& paths)
{
    FileDescriptor control(bpf_obj_get((m_strDir + "/" + kControl).c_str()));
    unsigned long long inForce = 0;
    if (!control.valid() || !mapWord(control.get(), BRENQUIL_CONTROL_INODES, inForce))
        return true;
    if (inForce == 0)
        return false;
    std::vector<std::string> inodes;
    unsigned long long stamp = 0;
    return !signedInodes(paths, inodes, stamp) || stamp != inForce;
}
