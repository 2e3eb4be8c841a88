// The exchange layer's reading of received reports: HID++ 2.0 and 1.0 reply decoding and the
// matchers. Input: one report (report id first); anything that is not HID++ is skipped.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/register.hpp"

namespace {

using namespace quilmet;
using namespace quilmet::hidpp;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = HidppMessage::from_report(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    const HidppMessage& m = *message;

    // A HID++ 2.0 answer to the request it names itself: an error frame is an error, anything
    // else converts back unchanged.
    const std::uint32_t own = V20Message::from_hidpp(m).header().packed();
    auto feature = decode_v20_reply(RequestResult(m), own);
    check(feature.has_value() == (m.byte1() != kFeatureErrorIndex));
    if (feature) {
        check(feature->to_hidpp() == m);
        check(match_v20_reply(feature->header().packed(), m));
        std::array<std::uint8_t, 3> echo{feature->param(0), feature->param(1), feature->param(2)};
        check(match_v20_reply_echo(V20EchoMatch{feature->header().packed(), echo}, m));
    } else if (auto* f = feature.error().get_if<FeatureError::Feature>()) {
        check(static_cast<std::uint8_t>(f->code) == m.params()[1]);
    }

    // A 0x8F frame answers the HID++ 2.0 request it echoes as an error, unless that request
    // went to feature index 0x8F with the same function byte (then it is the reply).
    if (m.byte1() == kRegisterErrorSubId && !(m.byte2() == kRegisterErrorSubId && m.params()[0] == kRegisterErrorSubId)) {
        const V20Header named{m.device_index(), m.byte2(), static_cast<std::uint8_t>(m.params()[0] >> 4),
                              static_cast<std::uint8_t>(m.params()[0] & 0x0F)};
        check(match_v20_reply(named.packed(), m));
        check(!decode_v20_reply(RequestResult(m), named.packed()).has_value());
    }

    // A HID++ 1.0 answer: the same split on 0x8F; the reply's own register matches it.
    auto reg = decode_register_reply(RequestResult(m));
    check(reg.has_value() == (m.byte1() != kRegisterErrorSubId));
    if (reg) {
        const RegisterReplyMatch own{m.byte1(), m.device_index(), m.byte2(), true, m.params()[0]};
        check(match_register_reply(own, m));
    }

    // The probe matcher never takes a long 0x8F frame.
    const auto probe = ProtocolProbeMatch::for_request(V20Header{m.device_index(), 0x00, 1, static_cast<std::uint8_t>(m.params()[0] & 0x0F)});
    if (m.is_long() && m.byte1() == kRegisterErrorSubId) check(!match_protocol_probe_reply(probe, m));
    return 0;
}
