/*
 * Stores and looks up values by the key's exact wide text; setting a key again replaces its value.
 */
#include "platform/StringMap.h"

int StringMap::getEntry(const String& key, String& value) const
{
    auto it = m_mapEntries.find(key.wstr());
    if (it == m_mapEntries.end())
        return 1;
    value = it->second;
    return 0;
}

void StringMap::setEntry(const String& key, const String& value)
{
    m_mapEntries[key.wstr()] = value;
}
