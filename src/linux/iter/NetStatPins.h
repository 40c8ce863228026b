#ifndef BRENQUIL_NETSTATPINS_H
#define BRENQUIL_NETSTATPINS_H

// The kernel objects of one exploiter that outlive a run: the socket
// iterator, its executable names and its control words, pinned in a
// directory of the exploiter's own under the BPF file system. Setup makes
// them; a snapshot opens them, making them again when they are gone, and
// brings the names up to date; clean removes them. Runs of one exploiter
// take turns on its cache directory's lock, so no two of them change the
// pins at once.

#include "linux/bpf/NetStatBpf.h"
#include "linux/iter/NetSockRow.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

class CNetLogger;
struct bpf_link;
struct net_stat_iter;

// The rows of one reading, in pieces: a reading's rows are not known in
// number until read, and a vector's doubling would hold them twice over.
using CNetSockRows = std::deque<brenquil_sock_row>;

// Where the rows of a reading go as they are read, a piece at a time.
class CNetRowTaker
{
public:
    virtual ~CNetRowTaker() = default;
    // False stops the reading (the taker has failed or has what it needs).
    virtual bool Take(const brenquil_sock_row* rows, std::size_t count) = 0;
    // The reading is made again from its start: what it gave so far is
    // given again (a taker that keeps rows drops them; one that turns them
    // into keys at once may keep them, as a key noted twice is one).
    virtual void Again() {}
};

class CNetIterPins
{
public:
    explicit CNetIterPins(const std::string& exploiter);

    // How the pins read, chosen by their loader from what the kernel
    // offers and kept in their control words: the walk of the signed
    // processes' descriptor tables (through typed pointers, or with checked
    // reads) or, with no walk, process by process; and whether a file
    // iterator can be narrowed to one process (for the processes the walk
    // leaves to be read alone, and for the reading process by process),
    // else the one over every process's files stands in.
    enum eWalk : unsigned int
    {
        eWalkNone = 0,
        eWalkChecked = 1,
        eWalkTyped = 2,
    };
    struct CRung
    {
        eWalk m_eWalk = eWalkNone;
        bool m_bNarrowed = false;
        unsigned long long word() const { return m_eWalk | (m_bNarrowed ? 0x100ULL : 0); }
        static CRung of(unsigned long long word);
    };

    // Where the pins of every exploiter live.
    static const char* baseDir();
    const std::string& dir() const { return m_strDir; }

    // Makes the pins unless they are there and of this program's version;
    // false with why set when the kernel does not allow it, or when they
    // could not be looked at (couldNotLook), which leaves them as they are.
    bool arm(CNetLogger& log, std::string& why);
    bool couldNotLook() const { return m_bCouldNotLook; }
    // The same, and the file names of paths (full paths) added to the
    // executable names, as a reading adds them.
    bool arm(CNetLogger& log, const std::set<std::string>& paths, std::string& why)
    {
        CRung rung;
        return start(log, paths, false, rung, why);
    }
    // One reading: arms when needed, adds the file names of paths (full
    // paths) to the executable names, then appends to rows the sockets of
    // every process that passes the kernel's filter, as the pins' rung
    // reads them. False with why set when any step failed; the rows are
    // then not to be used.
    bool read(CNetLogger& log, const std::set<std::string>& paths, CNetSockRows& rows, std::string& why);
    // The same, the rows handed to taker as they are read.
    bool read(CNetLogger& log, const std::set<std::string>& paths, CNetRowTaker& taker, std::string& why);
    // Whether the signed files that paths name are no longer those whose
    // inodes the last reading put in force (one was replaced, or cannot be
    // looked at); false while the names alone decide.
    bool inodesMoved(const std::set<std::string>& paths);
    // A word of the pinned control words, which the connection events keep
    // their refusal in; false with errno set when it cannot be had.
    bool controlWord(unsigned int slot, unsigned long long& value) const;
    // Several words (at slots, into values, count of each), read through
    // one opening of the pin.
    bool controlWords(const unsigned int* slots, unsigned long long* values, std::size_t count) const;
    bool setControlWord(unsigned int slot, unsigned long long value) const;
    // The cache directory that owns the pins this process makes from now
    // on (a path), kept in them so that a sweep finds those whose owner is
    // gone; pins made with none are never swept.
    static void setOwner(const std::string& cacheDir);
    // Whether the pins' owner is gone: the cache directory noted in them is
    // not there, or is another directory now. False where they name none
    // or it could not be looked at.
    bool ownerGone(std::string& owner) const;
    // The device and inode of the cache directory noted as the pins' owner;
    // false where they name none or it cannot be read.
    bool ownerIdentity(unsigned long long& dev, unsigned long long& ino) const;
    // Whether there may be pins to remove: false where there is no BPF file
    // system, no directory, or one this user may not look into.
    bool there() const;
    // Removes the pins and the directory, which must hold no other pins by
    // then; false with errno set when something stayed.
    bool remove(CNetLogger& log);

private:
    // The pins in dir() (NetKernelShared.h says what each holds).
    static constexpr const char* kSockets = BRENQUIL_PIN_SOCKETS;
    static constexpr const char* kTasks = BRENQUIL_PIN_TASKS;
    static constexpr const char* kSigned = BRENQUIL_PIN_SIGNED;
    static constexpr const char* kFiles = BRENQUIL_PIN_FILES;
    static constexpr const char* kNames = BRENQUIL_PIN_NAMES;
    static constexpr const char* kControl = BRENQUIL_PIN_CONTROL;
    static constexpr const char* kInodes = BRENQUIL_PIN_INODES;
    static constexpr const char* kListeners = BRENQUIL_PIN_LISTENERS; // of earlier builds
    static constexpr const char* kOwner = BRENQUIL_PIN_OWNER;

    bool load(CNetLogger& log, std::string& why);
    bool pin(net_stat_iter* skeleton, bpf_link* sockets, bpf_link* tasks, bpf_link* walk, std::string& why);
    bool pinOwner(std::string& why);
    bool openControl(CNetLogger& log, FileDescriptor& control, std::string& why);
    bool refreshNames(CNetLogger& log, int control, const std::set<std::string>& paths, std::string& why);
    bool refreshInodes(CNetLogger& log, int control, const std::set<std::string>& paths, bool namesOnly,
                       std::string& why);
    bool start(CNetLogger& log, const std::set<std::string>& paths, bool namesOnly, CRung& rung,
               std::string& why);
    bool readEachProcess(CNetRowTaker& taker, std::string& why);
    bool readEveryProcess(CNetRowTaker& taker, std::string& why);
    // The sockets of one signed process through an iterator narrowed to it
    // (nothing for a process that has ended), and of processes pids.
    static bool readProcess(int program, std::uint32_t pid, CNetRowTaker& taker, std::string& why);
    bool readProcesses(const std::vector<std::uint32_t>& pids, CNetRowTaker& taker, std::string& why);
    // The walk of the signed processes' descriptor tables, in one reading.
    bool readSigned(CNetRowTaker& taker, const CRung& rung, std::string& why);

    std::string m_strDir;
    bool m_bCouldNotLook = false;
};

// The file name that the kernel program compares for a full path: its last
// component, cut to the compared length.
std::string iterExeName(const std::string& path);

// Hands every record that a reading of an iterator gives (whole records
// come with each read) to put(records, count), which returns false to stop
// it; false with why set when it could not be read to its end or was
// stopped.
// The first reads ask for few records, then twice as many each time: the
// kernel walks on only as far as a read asks, so the first records reach
// put early while later reads take many at once.
template <typename Record, typename Put> bool readEachRecord(int reading, Put put, std::string& why)
{
    constexpr std::size_t kBatch = 1024;
    Record batch[kBatch];
    for (std::size_t ask = 64;; ask = ask < kBatch ? 2 * ask : kBatch)
    {
        const ssize_t n = readRetrying(reading, batch, ask * sizeof(Record));
        if (n == 0)
            return true;
        if (n < 0 || static_cast<std::size_t>(n) % sizeof(Record) != 0)
        {
            why = n < 0 ? std::string("reading a kernel iterator failed: ") + std::strerror(errno)
                        : std::string("a kernel iterator gave a part of a record");
            return false;
        }
        if (!put(batch, static_cast<std::size_t>(n) / sizeof(Record)))
        {
            why = "the reading of a kernel iterator was stopped";
            return false;
        }
    }
}

// Appends every record that a reading of an iterator gives to out; false
// with why set when it could not be read to its end.
template <typename Records> bool readRecords(int reading, Records& out, std::string& why)
{
    using Record = typename Records::value_type;
    return readEachRecord<Record>(
        reading,
        [&out](const Record* records, std::size_t count)
        {
            out.insert(out.end(), records, records + count);
            return true;
        },
        why);
}

#endif
