// The update files' XML layer: client.xml as xmllint reads it, server.xml
// files of every shape the answer may take, fields that do not fit.
#include "updater/xmlparse.h"

#include "updater_test.h"
#include "support/cpu_time.h"

#include <gtest/gtest.h>


using kesta::updater::SoftwareRecord;
using kesta::updater::XmlParse;

namespace {

// Built once on the first call and returned by every later one, so all tests in this file share
// one temporary folder, and a file name used by several cases, such as refused.xml or caps.xml, is
// written again for each case.
std::string folder()
{
    static std::string dir = kesta_test::temp_dir();
    return dir;
}

// Returns the full path so the caller can hand it straight to parseServerXml.
std::string write_server_xml(const std::string &name, const std::string &text)
{
    std::string path = folder() + "/" + name;
    kesta_test::write_file(path, text);
    return path;
}

// software("") gives an empty record, which still counts as a software element; server_xml("")
// gives none at all.
std::string software(const std::string &inner) { return "<software>" + inner + "</software>"; }

// For example, server_xml(software("<name>a</name>")) gives the declaration, then
// <updateinfo><updateversion>2.1</updateversion><softwares><software><name>a</name></software></softwares></updateinfo>.
// The second argument replaces the whole updateversion element, so a case can make it empty.
std::string server_xml(const std::string &softwares, const std::string &version = "<updateversion>2.1</updateversion>")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updateinfo>" + version + "<softwares>" + softwares +
           "</softwares></updateinfo>\n";
}

// Turns a record's char16_t field into a string, so EXPECT_EQ compares contents rather than
// pointers and prints both texts on failure.
std::u16string text(const char16_t *field) { return field; }

}  // namespace

TEST(XmlParse, BuiltRequestReadByXmllint)
{
    XmlParse xml;
    // The root must exist before anything is added; RefusedBuildingSteps shows addChild refused
    // without it.
    ASSERT_EQ(xml.generateRoot(), 0);
    XmlParse::Node node, softwares, software, field;
    ASSERT_EQ(xml.addChild(xml.root(), u"system", u"7", &node), 0);
    // The same node is both the anchor and the output, so each addBrother moves the chain one
    // sibling along. The text holds & and <, which must be escaped in the file for xpath to read
    // them back unchanged.
    ASSERT_EQ(xml.addBrother(node, u"updateversion", u"1.0 & <beta>", &node), 0);
    ASSERT_EQ(xml.addBrother(node, u"softwares", &softwares), 0);
    ASSERT_EQ(xml.addChild(softwares, u"software", &software), 0);
    ASSERT_EQ(xml.addChild(software, u"name", u"证书助手 \"A+B\"", &field), 0);
    ASSERT_EQ(xml.addBrother(field, u"uid", u"", &field), 0);        // empty text: no text node
    ASSERT_EQ(xml.addBrother(field, u"version", nullptr, &field), 0);  // missing text: no text node
    // A second software element, placed as a sibling of the first, with no children of its own.
    ASSERT_EQ(xml.addBrother(software, u"software", &software), 0);
    std::string path = folder() + "/client.xml";
    ASSERT_EQ(xml.saveXMLFile(path.c_str()), 0);
    // A successful save releases the document; a failed save keeps it, as RefusedBuildingSteps
    // checks.
    EXPECT_FALSE(xml.hasDocument());

    // xmllint with --noout prints nothing and exits 0 only when the file is well-formed.
    EXPECT_EQ(kesta_test::run({"xmllint", "--noout", path}), 0);
    EXPECT_EQ(updater_test::xpath(path, "string(/updateinfo/system)"), "7");
    EXPECT_EQ(updater_test::xpath(path, "string(/updateinfo/updateversion)"), "1.0 & <beta>");
    EXPECT_EQ(updater_test::xpath(path, "string(/updateinfo/softwares/software[1]/name)"), "证书助手 \"A+B\"");
    // Order of the root's children, and elements without text nodes.
    EXPECT_EQ(updater_test::xpath(path, "name(/updateinfo/*[3])"), "softwares");
    EXPECT_EQ(updater_test::xpath(path, "count(/updateinfo/softwares/software)"), "2");
    // name, uid and version are all written even though the last two have no text, and they keep
    // the order in which they were added.
    EXPECT_EQ(updater_test::xpath(path, "count(/updateinfo/softwares/software[1]/*)"), "3");
    EXPECT_EQ(updater_test::xpath(path, "count(/updateinfo/softwares/software[1]/uid/node())"), "0");
    EXPECT_EQ(updater_test::xpath(path, "count(/updateinfo/softwares/software[1]/version/node())"), "0");
    EXPECT_EQ(updater_test::xpath(path, "name(/updateinfo/softwares/software[1]/*[3])"), "version");
}

TEST(XmlParse, RefusedBuildingSteps)
{
    XmlParse xml;
    XmlParse::Node node;
    // Nothing to add to before a root exists, nothing to save.
    EXPECT_EQ(xml.addChild(xml.root(), u"system", u"1", &node), -1);
    EXPECT_EQ(xml.saveXMLFile((folder() + "/none.xml").c_str()), -1);
    ASSERT_EQ(xml.generateRoot(), 0);
    EXPECT_EQ(xml.addChild(xml.root(), nullptr, u"1", &node), -1);
    EXPECT_EQ(xml.addBrother(xml.root(), nullptr, &node), -1);
    // Matched as an exact substring of the log, so any change to the wording of this message in
    // addChild must be made here too.
    EXPECT_NE(updater_test::log_text().find("ERROR addChild fialed: name==0 (line "), std::string::npos);
    // The root has no sibling place.
    EXPECT_EQ(xml.addBrother(xml.root(), u"second", &node), -1);
    // A failed save keeps the document.
    EXPECT_EQ(xml.saveXMLFile((folder() + "/missing-dir/x.xml").c_str()), -1);
    EXPECT_TRUE(xml.hasDocument());
    EXPECT_NE(updater_test::log_text().find("ERROR kesta_xml_doc_save failed."), std::string::npos);
}

TEST(XmlParse, ServerXmlRecords)
{
    XmlParse xml;
    // The four records are a full one, one without hash that has an empty version, one with a
    // value outside hash, and a repeat of the first. The &amp; in the name reaches the record as a
    // plain &.
    std::string path = write_server_xml(
        "server.xml",
        server_xml(software("<name>Cert &amp; Sign</name><uid>kesta-sign</uid><version>3.2.1</version>"
                            "<url>https://updates.example.test/sign.exe</url>"
                            "<descript>https://updates.example.test/sign.html</descript>"
                            "<hash><algorithm>sha256</algorithm><value>00ff</value></hash>") +
                   software("<name>No hash</name><uid>nohash</uid><version></version>") +
                   software("<name>Loose value</name><value>abcd</value><hash><algorithm>sha256</algorithm></hash>") +
                   software("<name>Cert &amp; Sign</name><uid>kesta-sign</uid>")));
    ASSERT_EQ(xml.parseServerXml(path.c_str()), 0);
    // Parsing, like saving, does not leave a document held.
    EXPECT_FALSE(xml.hasDocument());
    EXPECT_EQ(text(xml.serverUpdateVersion()), u"2.1");
    const auto &r = xml.softwares();
    // One record per software element, in document order, with no merging of repeated uids.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(text(r[0].name), u"Cert & Sign");
    EXPECT_EQ(text(r[0].uid), u"kesta-sign");
    EXPECT_EQ(text(r[0].version), u"3.2.1");
    EXPECT_EQ(text(r[0].url), u"https://updates.example.test/sign.exe");
    EXPECT_EQ(text(r[0].descript), u"https://updates.example.test/sign.html");
    EXPECT_EQ(text(r[0].hashAlgorithm), u"sha256");
    EXPECT_EQ(text(r[0].hashValue), u"00ff");
    // Without hash; an empty version is an empty field.
    EXPECT_EQ(text(r[1].hashAlgorithm), u"");
    EXPECT_EQ(text(r[1].hashValue), u"");
    EXPECT_EQ(text(r[1].version), u"");
    EXPECT_EQ(text(r[1].url), u"");
    // A value outside hash is not the digest.
    EXPECT_EQ(text(r[2].hashAlgorithm), u"sha256");
    EXPECT_EQ(text(r[2].hashValue), u"");
    // A product listed twice gives two records.
    EXPECT_EQ(text(r[3].uid), u"kesta-sign");
}

TEST(XmlParse, EmptyElementLogsNothing)
{
    std::string before = updater_test::log_text();
    XmlParse xml;
    std::string path = write_server_xml("empty-version.xml", server_xml(software("<name>a</name><version/>")));
    ASSERT_EQ(xml.parseServerXml(path.c_str()), 0);
    // Comparing the whole log text before and after shows that an empty element such as <version/>
    // is read as an empty field and adds no line to the log.
    EXPECT_EQ(updater_test::log_text(), before);
}

TEST(XmlParse, FieldCapacities)
{
    // Each field holds its capacity less one; one more is refused, not cut.
    struct Case {
        const char *element;
        size_t capacity;
        std::u16string (*get)(const SoftwareRecord &);
    } cases[] = {
        {"name", 256, [](const SoftwareRecord &r) { return std::u16string(r.name); }},
        {"uid", 64, [](const SoftwareRecord &r) { return std::u16string(r.uid); }},
        {"version", 32, [](const SoftwareRecord &r) { return std::u16string(r.version); }},
        {"url", 1024, [](const SoftwareRecord &r) { return std::u16string(r.url); }},
        {"descript", 1024, [](const SoftwareRecord &r) { return std::u16string(r.descript); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        // A field keeps capacity less one units. For uid, with capacity 64, 63 x characters are
        // kept, while 64 y characters leave the field empty.
        std::string fits(c.capacity - 1, 'x');
        std::string longer(c.capacity, 'y');
        std::string e = c.element;
        XmlParse xml;
        // Both lengths are in one file, so refusing the second record's field leaves the first
        // record's field untouched.
        std::string path = write_server_xml("caps.xml", server_xml(software("<" + e + ">" + fits + "</" + e + ">") +
                                                                   software("<" + e + ">" + longer + "</" + e + ">")));
        ASSERT_EQ(xml.parseServerXml(path.c_str()), 0);
        ASSERT_EQ(xml.softwares().size(), 2u);
        EXPECT_EQ(c.get(xml.softwares()[0]), std::u16string(c.capacity - 1, u'x'));
        EXPECT_EQ(c.get(xml.softwares()[1]), u"");
    }
    // A 300-character name, here of Chinese characters, is refused as a whole.
    std::string chinese;
    // Each character is three bytes in UTF-8 but one UTF-16 unit. Either way, the name's 300 units
    // exceed the 256-unit capacity.
    for (int i = 0; i < 300; ++i) chinese += "证";
    XmlParse xml;
    std::string path = write_server_xml("long-name.xml", server_xml(software("<name>" + chinese + "</name><uid>u</uid>")));
    ASSERT_EQ(xml.parseServerXml(path.c_str()), 0);
    EXPECT_EQ(text(xml.softwares()[0].name), u"");
    // Only the field that is too long is emptied; the rest of the record is still read.
    EXPECT_EQ(text(xml.softwares()[0].uid), u"u");
    EXPECT_NE(updater_test::log_text().find("ERROR text of element name longer than its field"), std::string::npos);
}

TEST(XmlParse, RefusedServerXml)
{
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"no softwares", "<updateinfo><updateversion>1</updateversion></updateinfo>"},
        {"no software", server_xml("")},
        {"software outside softwares", "<updateinfo><updateversion>1</updateversion><softwares/>" + software("") +
                                           "</updateinfo>"},
        {"no updateversion", "<updateinfo><softwares>" + software("<name>a</name>") + "</softwares></updateinfo>"},
        {"empty updateversion", server_xml(software("<name>a</name>"), "<updateversion></updateversion>")},
        {"not well-formed", "<updateinfo><updateversion>1</updateversion><softwares><software>"},
        {"not XML", "HTTP/1.1 500 oops"},
        {"empty", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        XmlParse xml;
        std::string path = write_server_xml("refused.xml", c.text);
        EXPECT_EQ(xml.parseServerXml(path.c_str()), -1);
        // A refused file leaves no document behind, whatever the stage at which it failed.
        EXPECT_FALSE(xml.hasDocument());
    }
    XmlParse xml;
    EXPECT_EQ(xml.parseServerXml((folder() + "/does-not-exist.xml").c_str()), -1);
    // A null path is refused like a missing file, with -1 and no crash.
    EXPECT_EQ(xml.parseServerXml(nullptr), -1);
}

TEST(XmlParse, TextOnlyFromAFirstTextNode)
{
    XmlParse xml;
    std::string path = write_server_xml(
        "kinds.xml", server_xml(software("<name><b>bold</b>after</name><uid><![CDATA[cdata]]></uid><version>1<!-- c --></version>")));
    ASSERT_EQ(xml.parseServerXml(path.c_str()), 0);
    // name's first child is the element <b>, so name stays empty even though the text "after"
    // follows it. The CDATA section in uid is not taken as text either, while version takes the 1
    // that comes before the comment.
    EXPECT_EQ(text(xml.softwares()[0].name), u"");
    EXPECT_EQ(text(xml.softwares()[0].uid), u"");
    EXPECT_EQ(text(xml.softwares()[0].version), u"1");
}

// Records nested in records: each takes the first element of each name below
// it, the innermost ones included, and the whole is read in one pass (the
// time of each search below each record would grow with the square of the
// depth).
TEST(XmlParse, NestedRecordsInOnePass)
{
    constexpr int kDepth = 6000;
    std::string inner;
    // Each level opens a record and gives it its own uid before the next record begins, so the
    // first uid below record i is u<i>.
    for (int i = 0; i < kDepth; ++i) inner += "<software><uid>u" + std::to_string(i) + "</uid>";
    // name, hash and descript appear only in the innermost record, so every enclosing record has
    // to find them across its whole subtree. The inner hash's value comes before the outer hash's
    // own value in document order.
    inner += "<name>deep</name><hash><algorithm>sha256</algorithm><hash><value>inner</value></hash>"
             "<value>ab</value></hash><descript>d</descript>";
    for (int i = 0; i < kDepth; ++i) inner += "</software>";
    // A record after them looks only below itself.
    inner += software("<uid>last</uid>");
    std::string path = write_server_xml("nested.xml", server_xml(inner));
    XmlParse xml;
    int parsed = -1;
    // The parse is checked for CPU time under three seconds on this thread, so a search below each
    // record that repeats work on each level fails the test rather than just running slowly.
    EXPECT_LT(kesta_test::thread_cpu_seconds([&] { parsed = xml.parseServerXml(path.c_str()); }), 3.0);
    ASSERT_EQ(parsed, 0);
    // One record for each nested software element, outermost first, and one more for the record
    // after them.
    ASSERT_EQ(xml.softwares().size(), size_t(kDepth + 1));
    // A step of 997 samples i = 0, 997, …, 5982, which is seven records spread across the whole
    // depth.
    for (int i = 0; i < kDepth; i += 997) {
        const SoftwareRecord &r = xml.softwares()[size_t(i)];
        SCOPED_TRACE(i);
        std::string uid = "u" + std::to_string(i);
        EXPECT_EQ(text(r.uid), std::u16string(uid.begin(), uid.end()));
        EXPECT_EQ(text(r.name), u"deep");
        EXPECT_EQ(text(r.descript), u"d");
        EXPECT_EQ(text(r.hashAlgorithm), u"sha256");
        EXPECT_EQ(text(r.hashValue), u"inner");  // the first value below the first hash
        // No record holds a version, so the field stays empty at every depth.
        EXPECT_EQ(text(r.version), u"");
    }
    const SoftwareRecord &last = xml.softwares().back();
    EXPECT_EQ(text(last.uid), u"last");
    // The last record does not pick up the name or hash of the records before it.
    EXPECT_EQ(text(last.name), u"");
    EXPECT_EQ(text(last.hashValue), u"");
}
