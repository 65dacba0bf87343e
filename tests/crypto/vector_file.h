// Reader for the "NAME = value" vector files of NIST CAVP and of the
// python3-cryptography-vectors package (hash, HMAC, KDF, cipher vectors).
// A record is a run of "NAME = value" lines ended by a blank line or a new
// record's first name; "[NAME = value]" lines set section values that every
// following record carries; "#" lines are comments.
#pragma once

#include "support/peer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kesta_test {

struct VectorRecord {
    std::map<std::string, std::string> fields;   // upper-case names as written
    std::map<std::string, std::string> section;  // the "[NAME = value]" in force
    int line = 0;                                // first line, for messages

    bool has(const std::string &name) const { return fields.count(name) != 0; }
    const std::string &text(const std::string &name) const
    {
        static const std::string empty;
        auto it = fields.find(name);
        return it == fields.end() ? empty : it->second;
    }
    Bytes bytes(const std::string &name) const { return from_hex(text(name)); }
    long number(const std::string &name) const { return std::stol(text(name)); }
};

inline std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

inline std::vector<VectorRecord> read_vector_file(const std::string &path)
{
    std::vector<VectorRecord> records;
    std::map<std::string, std::string> section;
    VectorRecord current;
    auto flush = [&] {
        if (!current.fields.empty()) records.push_back(current);
        current = VectorRecord();
    };
    std::string text = read_text(path);
    size_t pos = 0;
    int line_no = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++line_no;
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            flush();
            std::string inner = line.substr(1, line.size() - 2);
            size_t eq = inner.find('=');
            if (eq != std::string::npos) section[trim(inner.substr(0, eq))] = trim(inner.substr(eq + 1));
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(line.substr(0, eq));
        if (current.fields.count(name)) flush();  // a repeated name starts a new record
        if (current.fields.empty()) {
            current.line = line_no;
            current.section = section;
        }
        current.fields[name] = trim(line.substr(eq + 1));
    }
    flush();
    EXPECT_FALSE(records.empty()) << "no vectors read from " << path;
    return records;
}

// The message of a "Len = bits / Msg = hex" record: Len 0 is the empty
// message even though the file writes one zero byte for it.
inline Bytes vector_message(const VectorRecord &r)
{
    Bytes msg = r.bytes("Msg");
    msg.resize(size_t(r.number("Len") / 8));
    return msg;
}

}  // namespace kesta_test
