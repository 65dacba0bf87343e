/*
 * Builds the updater's own XML and reads the server's, both with pugixml. For writing,
 * generateRoot must come first: it makes a fresh document with an "updateinfo" root. addChild and
 * addBrother then attach named elements with optional text, and saveXMLFile writes the document
 * with tab indentation as a 0600 file and drops it. For reading, parseServerXml loads a file,
 * takes the first updateversion and softwares below its root and stores the version text. It then
 * lets parseSoftwares append one SoftwareRecord per software element, and the document is dropped
 * afterwards whatever the outcome. Text crosses between UTF-16 fields and UTF-8 XML through Utf8,
 * WideFromUtf8 and StoreField.
 */
#include "updater/xmlparse.h"

#include "updater/updater_log.h"

#include "kesta/platform.h"
#include "kesta/util.h"

#include <cstdint>
#include <span>
#include <sstream>

namespace kesta::updater {
namespace {

void error(int line, const char16_t *message)
{
    updater_log().writeLog(kLogError, u"xmlparse.cpp", line, message);
}

// The first element of that name below node, depth first in document order.
pugi::xml_node find_below(pugi::xml_node node, const char *name)
{
    // find_node looks only at descendants and not at node itself, so the search starts below it.
    return node.find_node([name](pugi::xml_node n) {
        return n.type() == pugi::node_element && std::string_view(n.name()) == name;
    });
}

}  // namespace

bool StoreField(std::span<char16_t> field, std::u16string_view text)
{
    // The field is zeroed first, so a rejected text leaves it empty. The text must be shorter than
    // the field to keep a terminator. Example: an 8-unit field takes at most 7 units, and an
    // 8-unit text is refused.
    std::fill(field.begin(), field.end(), u'\0');
    if (field.empty() || text.size() >= field.size()) return false;
    std::copy(text.begin(), text.end(), field.begin());
    return true;
}

std::string Utf8(std::u16string_view utf16)
{
    std::string out;
    // Empty input gives empty output without a conversion, so callers treat empty output from
    // non-empty input as a failure.
    if (utf16.empty()) return out;
    kesta_ustring *s = kesta_ustring_newwcs(utf16.data(), static_cast<int32_t>(utf16.size()));
    char *bytes = nullptr;
    int32_t length = 0;
    if (s && kesta_ustring_toutf8(s, &bytes, &length) == 1) out.assign(bytes, static_cast<size_t>(length));
    kesta_free(bytes);
    kesta_ustring_free(s);
    return out;
}

XmlParse::XmlParse() { updater_log().initLogPath(); }

XmlParse::~XmlParse() = default;

int XmlParse::generateRoot()
{
    doc_ = std::make_unique<pugi::xml_document>();
    root_ = Node();
    Node root = doc_->append_child(pugi::node_element);
    if (!root || !root.set_name("updateinfo")) {
        error(__LINE__, u"kesta_xml_node_newelem failed.");
        return -1;
    }
    root_ = root;
    return 0;
}

int XmlParse::add(Node anchor, bool asChild, const char16_t *name, const char16_t *text, Node *out)
{
    if (!name) {
        error(__LINE__, u"addChild fialed: name==0");
        return -1;
    }
    std::string utf8Name = Utf8(name);
    std::string utf8Text = text ? Utf8(text) : std::string();
    // A name must convert to something. A null or empty text is allowed, but non-empty text that
    // converts to nothing is a failure.
    if (utf8Name.empty() || (text && *text && utf8Text.empty())) {
        error(__LINE__, u"kesta_ustring_newwcs failed.");
        return -1;
    }
    // The root has no sibling place: a document has one root element.
    if (!doc_ || !anchor || (!asChild && anchor.parent().type() != pugi::node_element)) {
        error(__LINE__, u"kesta_xml_node_addchild failed.");
        return -1;
    }
    // A child goes last under anchor; a brother goes right after anchor under the same parent.
    Node element = asChild ? anchor.append_child(pugi::node_element) : anchor.parent().insert_child_after(pugi::node_element, anchor);
    if (!element) {
        error(__LINE__, u"kesta_xml_node_addchild failed.");
        return -1;
    }
    if (!element.set_name(utf8Name.c_str())) {
        error(__LINE__, u"kesta_xml_node_newelem failed.");
        return -1;
    }
    // out is filled once the element is named. If adding its text fails below, -1 is returned
    // while the element stays in the document and in out.
    if (out) *out = element;
    if (utf8Text.empty()) return 0;
    Node textNode = element.append_child(pugi::node_pcdata);
    if (!textNode || !textNode.set_value(utf8Text.c_str())) {
        error(__LINE__, u"kesta_xml_node_addchild failed.");
        return -1;
    }
    return 0;
}

int XmlParse::addChild(Node parent, const char16_t *name, Node *out) { return add(parent, true, name, nullptr, out); }

int XmlParse::addChild(Node parent, const char16_t *name, const char16_t *text, Node *out)
{
    return add(parent, true, name, text, out);
}

int XmlParse::addBrother(Node node, const char16_t *name, Node *out) { return add(node, false, name, nullptr, out); }

int XmlParse::addBrother(Node node, const char16_t *name, const char16_t *text, Node *out)
{
    return add(node, false, name, text, out);
}

int XmlParse::saveXMLFile(const char *path)
{
    if (!path || !*path || !doc_) {
        error(__LINE__, u"saveXMLFile failed.");
        return -1;
    }
    std::ostringstream stream;
    doc_->save(stream, "\t", pugi::format_default, pugi::encoding_utf8);
    std::string bytes = stream.str();
    // The document is dropped only after a successful replace, so a failed save can be tried again
    // with the same content.
    if (kesta_file_replace(path, reinterpret_cast<const unsigned char *>(bytes.data()),
                           static_cast<int32_t>(bytes.size()), 0600) != 1) {
        error(__LINE__, u"kesta_xml_doc_save failed.");
        return -1;
    }
    doc_.reset();
    root_ = Node();
    return 0;
}

int XmlParse::parseServerXml(const char *path)
{
    if (!path || !*path) {
        error(__LINE__, u"parseServerXml failed: no path");
        return -1;
    }
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (kesta_file_read(path, &bytes, &length) != 1) {
        error(__LINE__, u"parseServerXml failed: the file cannot be read");
        return -1;
    }
    doc_ = std::make_unique<pugi::xml_document>();
    // load_buffer parses its own copy, so the bytes read can be freed right after.
    pugi::xml_parse_result parsed = doc_->load_buffer(bytes, static_cast<size_t>(length));
    kesta_free(bytes);
    int rc = -1;
    if (!parsed) {
        error(__LINE__, u"parseServerXml failed: the file is not well-formed XML");
    } else if (!(root_ = doc_->document_element())) {
        error(__LINE__, u"parseServerXml failed: no root element");
    } else {
        // Each is the first element of its name anywhere below the root, not only among the root's
        // children.
        Node version = find_below(root_, "updateversion");
        Node softwares = find_below(root_, "softwares");
        if (!version || !softwares) {
            error(__LINE__, u"parseServerXml failed: updateversion or softwares missing");
        } else {
            // Cleared here because getNodeText returns early, without touching the field, when the
            // element has no text child.
            std::fill(std::begin(serverUpdateVersion_), std::end(serverUpdateVersion_), u'\0');
            if (getNodeText(version, serverUpdateVersion_) != 0)
                error(__LINE__, u"parseServerXml failed: updateversion has no text");
            else
                rc = parseSoftwares(softwares);
        }
    }
    // The document goes on every path; what was read lives on in serverUpdateVersion_ and
    // softwares_.
    doc_.reset();
    root_ = Node();
    return rc;
}

int XmlParse::parseSoftwares(Node softwares)
{
    // One walk over the elements below softwares, depth first in document
    // order. Every "software" is a record whose fields are the first element
    // of each name below it, and every "hash" a holder of the first
    // "algorithm" and "value" below it. An element that opens is pending for
    // the names it still lacks; an element of such a name is the answer of
    // every holder pending for it (all of them enclose it) and ends their
    // wait. So every element is visited once and every answer given once,
    // however deep the records nest.
    static constexpr const char *kFields[] = {"name", "uid", "version", "url", "descript", "hash"};
    static constexpr const char *kHashFields[] = {"algorithm", "value"};
    // The index of "hash" in kFields, the one field that is itself a holder.
    constexpr size_t kHash = 5;
    struct Software {
        Node field[std::size(kFields)];
        size_t hash = SIZE_MAX;  // the index of its hash element
    };
    struct Hash {
        Node field[std::size(kHashFields)];
    };
    std::vector<Software> found;
    std::vector<Hash> hashes;
    // pending[f] lists the software records still waiting for field f, and pendingHash[f] lists
    // the hash holders waiting for algorithm or value. The innermost holder sits at the back of
    // each list.
    std::vector<size_t> pending[std::size(kFields)], pendingHash[std::size(kHashFields)];
    struct Open {
        pugi::xml_node_struct *node;
        bool software;
        size_t index;
    };
    std::vector<Open> open;

    auto enter = [&](Node n) {
        if (n.type() != pugi::node_element) return;
        std::string_view name = n.name();
        for (size_t f = 0; f < std::size(kFields); ++f) {
            if (name != kFields[f]) continue;
            if (f == kHash) {
                // Example: in <software><name/><hash><algorithm/><value/></hash></software>,
                // software 0 waits for all six names. name answers pending[0], and hash sets
                // found[0].hash to 0 and opens hash 0. The algorithm and value elements then fill
                // hashes[0].field[0] and field[1].
                for (size_t s : pending[f]) found[s].hash = hashes.size();
                pending[f].clear();
                open.push_back({n.internal_object(), false, hashes.size()});
                hashes.emplace_back();
                for (auto &p : pendingHash) p.push_back(open.back().index);
            } else {
                for (size_t s : pending[f]) found[s].field[f] = n;
                pending[f].clear();
            }
        }
        for (size_t f = 0; f < std::size(kHashFields); ++f) {
            if (name != kHashFields[f]) continue;
            for (size_t h : pendingHash[f]) hashes[h].field[f] = n;
            pendingHash[f].clear();
        }
        // A software inside another opens its own wait. The outer record still takes any names
        // below it that it lacks, since they are inside it too.
        if (name == "software") {
            open.push_back({n.internal_object(), true, found.size()});
            found.emplace_back();
            for (auto &p : pending) p.push_back(open.back().index);
        }
    };
    // A holder that ends still pending for a name waits no more: what
    // follows it is not below it. The holders still pending are the
    // innermost ones, so it is the last entry wherever it is one.
    auto leave = [&](Node n) {
        while (!open.empty() && open.back().node == n.internal_object()) {
            Open o = open.back();
            open.pop_back();
            std::span<std::vector<size_t>> lists = o.software ? std::span<std::vector<size_t>>(pending)
                                                              : std::span<std::vector<size_t>>(pendingHash);
            for (auto &p : lists)
                if (!p.empty() && p.back() == o.index) p.pop_back();
        }
    };
    // A loop instead of recursion, so nesting depth uses no call stack. enter comes on the way
    // down, and leave comes for each element whose subtree is finished.
    for (Node n = softwares.first_child(); n;) {
        enter(n);
        if (Node child = n.first_child()) {
            n = child;
            continue;
        }
        for (;;) {
            leave(n);
            if (Node next = n.next_sibling()) {
                n = next;
                break;
            }
            n = n.parent();
            // The walk ends on climbing back to softwares, which itself is never entered or left.
            if (n == softwares) {
                n = Node();
                break;
            }
        }
    }
    // Without a software element, softwares_ is left as it was.
    if (found.empty()) {
        error(__LINE__, u"parseSoftwares failed: no software element");
        return -1;
    }
    // Records are appended, so records from an earlier parse stay in front.
    softwares_.reserve(softwares_.size() + found.size());
    for (const Software &software : found) {
        SoftwareRecord &record = softwares_.emplace_back();
        const std::span<char16_t> fields[] = {record.name, record.uid, record.version, record.url, record.descript};
        for (size_t f = 0; f < std::size(fields); ++f)
            if (software.field[f]) getNodeText(software.field[f], fields[f]);
        if (software.hash != SIZE_MAX) {
            const Hash &hash = hashes[software.hash];
            if (hash.field[0]) getNodeText(hash.field[0], record.hashAlgorithm);
            if (hash.field[1]) getNodeText(hash.field[1], record.hashValue);
        }
    }
    return 0;
}

int XmlParse::getNodeText(Node node, std::span<char16_t> field)
{
    Node child = node.first_child();
    // Only a first child of plain character data counts. CDATA, a comment or an element there
    // gives -1 without an error line.
    if (!child || child.type() != pugi::node_pcdata) return -1;
    const char *value = child.value();
    if (!value) {
        error(__LINE__, u"kesta_xml_node_getvalue failed.");
        return -1;
    }
    std::u16string text = WideFromUtf8(value);
    if (text.empty() && *value) {
        error(__LINE__, u"kesta_ustring_towcs failed.");
        return -1;
    }
    if (!StoreField(field, text)) {
        error(__LINE__, (u"text of element " + WideFromUtf8(node.name()) + u" longer than its field").c_str());
        return -1;
    }
    return 0;
}

}  // namespace kesta::updater
