// Device properties as a HID device hands them out (any key missing or of any type), read into
// node records, then the interface opened and fed input reports of any length.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quilmet/korvane/device.hpp"
#include "quilmet/korvane/device_info.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"

using namespace quilmet;
using platform::PropertyArray;
using platform::PropertyDictionary;
using platform::PropertyNumber;
using platform::PropertyOther;
using platform::PropertyValue;

namespace {

// A cursor over the input that turns bytes into choices and values. It does not own the data, and
// pos_ never passes the end.
class Bytes {
public:
    explicit Bytes(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return pos_ >= data_.size(); }
    // Past the end this yields zeros instead of failing, so the builders below finish on input of
    // any length.
    std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    // The first byte is the most significant: seven zero bytes and then 5 give 5, but a lone last
    // byte 1 is followed by seven zeros and gives 2 to the power 56. A set top bit makes the
    // result negative.
    std::int64_t number() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
        return static_cast<std::int64_t>(v);
    }
    std::string text() {
        std::string s;
        // A length byte of 18 gives 18 % 16 = 2 characters. If the input ends early, the remaining
        // characters are zero bytes.
        for (auto n = byte() % 16; n > 0; --n) s.push_back(static_cast<char>(byte()));
        return s;
    }
    // Does not move the cursor, so it must be taken after all the properties have been read.
    std::span<const std::uint8_t> rest() { return data_.subspan(std::min(pos_, data_.size())); }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

platform::PropertyScalar scalar(Bytes& in) {
    switch (in.byte() % 3) {
        case 0: return in.text();
        case 1: return PropertyNumber{in.number()};
        default: return PropertyOther{"data"};
    }
}

// An empty result means the key is missing. Exhausted input also ends up here, since a zero byte
// selects case 0.
std::optional<PropertyValue> value(Bytes& in) {
    switch (in.byte() % 5) {
        case 0: return std::nullopt;
        case 1: return in.text();
        case 2: return PropertyNumber{in.number()};
        case 3: {
            PropertyArray array;
            for (auto n = in.byte() % 6; n > 0; --n) {
                if (in.byte() % 4 == 0) {
                    array.elements.emplace_back(std::nullopt);
                    continue;
                }
                PropertyDictionary dict;
                // Each usage key is left out independently, so a pair may hold both, one or
                // neither, with text where a number belongs.
                if (in.byte() % 3 != 0) dict["DeviceUsagePage"] = scalar(in);
                if (in.byte() % 3 != 0) dict["DeviceUsage"] = scalar(in);
                array.elements.emplace_back(std::move(dict));
            }
            return array;
        }
        default: return PropertyOther{"boolean"};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in({data, size});
    platform::sim::SimHidEnvironment env;
    auto manager = korvane::HidManager::create(env.hid, env.queue);
    platform::sim::PropertyMap props;
    // The order of the keys decides which input bytes shape which property; reordering them
    // changes what a saved input means.
    for (const char* key : {"Product", "Manufacturer", "ProductID", "VendorID", "PrimaryUsagePage", "PrimaryUsage",
                            "SerialNumber", "DeviceUsagePairs", "MaxInputReportSize"}) {
        if (auto v = value(in)) props[key] = *v;
    }
    // Keep buffers small: the size is outside input too.
    if (auto it = props.find("MaxInputReportSize"); it != props.end()) {
        // The remainder keeps the sign, so negative sizes still get through: -5000 becomes -904.
        if (auto* n = std::get_if<PropertyNumber>(&it->second)) n->value %= 4096;
    }
    auto id = env.hid->attach({0, props});
    auto devices = manager->copy_devices();
    if (!devices || devices->empty()) std::abort();
    auto records = korvane::read_device_info(*env.hid, devices->front());
    if (records) {
        if (records->empty()) std::abort();
        const auto& first = records->front();
        // Later records are compared with the first one only; two later records with equal usages
        // are not caught here.
        for (std::size_t i = 1; i < records->size(); ++i) {
            const auto& r = (*records)[i];
            if (r.usage_page == first.usage_page && r.usage_id == first.usage_id) std::abort();
        }
    }

    auto opened = korvane::open_hid_device_by_id(manager, korvane::RegistryEntryId{id});
    if (!opened) return 0;
    auto reports = in.rest();
    std::size_t injected = 0;
    while (!reports.empty() && injected < 100) {
        // A length byte of 200 with 4 bytes after it is cut to 4. A length of 0 injects an empty
        // report and still uses up its length byte, so the loop always advances.
        auto n = std::min<std::size_t>(reports[0], reports.size() - 1);
        env.hid->inject_input(id, std::vector<std::uint8_t>(reports.begin() + 1, reports.begin() + 1 + n));
        reports = reports.subspan(1 + n);
        ++injected;
    }
    // Detaching before the reads gives them an end: after the queued reports a read returns a
    // disconnect, where one left waiting would keep f.get() from returning.
    env.hid->detach(id);
    env.drain();
    asio::io_context io;
    std::vector<std::uint8_t> buffer(20);
    // One read more than the number of injected reports leaves room for the disconnect.
    for (std::size_t i = 0; i <= injected; ++i) {
        auto f = asio::co_spawn(io, korvane::read_hid_report(opened->reader, buffer), asio::use_future);
        io.run();
        // A context that has run out of work counts as stopped, and without the restart the next
        // run() would return at once.
        io.restart();
        auto r = f.get();
        if (!r) std::abort();
        if (!*r) break;  // Disconnected once the queue is drained
        if (r->value() > buffer.size()) std::abort();
    }
    return 0;
}
