#include "linux/iter/NetStatPins.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetHostShared.h"
#include "linux/bpf/NetKernelOffer.h"
#include "linux/bpf/NetStatBpf.h"
#include "linux/iter/NetSockRow.h"

// Written into the build tree from the compiled kernel program.
#include "NetStatIter.skel.h"

#include <cstdint>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const char kBase[] = BRENQUIL_PIN_BASE;

} // namespace

namespace
{

const char* walkName(CNetIterPins::eWalk walk)
{
    return walk == CNetIterPins::eWalkTyped     ? "through typed pointers"
           : walk == CNetIterPins::eWalkChecked ? "with checked reads"
                                                : "none";
}

// The program opened and loaded with the walk of the signed processes'
// descriptor tables that the kernel offers: through typed pointers, else
// with checked reads, else none (no loop helper); a walk the verifier
// refuses all the same gives way to the next. walk is set to the one
// loaded; nullptr with errno set when the kernel takes none of them.
net_stat_iter* openAndLoad(CNetLogger& log, const CBpfLoaderLog& loader, const CNetKernelOffer& offer,
                           int listeners, CNetIterPins::eWalk& walk)
{
    walk = !offer.m_bLoop        ? CNetIterPins::eWalkNone
           : offer.m_bTypedLoads ? CNetIterPins::eWalkTyped
                                 : CNetIterPins::eWalkChecked;
    for (;; walk = static_cast<CNetIterPins::eWalk>(walk - 1))
    {
        net_stat_iter* skeleton = net_stat_iter__open();
        if (skeleton == nullptr)
            return nullptr;
        if (walk != CNetIterPins::eWalkTyped)
            (void)bpf_program__set_autoload(skeleton->progs.read_signed, false);
        if (walk != CNetIterPins::eWalkChecked)
            (void)bpf_program__set_autoload(skeleton->progs.read_signed_checked, false);
        if (bpf_map__reuse_fd(skeleton->maps.held_listeners, listeners) == 0 &&
            net_stat_iter__load(skeleton) == 0)
        {
            log.traceMAX(__LINE__, "The descriptor walk loaded: %s", walkName(walk));
            return skeleton;
        }
        const int error = errno;
        net_stat_iter__destroy(skeleton);
        errno = error;
        if (walk == CNetIterPins::eWalkNone)
            return nullptr;
        log.traceMAX(
            __LINE__, "The kernel refused the descriptor walk %s (errno=%d): %s; the loader said: %s",
            walkName(walk), error,
            walk == CNetIterPins::eWalkTyped ? "reading with checked reads" : "reading process by process",
            loader.text().c_str());
    }
}

// The version of the pinned program: a stamp of the compiled program
// itself, so that pins made by another build of it are made again.
unsigned long long programVersion()
{
    static const unsigned long long version =
        programStamp(net_stat_iter__elf_bytes, BRENQUIL_SOCK_ITER_VERSION);
    return version;
}

// The cache directory that owns the pins this process makes, as kept in
// the owner pin: its device, inode and path.
struct COwner
{
    unsigned long long m_ullDev;
    unsigned long long m_ullIno;
    char m_szPath[4080];
};

std::string& ownerPath()
{
    static std::string path;
    return path;
}

} // namespace

void CNetIterPins::setOwner(const std::string& cacheDir)
{
    ownerPath() = cacheDir;
}

// A map of user space's own, pinned with the others: the kernel programs
// never read it.
bool CNetIterPins::pinOwner(std::string& why)
{
    COwner owner{};
    struct stat st;
    const std::string& path = ownerPath();
    // An owner named relative to a working directory is none.
    if (path.empty() || path[0] != '/' || path.size() >= sizeof owner.m_szPath ||
        ::stat(path.c_str(), &st) != 0)
        return true;
    owner.m_ullDev = st.st_dev;
    owner.m_ullIno = st.st_ino;
    std::memcpy(owner.m_szPath, path.c_str(), path.size());
    FileDescriptor map(
        bpf_map_create(BPF_MAP_TYPE_ARRAY, "brenquil_owner", sizeof(__u32), sizeof owner, 1, nullptr));
    const __u32 key = 0;
    if (!map.valid() || !unlinkPin(m_strDir + "/" + kOwner) ||
        bpf_map_update_elem(map.get(), &key, &owner, BPF_ANY) != 0 ||
        bpf_obj_pin(map.get(), (m_strDir + "/" + kOwner).c_str()) != 0)
    {
        why = errnoText("unable to pin the owner of " + m_strDir, errno);
        return false;
    }
    return true;
}

bool CNetIterPins::ownerGone(std::string& owner) const
{
    FileDescriptor map(bpf_obj_get((m_strDir + "/" + kOwner).c_str()));
    COwner kept{};
    const __u32 key = 0;
    if (!map.valid() || bpf_map_lookup_elem(map.get(), &key, &kept) != 0)
        return false;
    kept.m_szPath[sizeof kept.m_szPath - 1] = '\0';
    owner = kept.m_szPath;
    struct stat st;
    if (::stat(kept.m_szPath, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return st.st_dev != kept.m_ullDev || st.st_ino != kept.m_ullIno;
}

bool CNetIterPins::ownerIdentity(unsigned long long& dev, unsigned long long& ino) const
{
    FileDescriptor map(bpf_obj_get((m_strDir + "/" + kOwner).c_str()));
    COwner kept{};
    const __u32 key = 0;
    if (!map.valid() || bpf_map_lookup_elem(map.get(), &key, &kept) != 0 || kept.m_szPath[0] == '\0')
        return false;
    dev = kept.m_ullDev;
    ino = kept.m_ullIno;
    return true;
}

std::string iterExeName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() > BRENQUIL_EXE_NAME_BYTES - 1)
        name.resize(BRENQUIL_EXE_NAME_BYTES - 1);
    return name;
}

CNetIterPins::CRung CNetIterPins::CRung::of(unsigned long long word)
{
    CRung rung;
    const unsigned long long walk = word & 0xff;
    rung.m_eWalk = walk == eWalkTyped ? eWalkTyped : walk == eWalkChecked ? eWalkChecked : eWalkNone;
    rung.m_bNarrowed = (word & 0x100) != 0;
    return rung;
}

CNetIterPins::CNetIterPins(const std::string& exploiter) : m_strDir(std::string(kBase) + "/" + exploiter) {}

const char* CNetIterPins::baseDir()
{
    return kBase;
}

namespace
{

// The program loaded, and its iterators while they are not pinned.
struct CIterLoaded
{
    net_stat_iter* m_pSkeleton = nullptr;
    bpf_link* m_pSockets = nullptr; // over every process's files
    bpf_link* m_pTasks = nullptr;   // over every task: the signed process ids
    bpf_link* m_pWalk = nullptr;    // the descriptor walk, where one loaded
    CIterLoaded() = default;
    CIterLoaded(const CIterLoaded&) = delete;
    CIterLoaded& operator=(const CIterLoaded&) = delete;
    ~CIterLoaded()
    {
        bpf_link__destroy(m_pWalk);
        bpf_link__destroy(m_pTasks);
        bpf_link__destroy(m_pSockets);
        net_stat_iter__destroy(m_pSkeleton);
    }
};

// The iterators of the loaded program: the walk too where one loaded;
// false with errno set when the kernel makes one of them not.
bool attachIterators(CIterLoaded& loaded, CNetIterPins::eWalk walk)
{
    net_stat_iter* skeleton = loaded.m_pSkeleton;
    loaded.m_pSockets = bpf_program__attach_iter(skeleton->progs.read_sockets, nullptr);
    if (loaded.m_pSockets == nullptr)
        return false;
    loaded.m_pTasks = bpf_program__attach_iter(skeleton->progs.find_signed, nullptr);
    if (loaded.m_pTasks == nullptr || walk == CNetIterPins::eWalkNone)
        return loaded.m_pTasks != nullptr;
    loaded.m_pWalk = bpf_program__attach_iter(
        walk == CNetIterPins::eWalkTyped ? skeleton->progs.read_signed : skeleton->progs.read_signed_checked,
        nullptr);
    return loaded.m_pWalk != nullptr;
}

} // namespace

// Loads the program, attaches it as an iterator and pins the iterator and
// its maps, in place of whatever was pinned before.
bool CNetIterPins::load(CNetLogger& log, std::string& why)
{
    const CNetKernelOffer& offer = kernelOffer(log);
    if (!offer.m_bBtf)
    {
        why = "the kernel shows no type information at /sys/kernel/btf/vmlinux";
        return false;
    }
    if (!makePinDirectory(kBase, why) || !makePinDirectory(m_strDir, why))
        return false;
    // The listeners are the host's, which stay while this holds the lock.
    CNetHostLock host;
    if (!host.take(CNetHostLock::eShared, why))
        return false;
    FileDescriptor listeners = hostListeners(why);
    if (!listeners.valid())
        return false;

    CBpfLoaderLog loader;
    CIterLoaded loaded;
    CRung rung;
    rung.m_bNarrowed = offer.m_bNarrowedFiles;
    loaded.m_pSkeleton = openAndLoad(log, loader, offer, listeners.get(), rung.m_eWalk);
    if (loaded.m_pSkeleton == nullptr || !attachIterators(loaded, rung.m_eWalk))
    {
        why = errnoText(loaded.m_pSkeleton == nullptr ? "the kernel refused the socket iterator program"
                                                      : "the kernel refused to make the socket iterator",
                        errno);
        if (!loader.text().empty())
            log.traceMAX(__LINE__, "The loader said: %s", loader.text().c_str());
        return false;
    }
    const int control = bpf_map__fd(loaded.m_pSkeleton->maps.control);
    if (!setMapWord(control, BRENQUIL_CONTROL_VERSION, programVersion()) ||
        !setMapWord(control, BRENQUIL_CONTROL_RUNG, rung.word()))
    {
        why = errnoText("unable to set up the iterator's control words", errno);
        return false;
    }
    if (!pinOwner(why) || !pin(loaded.m_pSkeleton, loaded.m_pSockets, loaded.m_pTasks, loaded.m_pWalk, why))
        return false;
    log.traceMAX(__LINE__, "Pinned the socket iterator under %s", m_strDir.c_str());
    return true;
}

// The pins made anew; the iterator over every process's files last: a
// reading trusts the pins once it is there.
bool CNetIterPins::pin(net_stat_iter* skeleton, bpf_link* sockets, bpf_link* tasks, bpf_link* walk,
                       std::string& why)
{
    for (const char* name : {kSockets, kSigned, kTasks, kFiles, kNames, kControl, kInodes, kListeners})
        if (!unlinkPin(m_strDir + "/" + name))
        {
            why = errnoText("unable to remove " + m_strDir + "/" + name, errno);
            return false;
        }
    struct Pin
    {
        const char* name;
        bpf_map* map;
        bpf_program* program;
        bpf_link* link;
        const char* failed;
    };
    const Pin pins[] = {
        {kNames, skeleton->maps.exe_names, nullptr, nullptr, "unable to pin the executable names"},
        {kInodes, skeleton->maps.exe_inodes, nullptr, nullptr, "unable to pin the executables' inodes"},
        {kControl, skeleton->maps.control, nullptr, nullptr, "unable to pin the control words"},
        {kFiles, nullptr, skeleton->progs.read_sockets, nullptr, "unable to pin the socket program"},
        {kTasks, nullptr, nullptr, tasks, "unable to pin the process iterator"},
        {kSigned, nullptr, nullptr, walk, "unable to pin the descriptor walk"},
        {kSockets, nullptr, nullptr, sockets, "unable to pin the socket iterator"},
    };
    for (const Pin& p : pins)
    {
        const std::string path = m_strDir + "/" + p.name;
        const int failed = p.map != nullptr       ? bpf_map__pin(p.map, path.c_str())
                           : p.program != nullptr ? bpf_program__pin(p.program, path.c_str())
                           : p.link != nullptr    ? bpf_link__pin(p.link, path.c_str())
                                                  : 0;
        if (failed == 0)
            continue;
        why = errnoText(p.failed, errno);
        for (const char* name : {kSigned, kTasks, kFiles, kNames, kControl, kInodes})
            (void)unlinkPin(m_strDir + "/" + name);
        return false;
    }
    return true;
}

// The control array of pins that are complete and of this version, made
// anew when they are not.
bool CNetIterPins::openControl(CNetLogger& log, FileDescriptor& control, std::string& why)
{
    const std::string path = m_strDir + "/" + kControl;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        // Pins that are not there, or of another version, are made again;
        // pins that could not be looked at are left as they are.
        control.reset(bpf_obj_get(path.c_str()));
        unsigned long long version = 0;
        const char* failed = nullptr;
        if (!control.valid() && errno != ENOENT)
            failed = "unable to open the pinned control words";
        else if (control.valid() && !mapWord(control.get(), BRENQUIL_CONTROL_VERSION, version))
            failed = "unable to read the pinned control words";
        else if (control.valid() && version == programVersion())
        {
            if (::access((m_strDir + "/" + kSockets).c_str(), F_OK) == 0)
                return true;
            if (errno != ENOENT)
                failed = "unable to look at the pinned socket iterator";
        }
        if (failed != nullptr)
        {
            m_bCouldNotLook = true;
            why = errnoText(failed, errno);
            return false;
        }
        control.reset();
        if (attempt == 0)
            log.traceMAX(__LINE__, "The pins under %s are missing or of another version", m_strDir.c_str());
        if (attempt == 0 && !load(log, why))
            return false;
    }
    why = "the pins under " + m_strDir + " cannot be used after they were made";
    return false;
}

bool CNetIterPins::arm(CNetLogger& log, std::string& why)
{
    m_bCouldNotLook = false;
    FileDescriptor control;
    return bpfFileSystem(why) && safePinTree(kBase, m_strDir, why) && openControl(log, control, why);
}

bool CNetIterPins::controlWord(unsigned int slot, unsigned long long& value) const
{
    return controlWords(&slot, &value, 1);
}

bool CNetIterPins::controlWords(const unsigned int* slots, unsigned long long* values,
                                std::size_t count) const
{
    FileDescriptor control(bpf_obj_get((m_strDir + "/" + kControl).c_str()));
    if (!control.valid())
        return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!mapWord(control.get(), slots[i], values[i]))
            return false;
    return true;
}

bool CNetIterPins::setControlWord(unsigned int slot, unsigned long long value) const
{
    FileDescriptor control(bpf_obj_get((m_strDir + "/" + kControl).c_str()));
    return control.valid() && setMapWord(control.get(), slot, value);
}

bool CNetIterPins::start(CNetLogger& log, const std::set<std::string>& paths, bool namesOnly, CRung& rung,
                         std::string& why)
{
    FileDescriptor control;
    unsigned long long word = 0;
    if (!bpfFileSystem(why) || !safePinTree(kBase, m_strDir, why) || !openControl(log, control, why) ||
        !refreshNames(log, control.get(), paths, why) ||
        !refreshInodes(log, control.get(), paths, namesOnly, why))
        return false;
    if (!mapWord(control.get(), BRENQUIL_CONTROL_RUNG, word))
    {
        why = errnoText("unable to read how the socket iterator reads", errno);
        return false;
    }
    rung = CRung::of(word);
    // A new word for every reading: what the program noted of a process in
    // an earlier one (which may since have run another executable) is not
    // taken for this one.
    unsigned long long run = 0;
    if (!mapWord(control.get(), BRENQUIL_CONTROL_RUN, run) ||
        !setMapWord(control.get(), BRENQUIL_CONTROL_RUN, run + 1))
    {
        why = errnoText("unable to start a reading of the socket iterator", errno);
        return false;
    }
    return true;
}

bool CNetIterPins::there() const
{
    if (!bpfFileSystemThere())
        return false;
    // Pins are made by a user who may make kernel programs; one who may
    // not even look into the folder has none to remove.
    struct stat st;
    return ::lstat(m_strDir.c_str(), &st) == 0 || (errno != ENOENT && errno != EACCES);
}

bool CNetIterPins::remove(CNetLogger& log)
{
    bool removed = true;
    int error = 0;
    for (const char* pin : {kSockets, kSigned, kTasks, kFiles, kNames, kControl, kInodes, kListeners, kOwner})
        if (!unlinkPin(m_strDir + "/" + pin))
        {
            removed = false;
            error = errno;
        }
    if (removed && ::rmdir(m_strDir.c_str()) != 0 && errno != ENOENT)
    {
        removed = false;
        error = errno;
    }
    // What the exploiters share goes with the last exploiter's directory
    // (looked at again under the lock, which only that case takes).
    CNetHostLock host;
    std::string why;
    if (removed && noExploiterPinned() && host.take(CNetHostLock::eExclusive, why))
        removeHostObjectsOfNone(log);
    if (!removed)
    {
        log.traceMID(__LINE__, "unable to remove the pins under %s (errno=%d)", m_strDir.c_str(), error);
        errno = error;
    }
    return removed;
}
