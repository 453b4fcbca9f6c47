#include "prog/tessaly/char_match.h"

#include <cstring>

namespace toolkit {

CharMatcher::CharMatcher(const ConfigArea &config, Charset pattern_charset) {
    for (const KillPattern *p = config.patterns; p != nullptr; p = p->next)
        patterns_.push_back({p, fold_case(decode(p->text, pattern_charset))});
}

const char *CharMatcher::match(const MessageHeader &header, const std::string &text, Charset cs) const {
    auto folded = [cs](const char *field, std::size_t size) {
        return fold_case(decode(std::string_view(field, strnlen(field, size)), cs));
    };
    // Each field is decoded once, when a pattern first asks for it.
    std::u32string to, from, subject, body;
    bool have_to = false, have_from = false, have_subject = false, have_body = false;
    auto found = [](const std::u32string &in, const std::u32string &pattern) {
        return in.find(pattern) != std::u32string::npos;
    };
    for (const Pattern &p : patterns_) {
        const std::uint8_t fields = p.source->fields;
        if (fields & FIELD_TO) {
            if (!have_to) to = folded(header.to, sizeof header.to), have_to = true;
            if (found(to, p.folded)) return header.to;
        }
        if (fields & FIELD_FROM) {
            if (!have_from) from = folded(header.from, sizeof header.from), have_from = true;
            if (found(from, p.folded)) return header.from;
        }
        if (fields & FIELD_SUBJECT) {
            if (!have_subject) subject = folded(header.subject, sizeof header.subject), have_subject = true;
            if (found(subject, p.folded)) return header.subject;
        }
        if (fields & FIELD_BODY) {
            if (!have_body) body = fold_case(decode(text, cs)), have_body = true;
            if (!body.empty() && found(body, p.folded)) return p.source->text;
        }
    }
    return nullptr;
}

} // namespace toolkit
