/*
 * Finds out which BPF features the running kernel has by looking up names in its type information,
 * and keeps the answers for the life of the process. One static state holds what was probed, an
 * optional limit and the combination of both, which is what callers get. The pid namespace is
 * probed apart from the rest, so asking for it alone loads no type information. Each change to the
 * probed answers or the limit must be followed by combine, or callers keep reading the old result.
 */
#include "linux/bpf/NetKernelOffer.h"

#include "control/NetLogger.h"
#include "linux/proc/NetStatHost.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <cstring>
#include <unistd.h>

namespace
{

const char kBtf[] = "/sys/kernel/btf/vmlinux";

// Whether the kernel type named typeName of kind (an enumeration, a struct
// or a union) has a value or member named name: the kernel's interface
// grows by new values (helpers, map kinds, hooks) and members, and its type
// information lists those it knows.
bool typeHas(const btf* types, const char* typeName, __u32 kind, const char* name)
{
    const __s32 id = btf__find_by_name_kind(types, typeName, kind);
    if (id < 0)
        return false;
    const btf_type* type = btf__type_by_id(types, static_cast<__u32>(id));
    for (unsigned short i = 0; i < btf_vlen(type); ++i)
    {
        // Enumeration values and struct or union members are records of different sizes, so the
        // kind decides which array is walked; any kind but an enumeration is read as members.
        const __u32 at = kind == BTF_KIND_ENUM ? btf_enum(type)[i].name_off : btf_members(type)[i].name_off;
        const char* named = btf__name_by_offset(types, at);
        if (named != nullptr && std::strcmp(named, name) == 0)
            return true;
    }
    return false;
}

bool enumHas(const btf* types, const char* enumName, const char* value)
{
    return typeHas(types, enumName, BTF_KIND_ENUM, value);
}

bool hasNamed(const btf* types, const char* name, __u32 kind)
{
    return btf__find_by_name_kind(types, name, kind) >= 0;
}

// What the kernel's type information says it offers.
void probe(CNetKernelOffer& offer)
{
    offer.m_bBtf = ::access(kBtf, R_OK) == 0;
    // Without type information the other answers keep their default of false, so the offer errs
    // towards too little.
    if (!offer.m_bBtf)
        return;
    btf* types = btf__load_vmlinux_btf();
    if (types == nullptr)
    {
        // A readable file may still fail to load, and then counts as no type information at all.
        offer.m_bBtf = false;
        return;
    }
    offer.m_bTypedLoads = hasNamed(types, "bpf_rdonly_cast", BTF_KIND_FUNC);
    offer.m_bLoop = enumHas(types, "bpf_func_id", "BPF_FUNC_loop");
    offer.m_bNarrowedFiles = typeHas(types, "bpf_iter_link_info", BTF_KIND_UNION, "task");
    // The hook is attached through a link, so the attach type alone is not enough: the command
    // that creates links must be there too.
    offer.m_bCgroupSockHooks = enumHas(types, "bpf_attach_type", "BPF_CGROUP_INET_SOCK_RELEASE") &&
                               enumHas(types, "bpf_cmd", "BPF_LINK_CREATE");
    offer.m_bTypedTask = enumHas(types, "bpf_func_id", "BPF_FUNC_get_current_task_btf");
    offer.m_bRingBuffer = enumHas(types, "bpf_map_type", "BPF_MAP_TYPE_RINGBUF");
    offer.m_bSocketStorage = enumHas(types, "bpf_map_type", "BPF_MAP_TYPE_SK_STORAGE");
    // The kernel declares a typedef with this prefix for a tracepoint whose arguments are typed,
    // so finding it proves the typed form.
    offer.m_bStateTracepoint = hasNamed(types, "btf_trace_inet_sock_set_state", BTF_KIND_TYPEDEF);
    btf__free(types);
}

struct COfferState
{
    bool m_bPidProbed = false;
    bool m_bProbed = false;
    CNetKernelOffer m_oKernel;
    bool m_bLimited = false;
    CNetKernelOffer m_oLimit;
    CNetKernelOffer m_oOffer; // the kernel's as limited
};

COfferState& state()
{
    static COfferState s;
    return s;
}

// Every answer of an offer, with its name in the trace and, for what the
// connection events need, the reason given where it is missing.
const struct
{
    // An answer missing from this list is never combined and stays false for callers, so a new
    // field of the offer needs a row here.
    bool CNetKernelOffer::*m_pOffered;
    const char* m_szName;
    // Null marks an answer that the events can do without.
    const char* m_szEventsLack;
} kParts[] = {
    {&CNetKernelOffer::m_bBtf, "BTF", "the kernel shows no type information at /sys/kernel/btf/vmlinux"},
    {&CNetKernelOffer::m_bInitialPidNamespace, "initial pid namespace", nullptr},
    {&CNetKernelOffer::m_bTypedLoads, "typed loads", nullptr},
    {&CNetKernelOffer::m_bLoop, "loop helper", nullptr},
    {&CNetKernelOffer::m_bNarrowedFiles, "narrowed file iterators", nullptr},
    {&CNetKernelOffer::m_bCgroupSockHooks, "cgroup socket hooks",
     "the kernel has no cgroup socket release hook through links (5.9)"},
    {&CNetKernelOffer::m_bTypedTask, "typed current task",
     "the kernel gives no typed pointer to the running task (5.11)"},
    {&CNetKernelOffer::m_bRingBuffer, "ring buffer", "the kernel has no BPF ring buffer (5.8)"},
    {&CNetKernelOffer::m_bSocketStorage, "socket storage", "the kernel has no BPF socket storage (5.2)"},
    {&CNetKernelOffer::m_bStateTracepoint, "socket state tracepoint",
     "the kernel has no typed socket state tracepoint (5.5)"},
};

// An answer holds only if the kernel has it and a limit, when set, allows it: ring buffer true in
// the kernel but false in the limit gives false, and a limit cannot add what the kernel lacks.
void combine(COfferState& s)
{
    for (const auto& part : kParts)
        s.m_oOffer.*part.m_pOffered =
            s.m_oKernel.*part.m_pOffered && (!s.m_bLimited || s.m_oLimit.*part.m_pOffered);
}

void probePidNamespace(COfferState& s)
{
    if (s.m_bPidProbed)
        return;
    s.m_oKernel.m_bInitialPidNamespace = inInitialPidNamespace();
    s.m_bPidProbed = true;
    combine(s);
}

} // namespace

bool CNetKernelOffer::events() const
{
    return eventsMissing().empty();
}

std::string CNetKernelOffer::eventsMissing() const
{
    // The order of the rows picks the reason: with no type information every later answer is false
    // too, and the BTF row, being first, names the real cause.
    for (const auto& part : kParts)
        if (part.m_szEventsLack != nullptr && !(this->*part.m_pOffered))
            return part.m_szEventsLack;
    return std::string();
}

std::string CNetKernelOffer::text() const
{
    std::string out;
    for (const auto& part : kParts)
        if (this->*part.m_pOffered)
            out += (out.empty() ? "" : ", ") + std::string(part.m_szName);
    return out.empty() ? "nothing" : out;
}

const CNetKernelOffer& kernelOffer(CNetLogger& log)
{
    COfferState& s = state();
    probePidNamespace(s);
    if (!s.m_bProbed)
    {
        probe(s.m_oKernel);
        s.m_bProbed = true;
        combine(s);
        // Traced after combining, so the line shows the offer as limited at that moment; a later
        // limit is not traced.
        log.traceMID(__LINE__, "kernel offers: %s", s.m_oOffer.text().c_str());
    }
    return s.m_oOffer;
}

bool kernelOfferPidNamespace()
{
    COfferState& s = state();
    probePidNamespace(s);
    return s.m_oOffer.m_bInitialPidNamespace;
}

void limitKernelOffer(const CNetKernelOffer* limit)
{
    COfferState& s = state();
    s.m_bLimited = limit != nullptr;
    // Copied, so the caller's object may go afterwards. A limit set before the first probe also
    // works, since probing combines again.
    if (limit != nullptr)
        s.m_oLimit = *limit;
    combine(s);
}
