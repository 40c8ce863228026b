#ifndef BRENQUIL_PLATFORM_XML_NODE_H
#define BRENQUIL_PLATFORM_XML_NODE_H

#include "platform/String.h"
#include "platform/StringMap.h"

#include <list>

// One element of a parsed document: its name, its attributes and its child
// elements in document order. A node owns its children.
class Node
{
public:
    Node() = default;
    explicit Node(const String& name) : m_strName(name) {}
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Points *children at the list of child elements, or leaves it null
    // when the element has none.
    void getChildren(const std::list<Node*>** children) const;
    // Takes ownership of child.
    void addChild(Node* child);
    // Detaches child without deleting it; false when it is not a child.
    bool removeChild(Node* child);

    String m_strName;
    StringMap m_mapAttributes;

private:
    std::list<Node*> m_listChildren;
};

#endif
