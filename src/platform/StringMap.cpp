#include "platform/StringMap.h"

int StringMap::getEntry(const String& key, String& value) const
{
    auto it = m_map.find(key.wstr());
    if (it == m_map.end())
        return 1;
    value = it->second;
    return 0;
}

void StringMap::setEntry(const String& key, const String& value)
{
    m_map[key.wstr()] = value;
}
