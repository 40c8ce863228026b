#ifndef BRENQUIL_NETKERNELOFFER_H
#define BRENQUIL_NETKERNELOFFER_H

// What this kernel offers the kernel programs, asked once per run: every
// loader picks its rung from here, and nothing else guesses one. The cheap
// answers (type information there, the process id namespace) are looked at
// when first asked; the rest come from the kernel's own type information,
// read once, when a loader first asks, and traced at MID in one line
// ("kernel offers: ..."). Tests limit the offer to force the lower rungs on
// any kernel.

#include <string>

class CNetLogger;

struct CNetKernelOffer
{
    // /sys/kernel/btf/vmlinux can be read: the programs' relocations need it.
    bool m_bBtf = false;
    // The run's process ids are the kernel's (the iterators write those).
    bool m_bInitialPidNamespace = false;
    // A pointer cast to its kernel type (bpf_rdonly_cast, 6.2).
    bool m_bTypedLoads = false;
    // The loop helper (bpf_loop, 5.17): the walk of descriptor tables.
    bool m_bLoop = false;
    // A file iterator narrowed to one process (6.1).
    bool m_bNarrowedFiles = false;
    // What the connection events need: hooks on a cgroup's socket release
    // (5.9) through links (5.7), the running task as a typed pointer
    // (5.11), a ring buffer (5.8), socket storage (5.2) and the state
    // tracepoint with its types (5.5).
    bool m_bCgroupSockHooks = false;
    bool m_bTypedTask = false;
    bool m_bRingBuffer = false;
    bool m_bSocketStorage = false;
    bool m_bStateTracepoint = false;

    // Whether the kernel offers everything the events need.
    bool events() const;
    // The first thing the events need that is missing, as a reason.
    std::string eventsMissing() const;
    // "BTF, initial pid namespace, typed loads, ..." or "nothing".
    std::string text() const;
};

// The offer of this kernel, probed in full (traced once at MID in log's
// scope), as limited by tests.
const CNetKernelOffer& kernelOffer(CNetLogger& log);
// Whether the run's process ids are the kernel's, without the rest.
bool kernelOfferPidNamespace();

// Tests: from now on the offer is the kernel's and limit's together (only
// what both say is offered); nullptr lifts the limit.
void limitKernelOffer(const CNetKernelOffer* limit);

#endif
