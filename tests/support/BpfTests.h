#ifndef BRENQUIL_TESTS_SUPPORT_BPFTESTS_H
#define BRENQUIL_TESTS_SUPPORT_BPFTESTS_H

// The tests of the kernel programs need BPF (root, a kernel with type
// information; the events cgroup v2 too). They run wherever the suite runs
// and are skipped only when BRENQUIL_TESTS_WITHOUT_BPF=1 says that the
// machine has none.

#include "linux/bpf/NetKernelOffer.h"

#include <cstdlib>
#include <string>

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

#endif
