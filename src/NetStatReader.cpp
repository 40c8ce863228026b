#include "NetStatReader.h"

#include "NetStatLayout.h"

#include <cstdint>
#include <cstring>

unsigned char CNetStatReader::ReadHeader(unsigned char version)
{
    unsigned char read = 0;
    m_rIn >> read;
    if (read == version)
    {
        m_rIn >> m_nCount;
        m_rIn.Expect(m_nCount * kNetStatEntryMinBytes);
    }
    return read;
}

bool CNetStatReader::Next(bool bTimes)
{
    if (m_nRead == m_nCount)
    {
        m_rIn.ExpectEnd();
        return false;
    }
    ++m_nRead;
    m_rIn >> m_aKeys[m_nRead & 1];
    m_aViews[m_nRead & 1] = viewOf(Key());
    if (bTimes)
        m_rIn >> m_oTimes;
    else
        SkipNetStatTimestamps(m_rIn);
    return true;
}

namespace
{

// Whether one of n stored characters is zero: four characters at a time,
// each compared with zero in its own lane, then the rest one by one. Every
// character of every record passes here, which makes it the locator's
// hottest loop.
bool holdsZero(const char* chars, std::size_t n)
{
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    using Hits = std::int32_t __attribute__((vector_size(16)));
    Hits found = {};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        Lanes four;
        std::memcpy(&four, chars + i * sizeof(wchar_t), sizeof four);
        found |= four == 0;
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &found, sizeof halves);
    if ((halves[0] | halves[1]) != 0)
        return true;
    for (; i < n; ++i)
        if (storedCharAt(chars, i) == L'\0')
            return true;
    return false;
}

// The timestamps of an entry where they lie, which locating passes over.
struct CNetStatTimesView
{
    CNetStatKeyView::Text m_oProtocolState;
    unsigned long long m_ullStartTime = 0;
    unsigned long long m_ullEndTime = 0;
};

// The text of a slot in an entry's view.
template <unsigned char Slot> CNetStatKeyView::Text& viewText(CNetStatKeyView& key, CNetStatTimesView& times)
{
    if constexpr (Slot == eNetStatTextProtocolState)
        return times.m_oProtocolState;
    else
        return key.m_aTexts[Slot];
}

// Takes one entry apart where it lies, field by field as the record readers
// read it: the same checks, the same exceptions, texts cut at a zero
// character.
class CRecordBytes
{
public:
    CRecordBytes(const char* bytes, std::size_t size, CNetStatKeyView& view)
        : m_pBytes(bytes), m_nSize(size), m_rView(view)
    {
    }

    // The entry's length, 0 when it goes on past the bytes; clean is
    // cleared when a text holds a zero character.
    std::size_t locate(bool& clean)
    {
        const bool whole =
            visitNetStatFields<CNetStatKeyFields>(*this) && visitNetStatFields<CNetStatTimesFields>(*this);
        clean = m_bClean;
        return whole ? m_nUsed : 0;
    }
    const CNetStatTimesView& times() const { return m_oTimes; }

    template <eNetStatFieldKind Kind, unsigned char Slot> bool field()
    {
        if constexpr (Kind == eNetStatFieldVersion)
            return version();
        else if constexpr (Kind == eNetStatFieldText)
            return text(viewText<Slot>(m_rView, m_oTimes));
        else
        {
            auto& number = netStatNumber<Slot>(m_rView, m_oTimes);
            static_assert(sizeof number == (Kind == eNetStatFieldNumber32 ? 4 : 8), "the field's width");
            return value(number);
        }
    }

private:
    template <typename T> bool value(T& v)
    {
        if (m_nSize - m_nUsed < sizeof v)
            return false;
        std::memcpy(&v, m_pBytes + m_nUsed, sizeof v);
        m_nUsed += sizeof v;
        return true;
    }
    bool version()
    {
        unsigned char v = 0;
        if (!value(v))
            return false;
        if (v != kCacheRecordVersion)
            throw CNetSerializerException(eNetSerializerErrVersion);
        return true;
    }
    bool text(CNetStatKeyView::Text& t)
    {
        unsigned long long count = 0;
        if (!value(count))
            return false;
        if (count > UINT32_MAX)
            throw CNetSerializerException(eNetSerializerErrRead);
        const std::size_t n = static_cast<std::size_t>(count);
        if ((m_nSize - m_nUsed) / sizeof(wchar_t) < n)
            return false;
        t.chars = m_pBytes + m_nUsed;
        t.length = n;
        m_nUsed += n * sizeof(wchar_t);
        if (!holdsZero(t.chars, n))
            return true;
        m_bClean = false;
        t.length = 0;
        while (storedCharAt(t.chars, t.length) != L'\0')
            ++t.length;
        return true;
    }

    const char* m_pBytes;
    std::size_t m_nSize;
    CNetStatKeyView& m_rView;
    CNetStatTimesView m_oTimes;
    std::size_t m_nUsed = 0;
    bool m_bClean = true;
};

} // namespace

bool CNetStatReader::Locate()
{
    m_pPreviousStart = m_pStart;
    m_nPreviousSize = m_nSize;
    if (m_nRead == m_nCount)
    {
        // The run points into the read buffer, which looking for the end
        // may refill: it goes out first.
        EndCopy();
        m_rIn.ExpectEnd();
        return false;
    }
    ++m_nRead;
    CNetStatKeyView& view = m_aViews[m_nRead & 1];
    for (;;)
    {
        std::size_t size = 0;
        const char* bytes = m_rIn.Ahead(size);
        m_bDecoded = false;
        CRecordBytes record(bytes, size, view);
        m_nSize = record.locate(m_bClean);
        if (m_nSize != 0)
        {
            m_pStart = bytes;
            m_ullLocatedStart = record.times().m_ullStartTime;
            m_ullLocatedEnd = record.times().m_ullEndTime;
            m_oLocatedState = record.times().m_oProtocolState;
            return true;
        }
        // The run goes out before the buffer moves on, rather than when it
        // ends: a file that the scan left alone is one run, and copied at
        // its end it would be read through before the first byte is
        // written, and written whole before its writeback starts. Sent
        // buffer by buffer, the copy and the writeback go on while the rest
        // is checked.
        EndCopy();
        KeepPrevious();
        if (m_rIn.ReadOn() == 0)
            break;
    }
    // Longer than the read buffer, or cut short (which the reading finds).
    m_pStart = nullptr;
    m_nSize = 0;
    m_rIn >> m_aKeys[m_nRead & 1] >> m_oTimes;
    view = viewOf(Key());
    m_bDecoded = true;
    return true;
}

void CNetStatReader::KeepPrevious()
{
    if (m_pPreviousStart == nullptr || m_nRead < 2)
        return;
    m_strPrevious.assign(m_pPreviousStart, m_nPreviousSize);
    CNetStatKeyView& view = m_aViews[(m_nRead - 1) & 1];
    for (CNetStatKeyView::Text& t : view.m_aTexts)
        t.chars = m_strPrevious.data() + (t.chars - m_pPreviousStart);
    m_pPreviousStart = nullptr;
}

void CNetStatReader::Copy()
{
    const unsigned long long offset = m_rIn.Offset();
    if (m_ullRun != 0 && m_ullRunOffset + m_ullRun != offset)
        EndCopy();
    if (m_ullRun == 0)
    {
        m_pRun = m_pStart;
        m_ullRunOffset = offset;
    }
    m_ullRun += m_nSize;
    m_rIn.Skip(m_nSize);
}

void CNetStatReader::CopyRetimed(unsigned long long start, unsigned long long end)
{
    // The record ends with its two times (CNetStatTimesFields).
    constexpr std::size_t kTimes = 2 * sizeof(unsigned long long);
    static_assert(sizeof CNetStatTimesFields::kFields / sizeof CNetStatTimesFields::kFields[0] == 4 &&
                      CNetStatTimesFields::kFields[2].m_nSlot == eNetStatNumberStartTime &&
                      CNetStatTimesFields::kFields[3].m_nSlot == eNetStatNumberEndTime,
                  "a record ends with its start and end times");
    if (!Copyable() || m_nSize < kTimes)
        throw CNetSerializerException(eNetSerializerErrWrite);
    EndCopy();
    m_pCopyTo->Write(m_pStart, m_nSize - kTimes);
    m_pCopyTo->Write(&start, sizeof start);
    m_pCopyTo->Write(&end, sizeof end);
    m_rIn.Skip(m_nSize);
}

void CNetStatReader::Decode()
{
    EndCopy();
    if (m_bDecoded)
        return;
    m_rIn >> m_aKeys[m_nRead & 1] >> m_oTimes;
    m_bDecoded = true;
}

void CNetStatReader::EndCopy()
{
    if (m_ullRun == 0)
        return;
    if (m_pRun != nullptr && m_ullRun < kKernelCopyMin)
        m_pCopyTo->Write(m_pRun, static_cast<std::size_t>(m_ullRun));
    else
        m_pCopyTo->CopyFrom(m_rIn, m_ullRunOffset, m_ullRun);
    m_ullRun = 0;
    m_pRun = nullptr;
}
