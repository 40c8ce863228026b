#include "platform/GzipPieces.h"

#include <atomic>

namespace gzippieces
{

namespace
{

std::atomic<unsigned> g_nMostThreads{4};

} // namespace

unsigned mostThreads()
{
    return g_nMostThreads.load();
}

void setMostThreads(unsigned count)
{
    g_nMostThreads.store(count);
}

} // namespace gzippieces
