#include "NetStatFile.h"

#include "control/NetLogger.h"
#include "NetStatRecords.h"
#include "NetStatReader.h"

namespace
{

// Writes the fields of a decoded entry.
template <typename Key, typename Times> class CEncoder
{
public:
    CEncoder(CNetSerializer& s, Key& key, Times& times) : m_rOut(s), m_rKey(key), m_rTimes(times) {}
    template <eNetStatFieldKind Kind, unsigned char Slot> bool field()
    {
        if constexpr (Kind == eNetStatFieldVersion)
            m_rOut << kCacheRecordVersion;
        else if constexpr (Kind == eNetStatFieldText)
            m_rOut << netStatText<Slot>(m_rKey, m_rTimes);
        else
            m_rOut << netStatNumber<Slot>(m_rKey, m_rTimes);
        return true;
    }

private:
    CNetSerializer& m_rOut;
    Key& m_rKey;
    Times& m_rTimes;
};

void readRecordVersion(CNetSerializer& s)
{
    unsigned char version = 0;
    s >> version;
    if (version != kCacheRecordVersion)
        throw CNetSerializerException(eNetSerializerErrVersion);
}

// Reads the fields into a decoded entry; with bSkip, passes over texts and
// numbers without decoding them.
template <typename Key, typename Times, bool bSkip = false> class CDecoder
{
public:
    CDecoder(CNetSerializer& s, Key& key, Times& times) : m_rIn(s), m_rKey(key), m_rTimes(times) {}
    template <eNetStatFieldKind Kind, unsigned char Slot> bool field()
    {
        if constexpr (Kind == eNetStatFieldVersion)
            readRecordVersion(m_rIn);
        else if constexpr (bSkip && Kind == eNetStatFieldText)
            m_rIn.SkipString();
        else if constexpr (bSkip)
            m_rIn.Skip(Kind == eNetStatFieldNumber32 ? 4 : 8);
        else if constexpr (Kind == eNetStatFieldText)
            m_rIn >> netStatText<Slot>(m_rKey, m_rTimes);
        else
            m_rIn >> netStatNumber<Slot>(m_rKey, m_rTimes);
        return true;
    }

private:
    CNetSerializer& m_rIn;
    Key& m_rKey;
    Times& m_rTimes;
};

// What a key record's or a timestamps record's coder takes for the other
// record's half: nothing of it is visited.
struct CNone
{
};
constexpr CNone kNone{};

// Runs coder over the fields of Record.
template <typename Record, typename Coder> CNetSerializer& code(CNetSerializer& s, Coder coder)
{
    visitNetStatFields<Record>(coder);
    return s;
}

} // namespace

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatKey& key)
{
    return code<CNetStatKeyFields>(s, CEncoder<const CNetStatKey, const CNone>(s, key, kNone));
}

CNetSerializer& operator>>(CNetSerializer& s, CNetStatKey& key)
{
    return code<CNetStatKeyFields>(s, CDecoder<CNetStatKey, const CNone>(s, key, kNone));
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatTimestamps& times)
{
    return code<CNetStatTimesFields>(s, CEncoder<const CNone, const CNetStatTimestamps>(s, kNone, times));
}

CNetSerializer& operator>>(CNetSerializer& s, CNetStatTimestamps& times)
{
    return code<CNetStatTimesFields>(s, CDecoder<const CNone, CNetStatTimestamps>(s, kNone, times));
}

CNetSerializer& SkipNetStatTimestamps(CNetSerializer& s)
{
    return code<CNetStatTimesFields>(s, CDecoder<const CNone, const CNone, true>(s, kNone, kNone));
}

void CNetStatFile::WriteHeader(CNetSerializer& out, unsigned int count) const
{
    out << m_nVersion << count;
}

void CNetStatFile::PutCount(CNetSerializer& out, unsigned int count) const
{
    if (!out.Seek(sizeof m_nVersion))
        throw CNetSerializerException(eNetSerializerErrWrite);
    out << count;
}

namespace
{

using NetStatEntry = NetStatMap::value_type;

void prefetchNode(const NetStatEntry& entry)
{
    const char* p = reinterpret_cast<const char*>(&entry);
    for (std::size_t off = 0; off < sizeof(NetStatEntry); off += 64)
        __builtin_prefetch(p + off);
}

void prefetchStrings(const NetStatEntry& entry)
{
    for (String CNetStatKey::*text : kNetStatKeyTexts)
        __builtin_prefetch((entry.first.*text).wc_str());
    __builtin_prefetch(entry.second.m_strProtocolState.wc_str());
}

// The record of a key that a scan found first: start = end = now for a
// connection seen open, else when the connection was open.
void writeNewRecord(CNetSerializer& out, const CNetStatSeen& seen, std::size_t i, unsigned long long now)
{
    CNetStatTimestamps fresh;
    seen.Time(i, now, true, fresh);
    keepLaterState(fresh.m_strProtocolState, seen.State(i));
    out << seen.Key(i) << fresh;
}

} // namespace

eNetResult CNetStatFile::Write(CNetSerializer& s, const NetStatMap& map, CNetLogger& log) const
{
    return serializing(
        [&]
        {
            s << m_nVersion;
            log.traceMAX(__LINE__, "Size=%d", static_cast<int>(map.size()));
            s << static_cast<unsigned int>(map.size());
            // The records lie scattered over the heap, and writing them is
            // bound by fetching them. Two records ahead the node is asked
            // for, one record ahead (its node now at hand) the characters of
            // its strings.
            auto near = map.begin();
            auto far = near;
            for (int i = 0; i < 2 && far != map.end(); ++i)
                ++far;
            if (far != map.end())
                prefetchNode(*far);
            for (auto it = map.begin(); it != map.end(); ++it)
            {
                if (near != map.end() && ++near != map.end())
                    prefetchStrings(*near);
                if (far != map.end() && ++far != map.end())
                    prefetchNode(*far);
                s << it->first << it->second;
            }
        });
}

eNetResult CNetStatFile::Read(CNetSerializer& s, NetStatMap& map, CNetLogger& log) const
{
    return readVersioned(
        s, log,
        [&]
        {
            // Each record is read into one record kept for the whole load,
            // whose strings keep their room from record to record, and only
            // a record read whole is copied into the map. The file is in key
            // order, so the end of the map is the right place for a new key;
            // an equal key only gets the later times.
            CNetStatKey key;
            CNetStatTimestamps times;
            for (unsigned int i = readFileCount(s, log, kNetStatEntryMinBytes); i > 0; --i)
            {
                s >> key >> times;
                const std::size_t before = map.size();
                auto it = map.emplace_hint(map.end(), key, times);
                if (map.size() == before)
                    it->second = times;
            }
        },
        m_nVersion);
}

void CNetStatFile::TraceHeader(CNetSerializer& s, CNetLogger& log) const
{
    try
    {
        CNetStatReader reader(s);
        const unsigned char version = reader.ReadHeader(m_nVersion);
        log.traceMAX(__LINE__, "Version=%d", version);
        if (version == m_nVersion)
            log.traceMAX(__LINE__, "Size=%d", static_cast<int>(reader.Count()));
    }
    catch (const CNetSerializerException&)
    {
        // Told by the reading that merges the file.
    }
}

eNetResult CNetStatFile::Check(CNetSerializer& s, bool& bOrdered, CNetLogger& log) const
{
    bOrdered = true;
    try
    {
        CNetStatReader reader(s);
        const unsigned char version = reader.ReadHeader(m_nVersion);
        log.traceMAX(__LINE__, "Version=%d", version);
        if (version != m_nVersion)
            return eNetSerializeUnknownVersion;
        log.traceMAX(__LINE__, "Size=%d", static_cast<int>(reader.Count()));
        while (reader.Next(false))
            bOrdered = bOrdered && reader.InOrder();
    }
    catch (const CNetSerializerException& e)
    {
        return e.Result();
    }
    return eNetOk;
}

// The count goes in front of the records but is known only after them: a
// placeholder is written first and the count put in its place at the end.
// A stored record that the scan did not see goes to the new file as the
// bytes it was read from, in runs, without being decoded or encoded again.
eNetResult CNetStatFile::Merge(CNetSerializer* in, const CNetStatSeen& seen, unsigned long long now,
                               CNetSerializer& out, bool& bOrdered, std::vector<bool>* known) const
{
    if (known != nullptr)
        known->assign(seen.size(), false);
    unsigned int count = 0;
    std::size_t next = 0;
    bOrdered = true;
    // The scan's next key against key, as compareKeys orders them; with no
    // key left, after it.
    const auto nextAgainst = [&](const CNetStatKeyView& key)
    { return next != seen.size() ? compareKeys(seen.View(next), key) : 1; };
    // The keys of the scan that sort before key (all that are left without one).
    const auto insertBefore = [&](const CNetStatKeyView* key)
    {
        for (; next != seen.size() && (key == nullptr || compareKeys(seen.View(next), *key) < 0);
             ++next, ++count)
            writeNewRecord(out, seen, next, now);
    };
    try
    {
        WriteHeader(out, count);
        if (in != nullptr)
        {
            CNetStatReader reader(*in, &out);
            CNetStatTimestamps retimed;
            if (reader.ReadHeader(m_nVersion) != m_nVersion)
                return eNetSerializeUnknownVersion;
            while (reader.Locate())
            {
                if (!reader.InOrder())
                {
                    bOrdered = false;
                    return eNetErrOutputFileReading;
                }
                // One comparison a record: the scan's next key against it.
                int order = nextAgainst(reader.View());
                if (order < 0)
                {
                    reader.EndCopy();
                    insertBefore(&reader.View());
                    order = nextAgainst(reader.View());
                }
                const bool isSeen = order == 0;
                // Seen again in the state it has: only its times change.
                if (isSeen && reader.Copyable() &&
                    compareKeyTexts(textView(seen.State(next)), reader.LocatedState()) <= 0)
                {
                    if (known != nullptr)
                        (*known)[next] = true;
                    retimed.m_ullStartTime = reader.LocatedStart();
                    retimed.m_ullEndTime = reader.LocatedEnd();
                    seen.Time(next++, now, false, retimed);
                    reader.CopyRetimed(retimed.m_ullStartTime, retimed.m_ullEndTime);
                }
                else if (isSeen || !reader.Copyable())
                {
                    reader.Decode();
                    if (isSeen)
                    {
                        if (known != nullptr)
                            (*known)[next] = true;
                        seen.Time(next, now, false, reader.Times());
                        keepLaterState(reader.Times().m_strProtocolState, seen.State(next++));
                    }
                    out << reader.Key() << reader.Times();
                }
                else
                    reader.Copy();
                ++count;
            }
        }
        insertBefore(nullptr);
        PutCount(out, count);
    }
    catch (const CNetSerializerException& e)
    {
        return e.Result();
    }
    return eNetOk;
}
