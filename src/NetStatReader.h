#ifndef BRENQUIL_NETSTATREADER_H
#define BRENQUIL_NETSTATREADER_H

#include "NetSerializer.h"
#include "NetStat.h"

#include <cstddef>
#include <string>

// The records of a netstat file read one at a time in file order, each into
// the same few objects, so that reading costs no memory per record. Reads
// throw as the record readers do; a count that the file cannot hold, and a
// byte after the counted records, are damage as a record cut short is.
//
// A merge that writes most records back as they stand reads them with
// Locate instead of Next: the record is found in the read buffer and its
// key viewed where it lies; then Copy adds its bytes to a run that goes to
// the output unchanged, or Decode reads it as Next(true) would. A record
// is its own encoding unless a text of it holds a zero character, which
// ends the text when it is decoded: such a record is never copied.
//
// A run is a span of the file inside one read buffer, and goes out when it
// ends or the buffer moves on, whichever comes first: a short one is
// written from the buffer, a long one (kKernelCopyMin bytes and more) is
// copied from file to file in the kernel, without passing through this
// process again.
class CNetStatReader
{
public:
    explicit CNetStatReader(CNetSerializer& s, CNetSerializer* copyTo = nullptr) : m_rIn(s), m_pCopyTo(copyTo)
    {
    }
    CNetStatReader(const CNetStatReader&) = delete;
    CNetStatReader& operator=(const CNetStatReader&) = delete;

    // Reads the file version and, when it is version, the count; the
    // version read.
    unsigned char ReadHeader(unsigned char version);
    // Reads the next record into Key() and, with bTimes, Times(); without,
    // the timestamps are passed over and Times() is left as it was. False
    // once the counted records are read and the file ends there.
    bool Next(bool bTimes);
    const CNetStatKey& Key() const { return m_aKeys[m_nRead & 1]; }
    CNetStatTimestamps& Times() { return m_oTimes; }
    // Whether the key just read sorts after the key before it, as in a file
    // written from the ordered map (true for the first).
    bool InOrder() const { return m_nRead < 2 || compareKeys(m_aViews[(m_nRead - 1) & 1], View()) < 0; }
    unsigned int Count() const { return m_nCount; }

    // Finds the next record; false once the counted records are read (what
    // waits to be copied is written out then) and the file ends there. A
    // record longer than the read buffer is decoded at once.
    bool Locate();
    // The key of the record just read, valid until the next read.
    const CNetStatKeyView& View() const { return m_aViews[m_nRead & 1]; }
    // Whether the record located can be copied: it is its own encoding and
    // not decoded yet.
    bool Copyable() const { return m_bClean && !m_bDecoded; }
    void Copy();
    // Decodes the record located into Key() and Times(), once.
    void Decode();
    // Of the record located while it can be copied: its times and its
    // state where they lie.
    unsigned long long LocatedStart() const { return m_ullLocatedStart; }
    unsigned long long LocatedEnd() const { return m_ullLocatedEnd; }
    const CNetStatKeyView::Text& LocatedState() const { return m_oLocatedState; }
    // Writes the record located, which can be copied, as it stands but for
    // its start and end times, the last fields of every record.
    void CopyRetimed(unsigned long long start, unsigned long long end);
    // Writes out what waits to be copied: before anything else is written.
    void EndCopy();

    static constexpr unsigned long long kKernelCopyMin = 64ull * 1024ull;

private:
    // Keeps the record before in a buffer of its own when the read buffer
    // is about to move.
    void KeepPrevious();

    CNetSerializer& m_rIn;
    CNetSerializer* m_pCopyTo;
    unsigned int m_nCount = 0;
    unsigned int m_nRead = 0;
    // The record just read and the one before it, in turns.
    CNetStatKey m_aKeys[2];
    CNetStatKeyView m_aViews[2];
    CNetStatTimestamps m_oTimes;
    // Locating: the record's bytes in the read buffer (none when decoded
    // at once), the record before's, and the run waiting to be copied: its
    // offset and length in the file, and its bytes while the read buffer
    // holds them.
    const char* m_pStart = nullptr;
    std::size_t m_nSize = 0;
    const char* m_pPreviousStart = nullptr;
    std::size_t m_nPreviousSize = 0;
    std::string m_strPrevious;
    const char* m_pRun = nullptr;
    unsigned long long m_ullRunOffset = 0;
    unsigned long long m_ullRun = 0;
    bool m_bClean = false;
    bool m_bDecoded = false;
    unsigned long long m_ullLocatedStart = 0;
    unsigned long long m_ullLocatedEnd = 0;
    CNetStatKeyView::Text m_oLocatedState;
};

#endif
