/*
 * Lists the installed products that take part in updates from the registry and writes them, with
 * the updater's version and a system code, as client.xml. It then posts that file form-encoded to
 * the configured server and stores the reply as server.xml for the XML parser. runUpdateCheck sets
 * the order: paths, then getUpdateVersion and enumReg inside buildRequest, then PostRequest, then
 * parsing. The shared state is the paths, the installed list, the updater version and the XmlParse
 * object, which builds the request and later holds the offered products. answerVerified_ is
 * cleared at each start and set only after an https reply has been stored.
 */
#include "updater/update_check.h"

#include "updater/updater_log.h"

#include "kesta/platform.h"
#include "kesta/util.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>
#include <unistd.h>

namespace kesta::updater {
namespace {

const char kProductsKey[] = "Software\\KESTA";
const char kUpdaterKey[] = "Software\\KESTA\\updater";
// Byte room for each product value read in enumReg; the updater's own version is read with 256.
constexpr int32_t kValueRoom = 128;  // bytes read of a product's value

void log(int level, int line, const std::u16string &message)
{
    updater_log().writeLog(level, u"update_check.cpp", line, message.c_str());
}

void error(int line, const std::u16string &message) { log(kLogError, line, message); }

std::u16string with_hex(const char *text, unsigned value)
{
    char buffer[128];
    // Uppercase hex after a literal 0X: with_hex("code = ", 404) gives "code = 0X194"; snprintf
    // cuts any text longer than the buffer.
    std::snprintf(buffer, sizeof buffer, "%s0X%X", text, value);
    return WideFromUtf8(buffer);
}

struct KeyCloser {
    void operator()(kesta_regkey *key) const { kesta_reg_closekey(key); }
};
using Key = std::unique_ptr<kesta_regkey, KeyCloser>;

Key open_key(const std::string &path)
{
    kesta_regkey *key = nullptr;
    // A failure gives an empty Key, which callers test like a pointer; an opened key is closed
    // when its Key goes out of scope.
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 0, &key) != KESTA_REG_OK) return Key();
    return Key(key);
}

// A REG_SZ value that fits in room bytes, as UTF-16; nullopt otherwise.
std::optional<std::u16string> read_text(const kesta_regkey *key, const char *name, int32_t room)
{
    std::vector<unsigned char> data(static_cast<size_t>(room));
    int type = 0;
    int32_t length = 0;
    if (kesta_reg_queryvalue(key, name, &type, data.data(), room, &length) != KESTA_REG_OK ||
        type != KESTA_REG_SZ)
        return std::nullopt;
    std::string_view text(reinterpret_cast<const char *>(data.data()), static_cast<size_t>(length));
    // The value is cut at its first NUL, so a stored terminator and anything after it are dropped.
    text = text.substr(0, text.find('\0'));
    std::u16string wide = WideFromUtf8(std::string(text));
    // A non-empty value that converts to nothing is refused, not passed on as an empty text.
    if (wide.empty() && !text.empty()) return std::nullopt;
    return wide;
}

// The user's data folder, made when missing; empty when it cannot be had.
std::string data_folder()
{
    std::unique_ptr<char, void (*)(void *)> folder(kesta_folder_get(KESTA_FOLDER_USER_DATA), kesta_free);
    if (!folder || !kesta_folder_make(folder.get())) return {};
    return folder.get();
}

}  // namespace

int SystemCode(int platformId, int major, int minor, int build)
{
    // Only the low 16 bits of the build count: 65536 + 2222 still matches 2222.
    build &= 0xFFFF;
    // Platform 1 matches only three exact minor and build pairs; any other pair gives 0.
    if (platformId == 1) {
        if (minor == 10 && build == 1998) return 1;
        if (minor == 10 && build == 2222) return 2;
        if (minor == 90 && build == 3000) return 3;
        return 0;
    }
    if (platformId != 2) return 0;
    // For platform 2 the major decides first: 4 or lower gives 4; 6 picks by minor (0 gives 8, 1
    // gives 7, else 0); any other major gives 5 for minor 0, else 6. For example, (2, 5, 1, 2600)
    // gives 6.
    if (major <= 4) return 4;
    if (major == 6) return minor == 0 ? 8 : minor == 1 ? 7 : 0;
    return minor == 0 ? 5 : 6;
}

std::string FormEncode(std::string_view bytes)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        // Only unreserved characters pass unchanged. Each other byte becomes % and two uppercase
        // hex digits, so "a b/" becomes "a%20b%2F" and byte 0xE4 becomes "%E4".
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

GetUpdateInfo::GetUpdateInfo(UpdaterSettings settings) : settings_(std::move(settings))
{
    updater_log().initLogPath();
}

int GetUpdateInfo::getUpdateVersion()
{
    Key key = open_key(kUpdaterKey);
    if (!key) {
        error(__LINE__, u"RegOpenKeyEx failed");
        error(__LINE__, u"getUpdateVersion failed");
        return -1;
    }
    // A missing key and a non-text value both end in -1, logged first as the step that failed and
    // then as getUpdateVersion failing.
    std::optional<std::u16string> version = read_text(key.get(), "updateversion", 256);
    if (!version) {
        error(__LINE__, u"RegQueryValueExw failed");
        error(__LINE__, u"getUpdateVersion failed");
        return -1;
    }
    // updateVersion_ holds 31 units and a terminator; a longer value fails the whole step rather
    // than being cut.
    if (!StoreField(updateVersion_, *version)) {
        error(__LINE__, u"updateversion longer than 31 characters");
        error(__LINE__, u"getUpdateVersion failed");
        return -1;
    }
    return 0;
}

int GetUpdateInfo::enumReg()
{
    // Cleared first, so a repeated check lists each product once.
    installed_.clear();
    Key products = open_key(kProductsKey);
    if (!products) {
        error(__LINE__, u"RegOpenKeyEx failed");
        error(__LINE__, u"enumReg failed");
        return -1;
    }
    for (int32_t index = 0;; ++index) {
        char *name = nullptr;
        int rc = kesta_reg_enumkey(products.get(), index, &name);
        // This is the normal end of the enumeration; any other failure gives -1 and keeps the
        // products listed so far.
        if (rc == KESTA_REG_E_NO_MORE) return 0;
        if (rc != KESTA_REG_OK) {
            error(__LINE__, u"enumReg failed");
            return -1;
        }
        Key product = open_key(std::string(kProductsKey) + "\\" + name);
        kesta_free(name);
        // A product key that cannot be opened is skipped, not treated as an error.
        if (!product) continue;
        std::optional<std::u16string> support = read_text(product.get(), "supportupdate", kValueRoom);
        // Only products whose supportupdate text starts with '0' are listed; a missing or empty
        // value leaves the product out.
        if (!support || support->empty() || (*support)[0] != u'0') continue;
        SoftwareRecord record;
        // A value that is missing, not a text or too long for its field stays empty.
        const struct {
            const char *name;
            std::span<char16_t> field;
        } fields[] = {{"version", record.version}, {"name", record.name}, {"uid", record.uid}};
        for (const auto &f : fields)
            if (auto text = read_text(product.get(), f.name, kValueRoom)) StoreField(f.field, *text);
        installed_.push_back(record);
    }
}

int GetUpdateInfo::buildRequest()
{
    if (getUpdateVersion() != 0) return -1;
    // SystemCode(0, 0, 0, 0) names no known platform, so "system" is always "0".
    std::u16string system = WideFromUtf8(std::to_string(SystemCode(0, 0, 0, 0)));
    if (enumReg() != 0) return -1;
    if (xml_.generateRoot() != 0) {
        error(__LINE__, u"generateRoot failed");
        return -1;
    }
    XmlParse::Node node, softwares;
    // Under the root, in order: system, updateversion and a softwares element that takes the
    // records.
    if (xml_.addChild(xml_.root(), u"system", system.c_str(), &node) != 0 ||
        xml_.addBrother(node, u"updateversion", updateVersion_, &node) != 0 ||
        xml_.addBrother(node, u"softwares", &softwares) != 0) {
        error(__LINE__, u"addBrother failed");
        return -1;
    }
    XmlParse::Node software;
    for (const SoftwareRecord &record : installed_) {
        // software stays empty until the first record, so the first one becomes a child of
        // softwares and each later one a sibling of the one before; with no records, softwares
        // stays empty.
        bool first = !software;
        if (first ? xml_.addChild(softwares, u"software", &software) != 0
                  : xml_.addBrother(software, u"software", &software) != 0) {
            error(__LINE__, first ? u"addChild failed" : u"addBrother failed");
            return -1;
        }
        XmlParse::Node field;
        // Each record gives name, uid and version in that order, with empty fields included.
        if (xml_.addChild(software, u"name", record.name, &field) != 0) {
            error(__LINE__, u"addChild failed");
            return -1;
        }
        if (xml_.addBrother(field, u"uid", record.uid, &field) != 0 ||
            xml_.addBrother(field, u"version", record.version, &field) != 0) {
            error(__LINE__, u"addBrother failed");
            return -1;
        }
    }
    // Any old client.xml is removed first. A missing file is no error; any other failure is only
    // logged, and the save is still tried.
    if (::unlink(requestPath_.c_str()) != 0 && errno != ENOENT)
        error(__LINE__, u"Failed to delete, err code = " + WideFromUtf8(std::to_string(errno)));
    if (xml_.saveXMLFile(requestPath_.c_str()) != 0) {
        error(__LINE__, u"saveXMLFile failed");
        return -1;
    }
    return 0;
}

bool GetUpdateInfo::makePaths()
{
    std::string folder = data_folder();
    if (folder.empty()) {
        error(__LINE__, u"the user's data folder cannot be made");
        return false;
    }
    // Both names are fixed, so each check overwrites the files of the one before.
    requestPath_ = folder + "/client.xml";
    answerPath_ = folder + "/server.xml";
    return true;
}

int GetUpdateInfo::runUpdateCheck()
{
    // Cleared before anything can fail, so a failed check never keeps the flag of an earlier
    // success.
    answerVerified_ = false;
    std::u16string server = settings_.ServerUrl();
    // The paths come first because buildRequest saves to requestPath_.
    if (!makePaths() || buildRequest() != 0) return -1;
    if (PostRequest(requestPath_, server) != 0) return -1;
    // The parser's result becomes the result of the whole check.
    return xml_.parseServerXml(answerPath_.c_str());
}

int GetUpdateInfo::PostRequest(const std::string &requestPath, const std::u16string &serverUrl)
{
    // Cleared here as well, since PostRequest can also be called on its own.
    answerVerified_ = false;
    // Only http and https: the URL parser also knows ldap, which is no update server.
    kesta_uri *uri = kesta_uri_new(Utf8(serverUrl).c_str());
    // An address the parser rejects gives an empty scheme and is refused like any scheme other
    // than http or https.
    std::string scheme = uri ? kesta_uri_getscheme(uri) : "";
    if (scheme != "http" && scheme != "https") {
        kesta_uri_free(uri);
        error(__LINE__, u"AfxParseURL error");
        return -1;
    }
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (kesta_file_read(requestPath.c_str(), &bytes, &length) != 1) {
        kesta_uri_free(uri);
        error(__LINE__, with_hex("file.Open failed, error code = ", static_cast<unsigned>(errno)));
        return -1;
    }
    // The file's raw bytes are percent-encoded whole as the single form field "xml".
    std::string body = "xml=" + FormEncode(std::string_view(reinterpret_cast<const char *>(bytes), length));
    kesta_free(bytes);
    // An empty request file is refused, and its buffer is already freed at this point.
    if (length == 0) {
        kesta_uri_free(uri);
        error(__LINE__, u"xml file error");
        return -1;
    }

    kesta_http *http = kesta_http_newfromurl(uri);
    kesta_uri_free(uri);
    int32_t status = 0;
    // Each step runs only when every step before it succeeded; a null handle, a failed step or a
    // missing status leaves sent false. The declared length is the size of the encoded body, not
    // of the file.
    bool sent = http && kesta_http_setmethod(http, KESTA_HTTP_POST) == 1 &&
                kesta_http_setrequestheader(http, "Accept", "text*/*") == 1 &&
                kesta_http_setrequestheader(http, "Content-Type", "application/x-www-form-urlencoded") == 1 &&
                kesta_http_setrequestlength(http, static_cast<int32_t>(body.size())) == 1 &&
                kesta_http_setmaxresponselength(http, kMaxAnswerBytes) == 1 && kesta_http_connect(http, 0) == 1 &&
                kesta_http_requestdata_init(http) == 1 &&
                kesta_http_requestdata_update(http, reinterpret_cast<const unsigned char *>(body.data()),
                                              static_cast<int32_t>(body.size())) == 1 &&
                kesta_http_requestdata_finish(http) == 1 && kesta_http_getresponsestatus(http, &status) == 1;
    if (!sent) {
        kesta_http_free(http);
        error(__LINE__, with_hex("OpenRequest or SendRequest failed, error code = ", 0));
        return -1;
    }
    // Any status but 200 fails the check and leaves server.xml untouched.
    if (status != 200) {
        kesta_http_free(http);
        error(__LINE__, with_hex("response code error, code = ", static_cast<unsigned>(status)));
        return -1;
    }
    std::string answer;
    unsigned char buffer[8192];
    int32_t received = 0;
    // Chunks are appended until a read fails or gives no bytes; both end the loop the same way.
    while (kesta_http_getresponse(http, buffer, sizeof buffer, &received) == 1 && received > 0)
        answer.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(received));
    kesta_http_disconnect(http);
    kesta_http_free(http);
    // An answer over kMaxAnswerBytes fails the check and is not written.
    if (answer.size() > static_cast<size_t>(kMaxAnswerBytes)) {
        error(__LINE__, u"answer larger than 81920 bytes");
        return -1;
    }
    // A stale server.xml must never be read as this answer: a failed write fails the check.
    if (!makePaths() || kesta_file_replace(answerPath_.c_str(),
                           reinterpret_cast<const unsigned char *>(answer.data()),
                           static_cast<int32_t>(answer.size()), 0600) != 1) {
        // makePaths runs again because PostRequest can be called without runUpdateCheck. The
        // answer replaces the file with mode 0600, and a failure here is logged at info level but
        // still gives -1.
        log(kLogInfo, __LINE__, u"_wfopen failed");
        return -1;
    }
    // Set last, after the answer is stored, and taken only from the scheme: an http answer always
    // leaves it false.
    answerVerified_ = scheme == "https";
    log(kLogInfo, __LINE__, u"PostRequest finished");
    return 0;
}

}  // namespace kesta::updater
