// The update files' XML layer over pugixml: builds the request "client.xml"
// element by element and reads the answer "server.xml" into software
// records. Every failure is logged at level ERROR in the updater's log and
// gives -1; success gives 0.
#pragma once

#include <kesta/language_table.h>
#include <pugixml.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::updater {

// One product: an installed one (from the registry) or an offered one (from
// server.xml). Each field is a fixed-capacity UTF-16 text whose capacity
// counts its terminating zero; a text that does not fit is refused and the
// field stays empty, since a cut address, uid or digest would name another
// thing than the server meant.
struct SoftwareRecord {
    char16_t name[256] = {};
    char16_t uid[64] = {};
    char16_t version[32] = {};
    char16_t url[1024] = {};
    char16_t hashAlgorithm[32] = {};
    char16_t hashValue[128] = {};
    char16_t descript[1024] = {};
};

// Copies text into field when it fits with its terminator (true); otherwise
// the field is left empty (false).
bool StoreField(std::span<char16_t> field, std::u16string_view text);

// UTF-16 to UTF-8 (the other way is kesta::WideFromUtf8); empty for invalid input.
std::string Utf8(std::u16string_view utf16);

class XmlParse {
public:
    using Node = pugi::xml_node;

    XmlParse();
    ~XmlParse();
    XmlParse(const XmlParse &) = delete;
    XmlParse &operator=(const XmlParse &) = delete;

    // A new document whose root is an element "updateinfo"; an earlier
    // document still held is dropped.
    int generateRoot();
    Node root() const { return root_; }

    // A new element as the last child of parent (addChild) or as the next
    // sibling of node (addBrother), handed back through out when out is not
    // null. With a text that is neither null nor empty the element gets a
    // text node; otherwise it stays without one.
    int addChild(Node parent, const char16_t *name, Node *out);
    int addChild(Node parent, const char16_t *name, const char16_t *text, Node *out);
    int addBrother(Node node, const char16_t *name, Node *out);
    int addBrother(Node node, const char16_t *name, const char16_t *text, Node *out);

    // Writes the document (UTF-8 with its declaration) to the path, replacing
    // the file atomically, and drops the document; a failed save keeps it.
    int saveXMLFile(const char *path);

    // Reads server.xml: the root must hold "updateversion" with a text and
    // "softwares" with at least one "software". The document is dropped
    // afterwards, whatever the outcome.
    int parseServerXml(const char *path);
    // Appends one record per "software" element below softwares.
    int parseSoftwares(Node softwares);
    // The text of node's first child when that is a text node, into field.
    int getNodeText(Node node, std::span<char16_t> field);

    const std::vector<SoftwareRecord> &softwares() const { return softwares_; }
    const char16_t *serverUpdateVersion() const { return serverUpdateVersion_; }
    bool hasDocument() const { return doc_ != nullptr; }

private:
    int add(Node anchor, bool asChild, const char16_t *name, const char16_t *text, Node *out);

    std::unique_ptr<pugi::xml_document> doc_;
    Node root_;
    std::vector<SoftwareRecord> softwares_;
    char16_t serverUpdateVersion_[32] = {};
};

}  // namespace kesta::updater
