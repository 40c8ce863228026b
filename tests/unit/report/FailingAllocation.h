#ifndef BRENQUIL_TESTS_UNIT_REPORT_FAILINGALLOCATION_H
#define BRENQUIL_TESTS_UNIT_REPORT_FAILINGALLOCATION_H

#include <cstddef>

// This test program's operator new can be told to fail: while a fault is
// armed, the allocations of at least minBytes made on the chosen threads
// are counted, and from the nth of them on (counting from 1) count of them
// throw std::bad_alloc (or give null to the nothrow form). Everything else
// is served by malloc as usual.
enum eAllocationThreads
{
    eAllocationThisThread,   // the thread that armed the fault
    eAllocationOtherThreads, // every thread but that one
};

struct AllocationFault
{
    eAllocationThreads eThreads;
    std::size_t nMinBytes;
    unsigned nNth;
    unsigned nCount; // failures at most from the nth on
};

// Arms the fault until the guard goes; hits() tells how many failed.
class FailingAllocation
{
public:
    explicit FailingAllocation(const AllocationFault& fault);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    static unsigned hits();
};

#endif
