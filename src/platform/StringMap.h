#ifndef BRENQUIL_PLATFORM_STRINGMAP_H
#define BRENQUIL_PLATFORM_STRINGMAP_H

#include "platform/String.h"

#include <cstddef>
#include <map>

// An attribute map: text keys to text values.
class StringMap
{
public:
    // 0 when the key is present (value filled; an empty value counts as
    // present), non-zero when absent (value untouched).
    int getEntry(const String& key, String& value) const;
    void setEntry(const String& key, const String& value);
    std::size_t size() const { return m_mapEntries.size(); }
    bool isEmpty() const { return m_mapEntries.empty(); }

private:
    std::map<std::wstring, String> m_mapEntries;
};

#endif
