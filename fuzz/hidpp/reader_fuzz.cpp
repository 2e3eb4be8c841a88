// The reader's handling of input reports: classification, pending-table dispatch (in-flight,
// late and extra-reply entries), observation and listener fan-out.
//
// Input: byte 0 picks how many requests are in flight (low 2 bits) and late (next 2 bits); each
// takes 4 bytes (header and extra-reply count). Then reports follow, each as a length byte and
// that many bytes; the reader's 20-byte buffer cuts longer ones.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "quilmet/hidpp/reader.hpp"
#include "quilmet/runtime/clock.hpp"

namespace {

using namespace quilmet;
using namespace quilmet::hidpp;

class CheckingObserver : public ChannelObserver {
public:
    void observe(const ChannelObservation& o) override {
        if (o.kind != ObservationKind::Request && o.len > kLongReportLen) std::abort();
        if (o.kind == ObservationKind::Received && o.len != kShortReportLen && o.len != kLongReportLen) std::abort();
    }
};

class CountingListener : public EventListener {
public:
    void on_report(const HidppMessage& m, bool) override {
        if (m.bytes().size() != kShortMessageLen && m.bytes().size() != kLongMessageLen) std::abort();
        ++count;
    }
    std::size_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    if (in.empty()) return 0;
    const std::size_t in_flight = in[0] & 0x3;
    const std::size_t late = (in[0] >> 2) & 0x3;
    in = in.subspan(1);

    auto table = std::make_shared<PendingTable>();
    auto listeners = std::make_shared<ListenerRegistry>();
    auto listener = std::make_shared<CountingListener>();
    listeners->insert(1, listener);
    const runtime::Clock& clock = runtime::real_clock();
    std::vector<ReplyReceiver> receivers;

    for (std::size_t i = 0; i < in_flight + late && in.size() >= 4; ++i, in = in.subspan(4)) {
        Header h{in[0], in[1], in[2]};
        ReplyMatcher matcher = [h](const HidppMessage& m) { return m.header() == h; };
        auto locked = table->lock_table();
        if (i < in_flight) {
            auto [tx, rx] = detail::make_oneshot<HidppMessage>();
            receivers.push_back(std::move(rx));
            locked->in_flight.push_back(
                PendingEntry{matcher, i + 1, in[3] & 0x3u, std::move(tx), h, HidppMessage::make_short(h[0], h[1], h[2])});
        } else {
            locked->late_replies.push_back(
                LateReplyEntry{clock.now(), matcher, (in[3] & 0x3u) + 1, h, HidppMessage::make_short(h[0], h[1], h[2])});
        }
    }

    ReaderParts parts{nullptr, table, listeners, std::make_shared<CheckingObserver>(), &clock};
    std::size_t hidpp_reports = 0;
    while (!in.empty()) {
        std::size_t len = std::min<std::size_t>(in[0], in.size() - 1);
        auto report = in.subspan(1, len);
        in = in.subspan(1 + len);
        report = report.first(std::min(report.size(), kLongReportLen));
        hidpp_reports += HidppMessage::from_report(report).has_value();
        handle_input_report(parts, report);
    }
    if (listener->count != hidpp_reports) std::abort();
    auto locked = table->lock_table();
    if (locked->in_flight.size() > in_flight) std::abort();
    return 0;
}
