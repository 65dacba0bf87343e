// The updater's reading of the answer "server.xml" on hostile files. The
// input is the file. Every field read ends with its zero within its
// capacity; an answer that reads is written again as a document of the same
// records (the request writer's calls), and that document reads back to the
// same update version and records.
#include "updater/xmlparse.h"

#include "fuzz.h"

#include <cstdlib>
#include <fstream>
#include <span>

FUZZ_IN_PRIVATE_ROOT

using kesta::updater::SoftwareRecord;
using kesta::updater::XmlParse;

namespace {

size_t terminated(std::span<const char16_t> field)
{
    for (size_t i = 0; i < field.size(); ++i)
        if (!field[i]) return i;
    std::abort();  // no terminator within the field
}

void check_fields(const SoftwareRecord &r)
{
    terminated(r.name), terminated(r.uid), terminated(r.version), terminated(r.url);
    terminated(r.hashAlgorithm), terminated(r.hashValue), terminated(r.descript);
}

bool same(std::span<const char16_t> a, std::span<const char16_t> b)
{
    return std::u16string_view(a.data(), terminated(a)) == std::u16string_view(b.data(), terminated(b));
}

bool has_cr(std::span<const char16_t> field)
{
    return std::u16string_view(field.data(), terminated(field)).find(u'\r') != std::u16string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    const std::string path = fuzz::in_root("server.xml"), again = fuzz::in_root("again.xml");
    fuzz::write_file(path, data, size);
    XmlParse first;
    const int rc = first.parseServerXml(path.c_str());
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(!first.hasDocument());
    if (rc != 0) return 0;
    FUZZ_CHECK(!first.softwares().empty());
    terminated(std::span<const char16_t>(first.serverUpdateVersion(), 32));
    for (const SoftwareRecord &r : first.softwares()) check_fields(r);

    // Written again through the writer's calls. A carriage return does not
    // survive XML's line-end rule, so such texts are not compared.
    XmlParse writer;
    FUZZ_CHECK(writer.generateRoot() == 0);
    XmlParse::Node softwares;
    FUZZ_CHECK(writer.addChild(writer.root(), u"updateversion", first.serverUpdateVersion(), nullptr) == 0);
    FUZZ_CHECK(writer.addChild(writer.root(), u"softwares", &softwares) == 0);
    for (const SoftwareRecord &r : first.softwares()) {
        XmlParse::Node software, hash;
        FUZZ_CHECK(writer.addChild(softwares, u"software", &software) == 0);
        FUZZ_CHECK(writer.addChild(software, u"name", r.name, nullptr) == 0);
        FUZZ_CHECK(writer.addChild(software, u"uid", r.uid, nullptr) == 0);
        FUZZ_CHECK(writer.addChild(software, u"version", r.version, nullptr) == 0);
        FUZZ_CHECK(writer.addChild(software, u"url", r.url, nullptr) == 0);
        FUZZ_CHECK(writer.addChild(software, u"descript", r.descript, nullptr) == 0);
        FUZZ_CHECK(writer.addChild(software, u"hash", &hash) == 0);
        FUZZ_CHECK(writer.addChild(hash, u"algorithm", r.hashAlgorithm, nullptr) == 0);
        FUZZ_CHECK(writer.addChild(hash, u"value", r.hashValue, nullptr) == 0);
    }
    FUZZ_CHECK(writer.saveXMLFile(again.c_str()) == 0);
    XmlParse second;
    FUZZ_CHECK(second.parseServerXml(again.c_str()) == 0);
    const std::span<const char16_t> v1(first.serverUpdateVersion(), 32), v2(second.serverUpdateVersion(), 32);
    if (!has_cr(v1)) FUZZ_CHECK(same(v1, v2));
    FUZZ_CHECK(second.softwares().size() == first.softwares().size());
    for (size_t i = 0; i < first.softwares().size(); ++i) {
        const SoftwareRecord &a = first.softwares()[i], &b = second.softwares()[i];
        const std::span<const char16_t> fa[] = {a.name, a.uid, a.version, a.url, a.hashAlgorithm, a.hashValue, a.descript};
        const std::span<const char16_t> fb[] = {b.name, b.uid, b.version, b.url, b.hashAlgorithm, b.hashValue, b.descript};
        for (size_t f = 0; f < std::size(fa); ++f)
            if (!has_cr(fa[f])) FUZZ_CHECK(same(fa[f], fb[f]));
    }
    return 0;
}
