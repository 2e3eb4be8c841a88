/*
 * Simulates the device end of a HID++ link: a request frame goes in, and the frames a device
 * described by spec_ would send back come out. handle() is the entry point; it deals with host
 * switching itself and passes the rest to answer(), which picks a payload by feature index and
 * function, then trims it to the frame size. feature_index() supplies the numbering that requests,
 * raw lighting reports and events share. State lives in spec_, so a request that changes a setting
 * there affects later answers.
 */
#include "quilmet/platform/sim/hidpp/device_model.hpp"

#include <algorithm>

namespace quilmet::platform::sim::hidpp {

namespace {

// Payload before framing. params may be longer than a frame can carry because answer() cuts it at
// the end, and natural is used only when spec_.reply_form is not set.
struct Reply {
    Form natural = Form::Short;
    Bytes params;
};

Reply short_reply(std::initializer_list<std::uint8_t> params) { return Reply{Form::Short, Bytes(params)}; }

// High byte first, the order of multi-byte values in HID++ payloads: 0x0640 is appended as 06 40.
void put_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

// Index 0 belongs to the root feature, so the list is shifted by one: features[0] has index 1.
// Stopping at i < 255 keeps i + 1 within a byte. If an id is listed twice, the first entry wins.
std::optional<std::uint8_t> DeviceModel::feature_index(std::uint16_t id) const {
    if (id == feature::kRoot) return 0;
    for (std::size_t i = 0; i < spec_.features.size() && i < 255; ++i) {
        if (spec_.features[i].id == id) return static_cast<std::uint8_t>(i + 1);
    }
    return std::nullopt;
}

// Raw lighting reports carry a feature index, so the current index of the per-key lighting feature
// is looked up and handed on. Returns false when the device is not HID++ 2.0 or lacks that
// feature.
bool DeviceModel::take_output_report(std::span<const std::uint8_t> report) {
    const auto index = feature_index(feature::kPerKeyLighting);
    if (!spec_.hidpp20 || !index) return false;
    return take_raw_lighting_report(spec_.lighting.raw, *index, report);
}

std::vector<Emission> DeviceModel::handle(const Frame& request) {
    auto& hosts = spec_.settings.hosts;
    // A device that has moved to another host is silent here: no reply and no error, which the
    // caller sees as an unanswered request. handle() sets this flag but never clears it.
    if (hosts.away) return {};
    // The b1 != 0 and size tests must come before features[b1 - 1], or the subscript would leave
    // the list. A host number at or above hosts.count fails the last test and goes on to answer()
    // like other requests.
    if (spec_.hidpp20 && request.b1 != 0 && request.b1 <= spec_.features.size() &&
        spec_.features[request.b1 - 1].id == feature::kChangeHost && request.function() == 1 &&
        request.params[0] < hosts.count) {
        // Compare before overwriting current. With current 0 and count 3, a request for host 2
        // sets away and makes current 2; a request for host 0 leaves the device present. Neither
        // gets a reply.
        if (request.params[0] != hosts.current) hosts.away = true;
        hosts.current = request.params[0];
        return {};
    }
    auto frame = answer(request);
    if (!frame) return {};
    // Errors take their report form from spec_.error_form, separately from reply_form, which
    // answer() applies to normal replies.
    if (frame->b1 == kError20) frame->form = spec_.error_form;
    return {Emission{*frame, {}, true}};
}

std::optional<Frame> DeviceModel::answer(const Frame& request) {
    if (!spec_.hidpp20) {
        // A HID++ 1.0 device without registers of interest: registers are unknown, anything
        // else is an unknown sub id (the protocol probe reads that as "HID++ 1.0 only").
        const bool reg = request.b1 >= kWriteShort && request.b1 <= kReadLong;
        return error_frame_10(request, reg ? kErrInvalidAddress : kErrInvalidSubId);
    }
    const auto& p = request.params;
    const std::uint8_t fn = request.function();
    const std::uint8_t index = request.b1;
    std::optional<Reply> reply;
    // Default for a function that no branch handles; branches that reject an argument replace it
    // before the common error return below.
    std::uint8_t error = kErrInvalidFunctionId;

    if (index == 0) {
        if (fn == 0) {
            const std::uint16_t id = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
            auto found = feature_index(id);
            // The root's own id finds index 0 and is answered with zeros, just like an id the
            // device does not have.
            if (found && *found != 0) {
                const auto& f = spec_.features[*found - 1];
                reply = short_reply({*found, f.type, f.version});
            } else {
                reply = short_reply({0, 0, 0});
            }
        } else if (fn == 1) {
            // Echoes the third parameter so that the host can match this ping reply to its
            // request.
            reply = short_reply({spec_.protocol_major, spec_.protocol_minor, p[2]});
        }
    } else if (index > spec_.features.size()) {
        return error_frame_20(request, kErrInvalidFeatureIndex);
    } else {
        const FeatureSpec& f = spec_.features[index - 1];
        // Order matters: a raw answer for this feature and function overrides everything, then the
        // settings get their turn, and only then the built-in switch.
        if (auto raw = spec_.raw_answers.find({f.id, fn}); raw != spec_.raw_answers.end()) {
            reply = Reply{Form::Long, raw->second};
        } else if (auto setting = answer_setting(spec_, f.id, fn, p)) {
            // The setting's value holds either an error code or a form with its payload; the error
            // ends the request here.
            if (const auto* code = std::get_if<std::uint8_t>(&setting->value)) return error_frame_20(request, *code);
            auto& [form, params] = std::get<std::pair<Form, Bytes>>(setting->value);
            reply = Reply{form, std::move(params)};
        } else {
            switch (f.id) {
            case feature::kFeatureSet:
                if (fn == 0) {
                    reply = short_reply({static_cast<std::uint8_t>(std::min<std::size_t>(spec_.features.size(), 255))});
                } else if (fn == 1) {
                    // Entry 0 is the root, which is not in spec_.features, so it is described with
                    // zeros; entry n is features[n - 1].
                    if (p[0] == 0) {
                        reply = Reply{Form::Long, Bytes{0, 0, 0, 0}};
                    } else if (p[0] <= spec_.features.size()) {
                        const auto& g = spec_.features[p[0] - 1];
                        reply = Reply{Form::Long, Bytes{static_cast<std::uint8_t>(g.id >> 8),
                                                        static_cast<std::uint8_t>(g.id & 0xFF), g.type, g.version}};
                    } else {
                        error = kErrInvalidArgument;
                    }
                }
                break;
            case feature::kDeviceInformation: {
                const auto& info = spec_.information;
                if (fn == 0) {
                    Bytes b{info.entity_count};
                    b.insert(b.end(), info.unit_id.begin(), info.unit_id.end());
                    b.push_back(0);
                    b.push_back(info.transports);
                    for (auto id : info.model_ids) put_be16(b, id);
                    b.push_back(info.extended_model_id);
                    // Tells the host whether function 2 will return a serial; without one, that
                    // function answers with an invalid argument error.
                    b.push_back(info.serial ? 0x01 : 0x00);
                    reply = Reply{Form::Long, std::move(b)};
                } else if (fn == 2) {
                    if (info.serial) {
                        reply = Reply{Form::Long, Bytes(info.serial->begin(), info.serial->end())};
                    } else {
                        error = kErrInvalidArgument;
                    }
                }
                break;
            }
            case feature::kDeviceTypeAndName:
                if (fn == 0) {
                    // name_length overrides only the reported length; the chunks below still
                    // follow the real name.
                    reply = short_reply({spec_.name_length.value_or(
                        static_cast<std::uint8_t>(std::min<std::size_t>(spec_.name.size(), 255)))});
                } else if (fn == 1) {
                    Bytes chunk;
                    // p[0] is a character offset. For a 20-character name, offset 16 yields the
                    // last 4 characters, and an offset past the end yields an empty chunk.
                    for (std::size_t i = p[0]; i < spec_.name.size() && chunk.size() < 16; ++i) {
                        chunk.push_back(spec_.name[i]);
                    }
                    reply = Reply{Form::Long, std::move(chunk)};
                } else if (fn == 2) {
                    reply = short_reply({spec_.device_type});
                }
                break;
            case feature::kUnifiedBattery:
                if (fn == 1) {
                    const auto& b = spec_.unified_battery;
                    reply = short_reply({b.percent, b.level, b.status});
                }
                break;
            case feature::kBatteryStatus:
                if (fn == 0) {
                    const auto& b = spec_.battery_status;
                    reply = short_reply({b.percent, b.next_level, b.status});
                }
                break;
            case feature::kBatteryVoltage:
            case feature::kAdcMeasurement:
                if (fn == 0) {
                    const auto& b = f.id == feature::kBatteryVoltage ? spec_.battery_voltage : spec_.adc_measurement;
                    reply = short_reply({static_cast<std::uint8_t>(b.millivolts >> 8),
                                         static_cast<std::uint8_t>(b.millivolts & 0xFF), b.flags});
                }
                break;
            case feature::kHiResWheel:
                if (fn == 0) reply = Reply{Form::Long, Bytes(spec_.hires_wheel.begin(), spec_.hires_wheel.end())};
                break;
            case feature::kGestures2:
                if (fn == 0) {
                    const std::size_t start = static_cast<std::size_t>(p[0] << 8 | p[1]);
                    Bytes b;
                    // Eight two-byte fields fill a long frame. Past the end of the table, filler
                    // pairs 01 00 are sent: with 10 entries and start 8, two real pairs are
                    // followed by six fillers.
                    for (std::size_t k = start; k < start + 8; ++k) {
                        auto field = k < spec_.gestures.size() ? spec_.gestures[k] : std::pair<std::uint8_t, std::uint8_t>{0x01, 0x00};
                        b.push_back(field.first);
                        b.push_back(field.second);
                    }
                    reply = Reply{Form::Long, std::move(b)};
                }
                break;
            case feature::kChangeHost:
                if (fn == 0) reply = short_reply({spec_.settings.hosts.count, spec_.settings.hosts.current, 0});
                break;
            case feature::kReprogControls5:
                if (auto r = answer_reprog_controls(spec_.controls, spec_.reprog, fn, p, error)) {
                    reply = Reply{r->first, std::move(r->second)};
                }
                break;
            case feature::kThumbwheel:
                if (auto r = answer_thumbwheel(spec_.thumbwheel, fn, p)) reply = Reply{r->first, std::move(r->second)};
                break;
            case feature::kAdjustableDpi:
                if (fn == 1) {
                    Bytes b{p[0]};
                    for (auto v : spec_.dpi_list) put_be16(b, v);
                    reply = Reply{Form::Long, std::move(b)};
                }
                break;
            case feature::kExtendedAdjustableDpi: {
                const auto& d = spec_.extended_dpi;
                if (fn == 0) {
                    reply = short_reply({d.sensor_count});
                } else if (fn == 2) {
                    Bytes list;
                    for (auto v : d.caps) put_be16(list, v);
                    list.insert(list.end(), {0, 0});
                    Bytes b{p[0], p[1], p[2]};
                    // Pages are 13 bytes because three echoed parameters come first in a 16-byte
                    // payload. Values may straddle pages: seven caps plus the zero terminator make
                    // 16 bytes, so page 0 carries bytes 0 to 12 and page 1 starts with the low
                    // byte of the seventh value.
                    for (std::size_t i = static_cast<std::size_t>(p[2]) * 13; i < list.size() && b.size() < 16; ++i) {
                        b.push_back(list[i]);
                    }
                    reply = Reply{Form::Long, std::move(b)};
                } else if (fn == 5) {
                    Bytes b{p[0]};
                    for (auto v : {d.dpi_x, d.extra_x, d.dpi_y, d.extra_y}) put_be16(b, v);
                    b.push_back(d.lod);
                    reply = Reply{Form::Long, std::move(b)};
                }
                break;
            }
            default:
                break;
            }
        }
    }
    if (!reply) return error_frame_20(request, error);
    Frame out = reply_to(request, spec_.reply_form.value_or(reply->natural));
    // Room follows the form actually sent, not the natural one: a 10-byte payload forced to Short
    // loses all but its first 3 bytes. Shorter payloads are copied as they are.
    const std::size_t room = out.form == Form::Long ? 16 : 3;
    std::copy_n(reply->params.begin(), std::min(room, reply->params.size()), out.params.begin());
    return out;
}

// Builds an unsolicited frame, or nothing if the device cannot have the feature index. The
// function goes in the high nibble (1 becomes 0x10) and the low nibble, the software id in HID++
// 2.0, stays 0 to mark an event. The caller chooses the form; reply_form is not applied, and
// excess params are cut.
std::optional<Frame> DeviceModel::event(std::uint8_t dev, std::uint16_t feature_id, std::uint8_t function,
                                        std::span<const std::uint8_t> params, Form form) const {
    auto index = feature_index(feature_id);
    if (!index || !spec_.hidpp20) return std::nullopt;
    Frame f{form, dev, *index, static_cast<std::uint8_t>((function & 0x0F) << 4), {}};
    std::copy_n(params.begin(), std::min<std::size_t>(params.size(), form == Form::Long ? 16 : 3), f.params.begin());
    return f;
}

}  // namespace quilmet::platform::sim::hidpp
