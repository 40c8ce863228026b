/*
 * Keeps an element's owned children in a list: removal hands a child back undeleted, destruction
 * frees all descendants.
 */
#include "platform/xml/Node.h"

Node::~Node()
{
    // Iterative, so that a deep tree cannot exhaust the stack.
    std::list<Node*> pending;
    pending.splice(pending.end(), m_listChildren);
    while (!pending.empty())
    {
        Node* node = pending.front();
        pending.pop_front();
        // The node's children move to the queue before the delete, so its own destructor finds an
        // empty list and doesn't recurse.
        pending.splice(pending.end(), node->m_listChildren);
        delete node;
    }
}

void Node::getChildren(const std::list<Node*>** children) const
{
    if (!m_listChildren.empty())
        *children = &m_listChildren;
}

void Node::addChild(Node* child)
{
    m_listChildren.push_back(child);
}

bool Node::removeChild(Node* child)
{
    for (auto it = m_listChildren.begin(); it != m_listChildren.end(); ++it)
    {
        if (*it == child)
        {
            m_listChildren.erase(it);
            return true;
        }
    }
    return false;
}
