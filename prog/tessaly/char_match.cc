#include "prog/tessaly/char_match.h"

#include <algorithm>
#include <cstring>

#include "tessaly/byte_commonness.hpp"

namespace toolkit {

namespace {

std::size_t least_common_place(std::string_view pattern) {
    auto rank = [](char c) { return tessaly::byte_commonness(static_cast<unsigned char>(c)); };
    std::size_t r = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i)
        if (rank(pattern[i]) < rank(pattern[r])) r = i;
    return r;
}

// The places in [from, end) holding one of the probe's one or two bytes,
// in increasing order: memchr for each, each search resumed only once its
// last find is used.
class Candidates {
public:
    Candidates(const unsigned char *from, const unsigned char *end, const unsigned char *bytes, int count)
        : end_(end), count_(count), bytes_{bytes[0], bytes[1]} {
        for (int i = 0; i < count_; ++i) at_[i] = find(from, i);
    }

    // The next place, or end.
    const unsigned char *next() {
        const unsigned char *c = count_ == 2 && at_[1] < at_[0] ? at_[1] : at_[0];
        if (c == end_) return c;
        for (int i = 0; i < count_; ++i)
            if (at_[i] == c) at_[i] = find(c + 1, i);
        return c;
    }

private:
    const unsigned char *find(const unsigned char *from, int i) const {
        if (from >= end_) return end_;
        const void *f = std::memchr(from, bytes_[i], static_cast<std::size_t>(end_ - from));
        return f != nullptr ? static_cast<const unsigned char *>(f) : end_;
    }

    const unsigned char *end_;
    int count_;
    unsigned char bytes_[2];
    const unsigned char *at_[2] = {nullptr, nullptr};
};

} // namespace

CharMatcher::CharMatcher(const ConfigArea &config, Charset pattern_charset, bool by_characters) {
    for (const KillPattern *p = config.patterns; p != nullptr; p = p->next) {
        Pattern pat{p, fold_case(decode(p->text, pattern_charset)), false, {}, 0};
        pat.ascii = !by_characters && std::all_of(pat.folded.begin(), pat.folded.end(),
                                                  [](char32_t c) { return c != 0 && c < 0x80; });
        if (pat.ascii) {
            for (char32_t c : pat.folded) pat.bytes += static_cast<char>(c);
            pat.probe = least_common_place(pat.bytes);
        }
        patterns_.push_back(std::move(pat));
    }
    probes_.resize(patterns_.size(), std::array<Probe, 5>{});
}

const CharMatcher::Probe &CharMatcher::probe_for(std::size_t pattern, Charset cs) {
    Probe &probe = probes_[pattern][static_cast<int>(cs)];
    if (probe.count != 0) return probe;
    const Pattern &p = patterns_[pattern];
    const AsciiFold &fold = ascii_fold(cs);
    // A folded ASCII character other than NUL folds from itself at least.
    const auto c = static_cast<unsigned char>(p.bytes.empty() ? 'a' : p.bytes[p.probe]);
    for (int b = 0; b < 256 && probe.count < 3; ++b) {
        if (fold[b] != c) continue;
        if (probe.count < 2) probe.byte[probe.count] = static_cast<unsigned char>(b);
        ++probe.count;
    }
    return probe;
}

// Every folded byte is below 0x80 and 0 stands for no ASCII character,
// which a pattern never holds.
bool CharMatcher::found_in_bytes(std::string_view in, const Pattern &p, const Probe &probe, const AsciiFold &fold) {
    const std::size_t m = p.bytes.size(), n = in.size();
    if (m == 0) return true;
    if (n < m) return false;
    const auto *t = reinterpret_cast<const unsigned char *>(in.data());
    const auto *pat = reinterpret_cast<const unsigned char *>(p.bytes.data());
    // The probe of a match starting at 0 .. n - m lies at probe .. n - m + probe.
    const unsigned char *end = t + (n - m) + p.probe + 1;
    Candidates candidates(t + p.probe, end, probe.byte, probe.count);
    for (const unsigned char *c = candidates.next(); c < end; c = candidates.next()) {
        const unsigned char *s = c - p.probe;
        std::size_t k = 0;
        while (k < m && fold[s[k]] == pat[k]) ++k;
        if (k == m) return true;
    }
    return false;
}

const char *CharMatcher::match(const MessageHeader &header, std::string_view text, Charset cs) {
    const AsciiFold &fold = ascii_fold(cs);
    auto field = [](const char *f, std::size_t size) { return std::string_view(f, strnlen(f, size)); };
    const std::string_view to = field(header.to, sizeof header.to);
    const std::string_view from = field(header.from, sizeof header.from);
    const std::string_view subject = field(header.subject, sizeof header.subject);
    // Each field is decoded once, when a pattern by characters first asks for it.
    bool have_to = false, have_from = false, have_subject = false, have_body = false;
    auto found = [&](std::string_view in, std::u32string &decoded, bool &have, const Pattern &p) {
        if (p.ascii) {
            const Probe &probe = probe_for(static_cast<std::size_t>(&p - patterns_.data()), cs);
            if (probe.count <= 2) return found_in_bytes(in, p, probe, fold);
        }
        if (!have) decode_folded(in, cs, decoded), have = true;
        return decoded.find(p.folded) != std::u32string::npos;
    };
    for (const Pattern &p : patterns_) {
        const std::uint8_t fields = p.source->fields;
        if ((fields & FIELD_TO) && found(to, to_, have_to, p)) return header.to;
        if ((fields & FIELD_FROM) && found(from, from_, have_from, p)) return header.from;
        if ((fields & FIELD_SUBJECT) && found(subject, subject_, have_subject, p)) return header.subject;
        if ((fields & FIELD_BODY) && !text.empty() && found(text, body_, have_body, p)) return p.source->text;
    }
    return nullptr;
}

} // namespace toolkit
