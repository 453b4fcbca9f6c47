#include "prog/tessaly/char_match.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tessaly/byte_commonness.hpp"

namespace toolkit {

namespace {

// The place of the pattern's rarest character, passing over the place skip
// (none when skip is npos); 0 for a pattern with no other place.
std::size_t least_common_place(std::string_view pattern, std::size_t skip = std::string_view::npos) {
    auto rank = [](char c) { return tessaly::byte_commonness(static_cast<unsigned char>(c)); };
    std::size_t r = skip == 0 && pattern.size() > 1 ? 1 : 0;
    for (std::size_t i = r + 1; i < pattern.size(); ++i)
        if (i != skip && rank(pattern[i]) < rank(pattern[r])) r = i;
    return r;
}

} // namespace

CharMatcher::CharMatcher(const ConfigArea &config, Charset pattern_charset, bool by_characters) {
    for (const KillPattern *p = config.patterns; p != nullptr; p = p->next) {
        Pattern pat{p, fold_case(decode(p->text, pattern_charset)), false, {}, 0, 0};
        pat.ascii = !by_characters && std::all_of(pat.folded.begin(), pat.folded.end(),
                                                  [](char32_t c) { return c != 0 && c < 0x80; });
        if (pat.ascii) {
            for (char32_t c : pat.folded) pat.bytes += static_cast<char>(c);
            pat.probe = least_common_place(pat.bytes);
            pat.second = least_common_place(pat.bytes, pat.probe);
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
    const std::size_t places[2] = {p.probe, p.second};
    for (int place = 0; place < 2; ++place) {
        // A folded ASCII character other than NUL folds from itself at least.
        const auto c = static_cast<unsigned char>(p.bytes.empty() ? 'a' : p.bytes[places[place]]);
        int count = 0;
        for (int b = 0; b < 256 && count < 3; ++b) {
            if (fold[b] != c) continue;
            if (count < 2) probe.byte[place][count] = static_cast<unsigned char>(b);
            ++count;
        }
        if (count == 1) probe.byte[place][1] = probe.byte[place][0];
        probe.count = std::max(probe.count, count);
    }
    return probe;
}

namespace {

// Sixteen bytes compared at once (the compiler's vector type: one
// instruction each where the processor has them, byte by byte elsewhere).
using Lanes = unsigned char __attribute__((vector_size(16)));

Lanes load_lanes(const unsigned char *at) {
    Lanes v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

} // namespace

// Every folded byte is below 0x80 and 0 stands for no ASCII character,
// which a pattern never holds. The places a match may start at are sifted
// sixteen at a time by the bytes at the pattern's two rarest places; the
// whole pattern is compared only where both fit.
bool CharMatcher::found_in_bytes(std::string_view in, const Pattern &p, const Probe &probe, const AsciiFold &fold) {
    const std::size_t m = p.bytes.size(), n = in.size();
    if (m == 0) return true;
    if (n < m) return false;
    const auto *t = reinterpret_cast<const unsigned char *>(in.data());
    const auto *pat = reinterpret_cast<const unsigned char *>(p.bytes.data());
    const unsigned char *first = t + p.probe, *second = t + p.second;
    const unsigned char f0 = probe.byte[0][0], f1 = probe.byte[0][1], s0 = probe.byte[1][0], s1 = probe.byte[1][1];
    auto whole = [&](std::size_t i) {
        std::size_t k = 0;
        while (k < m && fold[t[i + k]] == pat[k]) ++k;
        return k == m;
    };
    const std::size_t starts = n - m + 1;
    std::size_t i = 0;
    // A place's two bytes that differ in one bit (a letter's two cases) or
    // none are one test: the byte with that bit set equals them so set.
    const unsigned char fm = f0 ^ f1, sm = s0 ^ s1;
    if ((fm & (fm - 1)) == 0 && (sm & (sm - 1)) == 0) {
        const unsigned char fv = f0 | fm, sv = s0 | sm;
        auto hits = [&](std::size_t at) {
            return ((load_lanes(first + at) | fm) == fv) & ((load_lanes(second + at) | sm) == sv);
        };
        // Two loads of 16 each at first + i and second + i stay inside in
        // while i + 32 <= starts: both places lie below m.
        constexpr std::size_t kStep = 2 * sizeof(Lanes);
        for (; i + kStep <= starts; i += kStep) {
            const auto low = hits(i), high = hits(i + sizeof(Lanes));
            const auto any = low | high;
            std::uint64_t halves[2];
            std::memcpy(halves, &any, sizeof halves);
            if ((halves[0] | halves[1]) == 0) continue;
            for (std::size_t k = 0; k < kStep; ++k)
                if ((k < sizeof(Lanes) ? low[k] : high[k - sizeof(Lanes)]) != 0 && whole(i + k)) return true;
        }
    }
    for (; i < starts; ++i) {
        const unsigned char a = first[i], b = second[i];
        if ((a == f0 || a == f1) && (b == s0 || b == s1) && whole(i)) return true;
    }
    return false;
}

const char *CharMatcher::match(const MessageHeader &header, std::string_view text, Charset cs) {
    const AsciiFold &fold = ascii_fold(cs);
    // strnlen, since a field that fills its array has no terminating NUL.
    auto field = [](const char *f, std::size_t size) { return std::string_view(f, strnlen(f, size)); };
    const std::string_view to = field(header.to, sizeof header.to);
    const std::string_view from = field(header.from, sizeof header.from);
    const std::string_view subject = field(header.subject, sizeof header.subject);
    // Each field is decoded once, when a pattern by characters first asks for it.
    bool have_to = false, have_from = false, have_subject = false, have_body = false;
    auto found = [&](std::string_view in, std::u32string &decoded, bool &have, const Pattern &p) {
        if (p.ascii) {
            // The index comes from p's address, so p must be an element of patterns_ and not a
            // copy.
            const Probe &probe = probe_for(static_cast<std::size_t>(&p - patterns_.data()), cs);
            if (probe.count <= 2) return found_in_bytes(in, p, probe, fold);
        }
        if (!have) decode_folded(in, cs, decoded), have = true;
        return decoded.find(p.folded) != std::u32string::npos;
    };
    for (const Pattern &p : patterns_) {
        // The first hit ends the search, so list order outranks field order. The result points
        // into header or at the configured text; nothing is copied.
        const std::uint8_t fields = p.source->fields;
        if ((fields & FIELD_TO) && found(to, to_, have_to, p)) return header.to;
        if ((fields & FIELD_FROM) && found(from, from_, have_from, p)) return header.from;
        if ((fields & FIELD_SUBJECT) && found(subject, subject_, have_subject, p)) return header.subject;
        if ((fields & FIELD_BODY) && !text.empty() && found(text, body_, have_body, p)) return p.source->text;
    }
    return nullptr;
}

} // namespace toolkit
