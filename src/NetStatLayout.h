#ifndef BRENQUIL_NETSTATLAYOUT_H
#define BRENQUIL_NETSTATLAYOUT_H

// The layout of netstat.dat: its version byte, the count of its entries (4
// bytes), then the entries in strictly ascending key order, each a key
// record and a timestamps record. Everything that reads or writes the file,
// or takes an entry apart where it lies, follows the field tables below and
// the version of one CNetStatFile.

#include "NetSerializer.h"
#include "NetStat.h"

#include <cstddef>
#include <iterator>
#include <utility>

constexpr unsigned char kNetStatFileVersion = kCacheFileVersion;

// What one field of a record is stored as: the record's version byte (which
// must be kCacheRecordVersion), a text (an 8-byte count of characters, then
// the characters, 4 bytes each), or a number of 4 or 8 bytes.
enum eNetStatFieldKind : unsigned char
{
    eNetStatFieldVersion,
    eNetStatFieldText,
    eNetStatFieldNumber32,
    eNetStatFieldNumber64,
};

struct CNetStatField
{
    eNetStatFieldKind m_eKind;
    unsigned char m_nSlot; // an eNetStatText or eNetStatNumber, none for a version
};

// The fields of the key record, in the order they are stored.
struct CNetStatKeyFields
{
    static constexpr CNetStatField kFields[] = {
        {eNetStatFieldVersion, 0},
        {eNetStatFieldText, eNetStatTextGuid},
        {eNetStatFieldText, eNetStatTextUser},
        {eNetStatFieldText, eNetStatTextPath},
        {eNetStatFieldText, eNetStatTextSrcAddress},
        {eNetStatFieldText, eNetStatTextDstAddress},
        {eNetStatFieldText, eNetStatTextProtocolType},
        {eNetStatFieldNumber32, eNetStatNumberSrcPort},
        {eNetStatFieldNumber32, eNetStatNumberDstPort},
        {eNetStatFieldNumber32, eNetStatNumberProtocolVersion},
        {eNetStatFieldNumber64, eNetStatNumberPid},
        {eNetStatFieldNumber64, eNetStatNumberSize},
        {eNetStatFieldText, eNetStatTextReserved},
    };
};

// The fields of the timestamps record, in the order they are stored.
struct CNetStatTimesFields
{
    static constexpr CNetStatField kFields[] = {
        {eNetStatFieldVersion, 0},
        {eNetStatFieldText, eNetStatTextProtocolState},
        {eNetStatFieldNumber64, eNetStatNumberStartTime},
        {eNetStatFieldNumber64, eNetStatNumberEndTime},
    };
};

// Calls visitor.field<kind, slot>() for the fields of Record in order, as
// long as each returns true; whether all did.
template <typename Record, typename Visitor, std::size_t... I>
bool visitNetStatFields(Visitor& visitor, std::index_sequence<I...>)
{
    return (visitor.template field<Record::kFields[I].m_eKind, Record::kFields[I].m_nSlot>() && ...);
}
template <typename Record, typename Visitor> bool visitNetStatFields(Visitor& visitor)
{
    return visitNetStatFields<Record>(visitor, std::make_index_sequence<std::size(Record::kFields)>());
}

// The fewest bytes a record takes, its texts empty.
template <typename Record> constexpr unsigned long long netStatMinBytes()
{
    unsigned long long bytes = 0;
    for (const CNetStatField& f : Record::kFields)
        bytes += f.m_eKind == eNetStatFieldVersion ? 1 : f.m_eKind == eNetStatFieldNumber32 ? 4 : 8;
    return bytes;
}

// The fewest bytes one entry of netstat.dat takes, its key record and its
// timestamps record with every text empty (85 and 25): what a record count
// must leave room for.
constexpr unsigned long long kNetStatEntryMinBytes =
    netStatMinBytes<CNetStatKeyFields>() + netStatMinBytes<CNetStatTimesFields>();
static_assert(kNetStatEntryMinBytes == 85 + 25, "the entry layout of netstat.dat");

// The number of a slot in any form of an entry: its key's numbers, its
// timestamps' times.
template <unsigned char Slot, typename Key, typename Times> auto& netStatNumber(Key& key, Times& times)
{
    if constexpr (Slot == eNetStatNumberStartTime)
        return times.m_ullStartTime;
    else if constexpr (Slot == eNetStatNumberEndTime)
        return times.m_ullEndTime;
    else
        return keyNumber<Slot>(key);
}

// The text of a slot in a decoded entry.
template <unsigned char Slot, typename Key, typename Times> auto& netStatText(Key& key, Times& times)
{
    if constexpr (Slot == eNetStatTextProtocolState)
        return times.m_strProtocolState;
    else
        return key.*kNetStatKeyTexts[Slot];
}

// The two records of an entry, coded as the tables say (NetStatFile.cpp).
CNetSerializer& operator<<(CNetSerializer& s, const CNetStatKey& key);
CNetSerializer& operator>>(CNetSerializer& s, CNetStatKey& key);
CNetSerializer& operator<<(CNetSerializer& s, const CNetStatTimestamps& times);
CNetSerializer& operator>>(CNetSerializer& s, CNetStatTimestamps& times);
// Passes over one timestamps record as operator>> would read it (the
// version byte checked), decoding nothing.
CNetSerializer& SkipNetStatTimestamps(CNetSerializer& s);

#endif
