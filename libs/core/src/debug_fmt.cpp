/*
 * Quotes text and builds struct-like debug output, on one line or indented. Fields and items both
 * pass through append_entry, which writes the opening bracket before the first entry and records
 * it in shape_ so that finish() can close it.
 */
#include "quilmet/core/debug_fmt.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::core {

std::string debug_quote(std::string_view text) {
    return log::quote_text(text);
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
    // The last opener decides the closing bracket, so one writer should take fields or items, not
    // both.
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
    // In alternate form the last entry already ended its line, so the brace needs no leading
    // space.
    if (shape_ == '{') out_ += spec_.alternate ? "}" : " }";
    if (shape_ == '(') out_ += ")";
    shape_ = 0;
    return std::move(out_);
}

}  // namespace quilmet::core
