#ifndef BRENQUIL_PLATFORM_XML_PARSENODESINK_H
#define BRENQUIL_PLATFORM_XML_PARSENODESINK_H

#include "platform/xml/Node.h"

#include <map>

// Element numbers that getNode understands.
enum eXmlElementId
{
    eXmlElementNetSignatures = 8,
    eXmlElementNetConfig = 9,
};

// Receives the parsed document and hands out its numbered elements.
class ParseNodeSink
{
public:
    ParseNodeSink() = default;
    virtual ~ParseNodeSink();
    ParseNodeSink(const ParseNodeSink&) = delete;
    ParseNodeSink& operator=(const ParseNodeSink&) = delete;

    // The element with that number, or null. The caller owns and deletes the
    // returned node; asking again for the same number gives null.
    Node* getNode(int id);

    // Used by the parser: takes ownership of the document's root element.
    void setDocument(Node* root);

private:
    Node* m_pRoot = nullptr;
    std::map<int, Node*> m_mapNumbered;
    std::map<int, Node*> m_mapParent;
};

#endif
