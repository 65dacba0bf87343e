// Base64 (RFC 4648, standard alphabet with "=" padding) as incremental
// encoder and decoder, shared by the one-shot text functions and the filter.
#include "internal.h"

namespace kesta {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

int64_t Base64Encoder::max_text(int64_t n) const
{
    int64_t chars = (held_ + n + 2) / 3 * 4;
    if (lines_) chars += chars / width_ + 1;
    return chars;
}

int64_t Base64Encoder::put(char c, char *out, int64_t at)
{
    out[at++] = c;
    if (lines_ && ++column_ == width_) {
        out[at++] = '\n';
        column_ = 0;
    }
    return at;
}

int64_t Base64Encoder::update(const unsigned char *data, int64_t n, char *out)
{
    int64_t at = 0;
    for (int64_t i = 0; i < n; ++i) {
        tail_[held_++] = data[i];
        if (held_ < 3) continue;
        uint32_t v = uint32_t(tail_[0]) << 16 | uint32_t(tail_[1]) << 8 | tail_[2];
        for (int shift = 18; shift >= 0; shift -= 6) at = put(kAlphabet[(v >> shift) & 63], out, at);
        held_ = 0;
    }
    return at;
}

int64_t Base64Encoder::finish(char *out)
{
    int64_t at = 0;
    if (held_) {
        uint32_t v = uint32_t(tail_[0]) << 16 | (held_ > 1 ? uint32_t(tail_[1]) << 8 : 0);
        at = put(kAlphabet[(v >> 18) & 63], out, at);
        at = put(kAlphabet[(v >> 12) & 63], out, at);
        at = put(held_ > 1 ? kAlphabet[(v >> 6) & 63] : '=', out, at);
        at = put('=', out, at);
        held_ = 0;
        kesta_cleanse(tail_, sizeof tail_);
    }
    if (lines_ && column_ > 0) {
        out[at++] = '\n';
        column_ = 0;
    }
    return at;
}

int64_t Base64Decoder::update(const char *text, int64_t n, unsigned char *out)
{
    int64_t at = 0;
    for (int64_t i = 0; i < n && !failed_; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (is_space(c)) {
            failed_ = !skip_space_;
            continue;
        }
        int v = c == '=' ? 0 : value_of(c);
        // Nothing may follow the padding; "=" only ends a quantum of at
        // least two characters; a character of the alphabet never follows "=".
        if (ended_ || v < 0 || (c == '=' ? count_ < 2 : pad_ > 0)) {
            failed_ = true;
            break;
        }
        pad_ += c == '=';
        bits_ = bits_ << 6 | uint32_t(v);
        if (++count_ < 4) continue;
        out[at++] = static_cast<unsigned char>(bits_ >> 16);
        if (pad_ < 2) out[at++] = static_cast<unsigned char>(bits_ >> 8);
        if (pad_ < 1) out[at++] = static_cast<unsigned char>(bits_);
        ended_ = pad_ > 0;
        count_ = pad_ = 0;
        bits_ = 0;
    }
    return failed_ ? -1 : at;
}

}  // namespace kesta
