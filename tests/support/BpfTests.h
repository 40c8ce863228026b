#ifndef BRENQUIL_TESTS_SUPPORT_BPFTESTS_H
#define BRENQUIL_TESTS_SUPPORT_BPFTESTS_H

// The tests of the kernel programs need BPF (root, a kernel with type
// information; the events cgroup v2 too). They run wherever the suite runs
// and are skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1 says that the
// machine has none.

#include "Run.h"
#include "linux/bpf/NetKernelOffer.h"
#include "linux/proc/NetStatHost.h"

#include <bpf/bpf.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

inline bool bpfTestsSkipped()
{
    const char* without = std::getenv("BRENQUIL_TESTS_WITHOUT_BPF");
    return without != nullptr && std::string(without) == "1";
}

#define REQUIRE_BPF()                                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        if (bpfTestsSkipped())                                                                               \
            GTEST_SKIP() << "BRENQUIL_TESTS_WITHOUT_BPF=1";                                                  \
    } while (false)

// What the kernel offers, limited while it lives: a rung of a ladder
// forced on any kernel.
class OfferLimit
{
public:
    explicit OfferLimit(const CNetKernelOffer& limit) { limitKernelOffer(&limit); }
    ~OfferLimit() { limitKernelOffer(nullptr); }
    OfferLimit(const OfferLimit&) = delete;
    OfferLimit& operator=(const OfferLimit&) = delete;
};

// The programs attached to the cgroup v2 root for type.
inline std::set<unsigned> attachedPrograms(bpf_attach_type type)
{
    std::string root;
    EXPECT_TRUE(cgroup2Root(readFile("/proc/self/mountinfo"), root));
    std::set<unsigned> ids;
    const int cgroup = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    __u32 found[256];
    __u32 count = 256;
    __u32 flags = 0;
    EXPECT_EQ(bpf_prog_query(cgroup, type, 0, &flags, found, &count), 0);
    for (__u32 i = 0; i < count && i < 256; ++i)
        ids.insert(found[i]);
    ::close(cgroup);
    return ids;
}

// The program behind a pinned link.
inline unsigned linkedProgram(const std::string& pin)
{
    const int link = bpf_obj_get(pin.c_str());
    if (link < 0)
        return 0;
    bpf_link_info info{};
    __u32 length = sizeof info;
    const unsigned id = bpf_obj_get_info_by_fd(link, &info, &length) == 0 ? info.prog_id : 0;
    ::close(link);
    return id;
}

#endif
