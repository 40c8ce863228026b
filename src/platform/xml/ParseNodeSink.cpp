/*
 * Owns a parsed element tree and gives away numbered elements from it. setDocument replaces the
 * tree and records, per number, the first matching element and its parent; getNode detaches the
 * element from that parent and forgets it. The two maps hold non-owning pointers under the same
 * keys, so they must change together.
 */
#include "platform/xml/ParseNodeSink.h"

#include <utility>
#include <vector>

ParseNodeSink::~ParseNodeSink()
{
    delete m_pRoot;
}

namespace
{

int elementNumber(const String& name)
{
    if (name.compareTo(L"NetSignatures") == 0)
        return eXmlElementNetSignatures;
    if (name.compareTo(L"NetConfig") == 0)
        return eXmlElementNetConfig;
    return 0;
}

// Compares addresses only, and keeps its own stack so that a deep tree cannot exhaust the call
// stack.
bool contains(const Node* tree, const Node* wanted)
{
    std::vector<const Node*> stack{tree};
    while (!stack.empty())
    {
        const Node* node = stack.back();
        stack.pop_back();
        if (node == wanted)
            return true;
        const std::list<Node*>* children = nullptr;
        node->getChildren(&children);
        if (children != nullptr)
            stack.insert(stack.end(), children->begin(), children->end());
    }
    return false;
}

} // namespace

void ParseNodeSink::setDocument(Node* root)
{
    delete m_pRoot;
    m_pRoot = root;
    m_mapNumbered.clear();
    m_mapParent.clear();
    if (root == nullptr)
        return;

    // Depth-first in document order: the first element of each name wins.
    std::vector<std::pair<Node*, Node*>> stack{{root, nullptr}};
    while (!stack.empty())
    {
        auto [node, parent] = stack.back();
        stack.pop_back();
        int id = elementNumber(node->m_strName);
        if (id != 0 && m_mapNumbered.find(id) == m_mapNumbered.end())
        {
            m_mapNumbered[id] = node;
            m_mapParent[id] = parent;
        }
        const std::list<Node*>* children = nullptr;
        node->getChildren(&children);
        // Pushed last to first because the stack pops the newest entry: of children A and B, A and
        // its descendants are visited before B.
        if (children != nullptr)
            for (auto it = children->rbegin(); it != children->rend(); ++it)
                stack.emplace_back(*it, node);
    }
}

Node* ParseNodeSink::getNode(int id)
{
    auto found = m_mapNumbered.find(id);
    if (found == m_mapNumbered.end())
        return nullptr;
    Node* node = found->second;
    Node* parent = m_mapParent[id];
    m_mapNumbered.erase(found);
    m_mapParent.erase(id);

    // The caller owns what it gets: detach it from the tree first. A
    // numbered element inside the one handed out goes with it.
    if (parent == nullptr)
        m_pRoot = nullptr;
    else
        parent->removeChild(node);
    // With a NetConfig inside a handed-out NetSignatures, a later getNode(9) would otherwise
    // return a node that the caller already owns and may have deleted.
    for (auto it = m_mapNumbered.begin(); it != m_mapNumbered.end();)
    {
        if (contains(node, it->second))
        {
            m_mapParent.erase(it->first);
            it = m_mapNumbered.erase(it);
        }
        else
            ++it;
    }
    return node;
}
