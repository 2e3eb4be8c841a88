/*
 * Finds the receiver a caller means and returns it with its channel open and its host lock held.
 * locate_receiver tries the HID++ nodes in enumeration order: open, check the family, compare the
 * uid if one is wanted, then lock. A node that does not fit is passed over, and running out of
 * nodes gives ReceiverNotFound.
 */
#include "quilmet/device/pairing/lookup.hpp"

#include "quilmet/core/hid/route.hpp"
#include "quilmet/hid/error_text.hpp"
#include "quilmet/hid_open/hidpp_node.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/receiver.hpp"

namespace quilmet::device {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The receiver's uid through its handle's family; none when the read fails.
asio::awaitable<std::optional<std::string>> read_receiver_uid(const hidpp::ReceiverEventSubscription& handle) {
    // The handle is held by reference across the await, so the caller must keep it alive until the
    // read ends.
    auto channel = handle.channel();
    auto read = handle.is_bolt() ? hidpp::read_bolt_receiver_uid(std::move(channel))
                                 : hidpp::read_unifying_receiver_uid(std::move(channel));
    auto uid = co_await std::move(read);
    if (!uid) co_return std::nullopt;
    co_return std::move(*uid);
}

PairingSessionError hid_error(const hid::NodeIoError& e) {
    return PairingSessionError::Hid{hid::transport_error_message_for_register(e)};
}

}  // namespace

// A known receiver that is not marked as unifying counts as Bolt; an unknown product id gives
// none.
std::optional<ReceiverFamily> receiver_family(std::uint16_t product_id) {
    const auto* row = core::hid::find_known_receiver(product_id);
    if (row == nullptr) return std::nullopt;
    return row->unifying ? ReceiverFamily::Unifying : ReceiverFamily::Bolt;
}

// Ignores ASCII case, so "1a2B" matches "1A2b". The size check also keeps wanted[i] in range.
bool receiver_uid_matches(std::string_view read, std::string_view wanted) {
    if (read.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (fold(read[i]) != fold(wanted[i])) return false;
    }
    return true;
}

asio::awaitable<Result<LocatedReceiver, PairingSessionError>> locate_receiver(std::shared_ptr<hid::HidBackend> backend,
                                                                             ReceiverSelector selector,
                                                                             HostLockPlace place) {
    auto nodes = co_await backend->enumerate_hidpp_nodes();
    if (!nodes) co_return err(hid_error(nodes.error()));

    for (const auto& node : *nodes) {
        auto open = hid::open_hidpp_node_boxed(backend, node);
        auto opened = co_await std::move(open);
        // An open error ends the whole search, whereas a node that opens without yielding a
        // channel is skipped.
        if (!opened) co_return err(hid_error(opened.error()));
        if (!*opened) continue;
        std::shared_ptr<hidpp::HidppChannel> channel = std::move(**opened);
        const auto family = receiver_family(channel->product_id());
        if (!family) continue;

        std::string wanted;
        bool take_at_once = false;
        // A route asks for a family and a uid. A pairing target without a uid takes the first
        // known receiver of either family, and one with a uid considers Bolt receivers alone.
        if (const auto* by_route = std::get_if<ReceiverSelector::ByRoute>(&selector.value)) {
            if (*family != by_route->family) continue;
            wanted = by_route->receiver_uid;
        } else {
            const auto& target = std::get<ReceiverSelector::PairingTarget>(selector.value);
            if (!target.receiver_uid) {
                take_at_once = true;
            } else {
                if (*family != ReceiverFamily::Bolt) continue;
                wanted = *target.receiver_uid;
            }
        }

        if (!take_at_once) {
            std::optional<std::string> uid;
            {
                auto handle = hidpp::subscribe_receiver_events(channel);
                if (!handle) continue;
                // This lock covers the uid read and ends with the block, so the final lock below
                // is a fresh wait.
                auto first_wait = acquire_host_lock(node.id, kHostLockBudget, place);
                auto first_lock = co_await std::move(first_wait);
                if (!first_lock) continue;  // busy in another process: passed over
                auto read = read_receiver_uid(*handle);
                uid = co_await std::move(read);
            }  // the handle and the first lock go here
            if (!uid || !receiver_uid_matches(*uid, wanted)) continue;
        }

        auto final_wait = acquire_host_lock(node.id, kHostLockBudget, place);
        auto final_lock = co_await std::move(final_wait);
        // By now the right receiver is known, so a busy lock is reported instead of moving on to
        // the next node.
        if (!final_lock) co_return err(PairingSessionError::Register{std::string(kHostLockHeldText)});
        co_return LocatedReceiver{std::move(*final_lock), std::move(channel), *family};
    }
    co_return err(PairingSessionError::ReceiverNotFound{});
}

}  // namespace quilmet::device
