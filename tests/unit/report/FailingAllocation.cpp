/*
 * Replaces the program's global operator new and delete with versions over malloc and free, so
 * that chosen allocations can be made to fail. The guard's constructor stores the fault in
 * globals, and the forms of new consult these through shouldFail. The globals serve the whole
 * process, so a second guard overwrites the fault and counts of the first.
 */
#include "FailingAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace
{

std::atomic<bool> g_bArmed{false};
std::thread::id g_oArmingThread;
AllocationFault g_oFault{};
std::atomic<unsigned> g_nSeen{0};
std::atomic<unsigned> g_nHits{0};

bool shouldFail(std::size_t size)
{
    if (!g_bArmed.load() || size < g_oFault.nMinBytes)
        return false;
    const bool self = std::this_thread::get_id() == g_oArmingThread;
    if (self != (g_oFault.eThreads == eAllocationThisThread))
        return false;
    const unsigned seen = ++g_nSeen;
    // With nNth 3 and nCount 1, the third call gives 0 >= 1 and fails, the fourth gives 1 >= 1 and
    // is served. Subtracting, instead of comparing with nNth + nCount, keeps a count of UINT_MAX
    // from overflowing.
    if (seen < g_oFault.nNth || seen - g_oFault.nNth >= g_oFault.nCount)
        return false;
    ++g_nHits;
    return true;
}

void* allocate(std::size_t size)
{
    if (shouldFail(size))
        return nullptr;
    // malloc(0) may return null, which operator new would take for a failure.
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

FailingAllocation::FailingAllocation(const AllocationFault& fault)
{
    g_oFault = fault;
    g_oArmingThread = std::this_thread::get_id();
    g_nSeen = 0;
    g_nHits = 0;
    // Armed last: other threads test this flag before they read the fault's fields.
    g_bArmed = true;
}

FailingAllocation::~FailingAllocation()
{
    g_bArmed = false;
}

unsigned FailingAllocation::hits()
{
    return g_nHits.load();
}

void* operator new(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

// The array forms too, so that every build (a sanitizer's runtime brings
// its own of each) takes them from here.
void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
