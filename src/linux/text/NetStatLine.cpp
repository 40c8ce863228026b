// The line parser of the socket tables: one line of text into a row.

#include "linux/text/NetStatLine.h"

#include "linux/NetStatTables.h"

#include <cstdint>
#include <cstring>

namespace
{

// The table lines are read as the templates
//   IPv4 "%*u: %lX:%x %lX:%x %x %*X:%*X %*x:%*X %*x %d %d %lld"
//   IPv6 "%*u: %08X%08X%08X%08X:%x %08X%08X%08X%08X:%x %x %*X:%*X %*x:%*X %*x %d %d %lld"
// would read them. A hand-written scanner does the same conversions (white
// space skipped before each number, optional sign, optional 0x before hex
// digits, field widths, a literal ':' matched without skipping blanks) at
// a fraction of the cost, which counts at 10^6 lines a minute.
struct DigitTable
{
    constexpr DigitTable() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = 99;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<unsigned char>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<unsigned char>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<unsigned char>(c - 'A' + 10);
    }
    int operator[](unsigned char c) const { return value[c]; }
    unsigned char value[256];
};

class LineScanner
{
public:
    explicit LineScanner(const char* line) : m_p(line) {}

    // A conversion of an unsigned number (%u, %x): value as strtoul gives it.
    bool unsignedNumber(int base, int width, unsigned long long& value)
    {
        bool negative = false;
        bool overflow = false;
        unsigned long long magnitude = 0;
        if (!digits(base, width, negative, overflow, magnitude))
            return false;
        if (overflow)
            value = ~0ULL;
        else
            value = negative ? 0ULL - magnitude : magnitude;
        return true;
    }

    // A conversion of a signed number (%d, %lld): value as strtoll gives it.
    bool signedNumber(long long& value)
    {
        bool negative = false;
        bool overflow = false;
        unsigned long long magnitude = 0;
        if (!digits(10, 0, negative, overflow, magnitude))
            return false;
        const unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
        if (overflow || magnitude > limit)
            magnitude = limit;
        value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
        return true;
    }

    bool literal(char c)
    {
        if (*m_p != c)
            return false;
        ++m_p;
        return true;
    }

    void blanks() { skipBlanks(); }

private:
    static bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    void skipBlanks()
    {
        while (isBlank(*m_p))
            ++m_p;
    }
    // The value of c as a digit, 99 for a character that is none.
    static int digitValue(char c) { return kDigits[static_cast<unsigned char>(c)]; }
    static constexpr DigitTable kDigits{};

    // Reads [sign][0x]digits within width characters (0: no limit). A
    // leading 0 counts as a digit even when an x follows it, so "0x" alone
    // reads as 0, as the C library's scanner does.
    bool digits(int base, int width, bool& negative, bool& overflow, unsigned long long& magnitude)
    {
        skipBlanks();
        int left = width > 0 ? width : -1;
        const char* p = m_p;
        negative = false;
        overflow = false;
        if (left != 0 && (*p == '+' || *p == '-'))
        {
            negative = *p == '-';
            ++p;
            --left;
        }
        bool sawDigit = false;
        if (left != 0 && *p == '0')
        {
            sawDigit = true;
            ++p;
            --left;
            if (base == 16 && left != 0 && (*p == 'x' || *p == 'X'))
            {
                ++p;
                --left;
            }
        }
        const unsigned long long ubase = static_cast<unsigned long long>(base);
        unsigned long long value = 0;
        while (left != 0)
        {
            int d = digitValue(*p);
            if (d >= base)
                break;
            // The overflow test costs no division: it runs for every digit
            // of every line.
            unsigned long long next = 0;
            if (__builtin_mul_overflow(value, ubase, &next) ||
                __builtin_add_overflow(next, static_cast<unsigned long long>(d), &next))
                overflow = true;
            value = next;
            sawDigit = true;
            ++p;
            --left;
        }
        if (!sawDigit)
            return false;
        m_p = p;
        magnitude = value;
        return true;
    }

    const char* m_p;
};

// The columns after the state that are read and not kept:
// " %*X:%*X %*x:%*X %*x".
bool skipQueueAndTimers(LineScanner& in)
{
    unsigned long long ignored = 0;
    in.blanks();
    if (!in.unsignedNumber(16, 0, ignored) || !in.literal(':') || !in.unsignedNumber(16, 0, ignored))
        return false;
    in.blanks();
    if (!in.unsignedNumber(16, 0, ignored) || !in.literal(':') || !in.unsignedNumber(16, 0, ignored))
        return false;
    in.blanks();
    return in.unsignedNumber(16, 0, ignored);
}

// "%*u: " at the start of every line.
bool skipSlot(LineScanner& in)
{
    unsigned long long ignored = 0;
    if (!in.unsignedNumber(10, 0, ignored) || !in.literal(':'))
        return false;
    in.blanks();
    return true;
}

// "%d %d %lld": uid, timeout (not kept), inode. Adds the conversions made.
void readOwnerColumns(LineScanner& in, InfoNet* row, int& count)
{
    long long value = 0;
    in.blanks();
    if (!in.signedNumber(value))
        return;
    row->uid = static_cast<unsigned int>(static_cast<int>(value));
    ++count;
    in.blanks();
    if (!in.signedNumber(value))
        return;
    ++count;
    in.blanks();
    if (!in.signedNumber(value))
        return;
    row->inode = static_cast<unsigned long long>(value);
    ++count;
}

// The kernel prints each 32-bit word of an address as it lies in memory,
// read as a native integer; storing the words back as native integers
// restores the bytes in network order on the machine that wrote the table.
void storeWord(void* address, int index, unsigned long long word)
{
    uint32_t native = static_cast<uint32_t>(word);
    std::memcpy(static_cast<unsigned char*>(address) + sizeof native * static_cast<std::size_t>(index),
                &native, sizeof native);
}

// "%x", the columns not kept and the owner columns, after both endpoints;
// adds the conversions made.
void readStateAndOwner(LineScanner& in, InfoNet* row, int& count)
{
    unsigned long long value = 0;
    if (!in.unsignedNumber(16, 0, value))
        return;
    row->status = static_cast<unsigned int>(value);
    ++count;
    if (!skipQueueAndTimers(in))
        return;
    readOwnerColumns(in, row, count);
}

// The address words of the layout ("%lX" for IPv4, four "%08X" for IPv6)
// and ":%x"; adds the conversions made, false on a stop.
bool readEndpoint(LineScanner& in, const CNetLineLayout& layout, void* address, unsigned int* port,
                  int& count)
{
    unsigned long long value = 0;
    for (int word = 0; word < layout.m_nAddressWords; ++word)
    {
        if (!in.unsignedNumber(16, layout.m_nWordWidth, value))
            return false;
        storeWord(address, word, value);
        ++count;
    }
    if (!in.literal(':') || !in.unsignedNumber(16, 0, value))
        return false;
    *port = static_cast<unsigned int>(value);
    ++count;
    return true;
}

int parseLine(LineScanner& in, const CNetLineLayout& layout, void* local, void* remote, InfoNet* row)
{
    int count = 0;
    if (!skipSlot(in))
        return count;
    if (!readEndpoint(in, layout, local, &row->local_port, count))
        return count;
    in.blanks();
    if (!readEndpoint(in, layout, remote, &row->remote_port, count))
        return count;
    in.blanks();
    readStateAndOwner(in, row, count);
    return count;
}

} // namespace

int parseInfoNetLine(const char* line, int version, InfoNet* row)
{
    LineScanner in(line);
    if (version == 6)
        return parseLine(in, netLineLayout(6), &row->local_addr6, &row->remote_addr6, row);
    return parseLine(in, netLineLayout(4), &row->local_addr, &row->remote_addr, row);
}
