#include "prog/tessaly/char_match.h"

#include <algorithm>
#include <cstring>

#include "lib/byte_commonness.h"

namespace toolkit {

namespace {

std::size_t least_common_place(std::string_view pattern) {
    auto rank = [](char c) { return tessaly::byte_commonness(static_cast<unsigned char>(c)); };
    std::size_t r = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i)
        if (rank(pattern[i]) < rank(pattern[r])) r = i;
    return r;
}

// The first byte at or after from that is one of the probe's, or end.
const unsigned char *next_candidate(const unsigned char *from, const unsigned char *end, const unsigned char *byte,
                                    int count, const AsciiFold &fold, unsigned char folded) {
    if (from >= end) return end;
    const auto n = static_cast<std::size_t>(end - from);
    if (count == 3) {
        while (from < end && fold[*from] != folded) ++from;
        return from;
    }
    const void *a = std::memchr(from, byte[0], n);
    if (count == 2) {
        const void *b = std::memchr(from, byte[1], a != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char *>(a) - from) : n);
        if (b != nullptr) return static_cast<const unsigned char *>(b);
    }
    return a != nullptr ? static_cast<const unsigned char *>(a) : end;
}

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
    const auto c = static_cast<unsigned char>(p.bytes.empty() ? 0 : p.bytes[p.probe]);
    for (int b = 0; b < 256; ++b) {
        if (c == 0 || fold[b] != c) continue;
        if (probe.count < 2) probe.byte[probe.count] = static_cast<unsigned char>(b);
        ++probe.count;
    }
    probe.count = std::clamp(probe.count, 1, 3); // none: the probe is never found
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
    for (const unsigned char *c = next_candidate(t + p.probe, end, probe.byte, probe.count, fold, pat[p.probe]);
         c < end; c = next_candidate(c + 1, end, probe.byte, probe.count, fold, pat[p.probe])) {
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
        if (p.ascii) return found_in_bytes(in, p, probe_for(static_cast<std::size_t>(&p - patterns_.data()), cs), fold);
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
