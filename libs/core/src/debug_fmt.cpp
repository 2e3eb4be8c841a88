#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::core {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F (C2 80..C2 9F) are control characters too; 0xC2 always leads a
        // two-byte sequence, so this never splits one.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(next));
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

void DebugWriter::append_entry(std::string_view entry, char open) {
    if (spec_.alternate) {
        if (shape_ == 0) out_ += open == '{' ? " {\n" : "(\n";
        // Nested pretty values span lines: every line moves one level in.
        std::string_view rest = entry;
        while (true) {
            auto nl = rest.find('\n');
            out_ += "    ";
            out_ += rest.substr(0, nl);
            if (nl == std::string_view::npos) break;
            out_ += '\n';
            rest.remove_prefix(nl + 1);
        }
        out_ += ",\n";
    } else {
        if (shape_ == 0) {
            out_ += open == '{' ? " { " : "(";
        } else {
            out_ += ", ";
        }
        out_ += entry;
    }
    shape_ = open;
}

DebugWriter& DebugWriter::raw_field(std::string_view name, std::string_view rendered) {
    std::string entry(name);
    entry += ": ";
    entry += rendered;
    append_entry(entry, '{');
    return *this;
}

DebugWriter& DebugWriter::raw_item(std::string_view rendered) {
    append_entry(rendered, '(');
    return *this;
}

std::string DebugWriter::finish() {
    if (shape_ == '{') out_ += spec_.alternate ? "}" : " }";
    if (shape_ == '(') out_ += ")";
    shape_ = 0;
    return std::move(out_);
}

}  // namespace quilmet::core
