#include "prog/tessaly/char_match.h"

#include <algorithm>
#include <cstring>

namespace toolkit {

CharMatcher::CharMatcher(const ConfigArea &config, Charset pattern_charset, bool by_characters) {
    for (const KillPattern *p = config.patterns; p != nullptr; p = p->next) {
        Pattern pat{p, fold_case(decode(p->text, pattern_charset)), false, {}, {}};
        pat.ascii = !by_characters && std::all_of(pat.folded.begin(), pat.folded.end(),
                                                  [](char32_t c) { return c != 0 && c < 0x80; });
        if (pat.ascii) {
            for (char32_t c : pat.folded) pat.bytes += static_cast<char>(c);
            // Horspool's shifts: by the folded byte under the window's last place.
            const std::size_t m = pat.bytes.size();
            pat.shift.fill(static_cast<std::uint32_t>(m));
            for (std::size_t k = 0; k + 1 < m; ++k)
                pat.shift[static_cast<unsigned char>(pat.bytes[k])] = static_cast<std::uint32_t>(m - 1 - k);
        }
        patterns_.push_back(std::move(pat));
    }
}

// Every folded byte is below 0x80 and 0 stands for no ASCII character,
// which a pattern never holds.
bool CharMatcher::found_in_bytes(std::string_view in, const Pattern &p, const AsciiFold &fold) {
    const std::size_t m = p.bytes.size(), n = in.size();
    if (m == 0) return true;
    if (n < m) return false;
    const auto *t = reinterpret_cast<const unsigned char *>(in.data());
    const auto *pat = reinterpret_cast<const unsigned char *>(p.bytes.data());
    const unsigned char last = pat[m - 1];
    for (std::size_t s = 0; s + m <= n;) {
        const unsigned char c = fold[t[s + m - 1]];
        if (c == last) {
            std::size_t k = 0;
            while (k + 1 < m && fold[t[s + k]] == pat[k]) ++k;
            if (k + 1 == m) return true;
        }
        s += p.shift[c];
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
        if (p.ascii) return found_in_bytes(in, p, fold);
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
