// The .lng grammar: shared by the language handles and by every settings file
// written in the same form (the token watcher's USBKey.ini).
#include <kesta/language.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta::lng {
namespace {

// Longest piece of a line handled at once; the rest of a longer line is
// handled as a line of its own, so files stay readable with a fixed buffer.
constexpr size_t kPieceBytes = 8190;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool Utf8ToWide(const char *bytes, size_t length, std::u16string &out)
{
    kesta_ustring *s = kesta_ustring_newutf8(bytes, static_cast<int32_t>(length));
    if (!s) return false;
    char16_t *wide = nullptr;
    int32_t units = 0;
    bool ok = kesta_ustring_toutf16(s, &wide, &units) == 1 && units > 0;
    if (ok) out.assign(wide, static_cast<size_t>(units));
    kesta_free(wide);
    kesta_ustring_free(s);
    return ok;
}

// One piece of a line as a text-mode reader gives it: CR LF reads as LF; at
// most kPieceBytes bytes, ending after the first LF. The buffer is zeroed
// first, so the piece ends at its first NUL as a C string. False at the end.
bool ReadPiece(FILE *f, char (&buffer)[kPieceBytes + 2])
{
    std::memset(buffer, 0, sizeof buffer);
    size_t n = 0;
    while (n < kPieceBytes) {
        int c = std::getc(f);
        if (c == EOF) break;
        if (c == '\r') {
            int next = std::getc(f);
            if (next == '\n') c = '\n';
            else if (next != EOF) std::ungetc(next, f);
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n > 0;
}

bool IsSkipped(const char *line)
{
    return line[0] == '\0' || line[0] == '\n' || line[0] == '\r' || line[0] == '#';
}

} // namespace

bool ParseLine(const char *line, std::string &key, std::u16string &text)
{
    if (!line) return false;
    const char *p = line;
    while (IsBlank(*p)) ++p;
    const char *eq = std::strchr(p, '=');
    if (!eq) return false;
    const char *key_end = eq;
    while (key_end > p && IsBlank(key_end[-1])) --key_end;
    if (key_end == p) return false;

    const char *v = eq + 1;
    while (IsBlank(*v)) ++v;
    const char *v_end = v + std::strlen(v);
    while (v_end > v && (IsBlank(v_end[-1]) || v_end[-1] == '\r' || v_end[-1] == '\n')) --v_end;
    if (v_end == v) return false;

    std::u16string wide;
    if (!Utf8ToWide(v, static_cast<size_t>(v_end - v), wide)) return false;

    std::u16string value;
    if (wide[0] != u'"') {
        value = std::move(wide);
    } else if (wide.size() > 1) {
        if (wide.back() != u'"') return false;
        const size_t end = wide.size() - 1;
        for (size_t i = 1; i < end; ++i) {
            char16_t c = wide[i];
            if (c == u'"') return false;
            if (c != u'\\') {
                value.push_back(c);
                continue;
            }
            if (++i == end) return false;
            switch (wide[i]) {
            case u'"': value.push_back(u'"'); break;
            case u'\\': value.push_back(u'\\'); break;
            case u'n': value.push_back(u'\n'); break;
            case u'r': value.push_back(u'\r'); break;
            case u't': value.push_back(u'\t'); break;
            default: return false;
            }
        }
    }
    key.assign(p, key_end);
    text = std::move(value);
    return true;
}

int32_t ReadFile(const char *path, EntrySink sink, void *arg)
{
    if (!path || !*path) return KESTA_LANGUAGE_EMPTY_PATH;
    // O_NONBLOCK: a FIFO in the file's place is refused, not waited on.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return KESTA_LANGUAGE_OPEN_FAILED;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > KESTA_LANGUAGE_MAX_FILE_BYTES) {
        ::close(fd);
        return KESTA_LANGUAGE_OPEN_FAILED;
    }
    FILE *f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return KESTA_LANGUAGE_OPEN_FAILED;
    }

    char buffer[kPieceBytes + 2];
    ReadPiece(f, buffer);
    if (std::memcmp(buffer, "\xEF\xBB\xBF", 3) != 0) {
        std::fclose(f);
        return KESTA_LANGUAGE_NO_BOM;
    }
    const char *line = buffer + 3;
    int32_t rc = KESTA_LANGUAGE_OK;
    for (;;) {
        if (!IsSkipped(line)) {
            std::string key;
            std::u16string text;
            if (!ParseLine(line, key, text)) {
                rc = KESTA_LANGUAGE_BAD_LINE;
                break;
            }
            if (sink) sink(arg, std::move(key), std::move(text));
        }
        if (!ReadPiece(f, buffer)) break;
        if (std::ftell(f) > KESTA_LANGUAGE_MAX_FILE_BYTES) {  // grew while read
            rc = KESTA_LANGUAGE_OPEN_FAILED;
            break;
        }
        line = buffer;
    }
    std::fclose(f);
    return rc;
}

} // namespace kesta::lng
