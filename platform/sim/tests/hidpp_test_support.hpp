#pragma once
// Hex notation for report bytes and a node driven by a manual clock.

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::platform::sim::hidpp::test {

// "10 FF 00 1A 00 00 5A" -> bytes
inline Bytes hex(std::string_view text) {
    Bytes out;
    std::istringstream in{std::string(text)};
    std::string tok;
    while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::strtoul(tok.c_str(), nullptr, 16)));
    return out;
}

// A long report: 0x11, the 3 header bytes, the parameters, zero-padded to 20 bytes.
inline Bytes long_report(std::string_view header, std::string_view params = "") {
    Bytes out{kLongReportId};
    auto h = hex(header);
    auto p = hex(params);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), p.begin(), p.end());
    out.resize(kLongReportSize, 0);
    return out;
}

inline std::string show(const Bytes& b) {
    std::string s;
    for (auto v : b) {
        static const char* digits = "0123456789ABCDEF";
        if (!s.empty()) s += ' ';
        s += digits[v >> 4];
        s += digits[v & 0x0F];
    }
    return s;
}

inline std::vector<std::string> show_all(const std::vector<Bytes>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) out.push_back(show(r));
    return out;
}

struct NodeFixture {
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();

    // Writes one report and returns what the node delivered at once.
    static std::vector<std::string> exchange(SimNode& node, const Bytes& request) {
        node.take_output();
        node.write(request);
        return show_all(node.take_output());
    }
};

}  // namespace quilmet::platform::sim::hidpp::test
