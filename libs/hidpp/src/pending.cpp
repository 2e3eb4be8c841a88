/*
 * Matches incoming replies to waiting requests. A registered request sits in in_flight until its
 * reply completes it or it is retired; a retired one leaves a late-reply entry that absorbs the
 * answers still owed, so they are not taken for a later request's. Completing, retiring or using
 * up an entry wakes the parked waiters. The lists are shared and guarded by the table's lock.
 */
#include "quilmet/hidpp/pending.hpp"

#include <algorithm>

namespace quilmet::hidpp {

// Works on the bare lists, so the caller must hold the lock. A refusal hands the entry back, ready
// for another attempt.
RegistrationResult prune_and_match_pending(PendingLists& lists, PendingEntry entry, TimePoint now) {
    std::erase_if(lists.late_replies, [now](const LateReplyEntry& e) { return e.deadline <= now; });

    for (const auto& e : lists.in_flight) {
        if (e.header == entry.header) return HeaderInFlight{std::move(entry)};
    }

    std::optional<TimePoint> blocked_until;
    for (const auto& late : lists.late_replies) {
        if (late.header != entry.header) continue;
        bool identical = entry.repeatable && late.message == entry.message;
        // Keeps the latest deadline, because each conflicting entry has to be gone first:
        // deadlines 5 and 8 give 8.
        if (!identical) blocked_until = blocked_until ? std::max(*blocked_until, late.deadline) : late.deadline;
    }
    if (blocked_until) return RepliesOutstanding{std::move(entry), *blocked_until};

    // Identical repeatable requests share one answer stream: the earlier request's reply now
    // answers this one, and this one's own reply (and any still owed) is swallowed later.
    std::erase_if(lists.late_replies, [&](const LateReplyEntry& late) {
        if (late.header != entry.header) return false;
        entry.extra_reply_count += late.remaining;
        return true;
    });
    lists.in_flight.push_back(std::move(entry));
    return Registered{};
}

void wake_parked_requests(PendingLists& lists) {
    for (auto& waiter : lists.parked_waiters) waiter.send();
    // Clearing keeps a later wake from signalling the same waiter twice.
    lists.parked_waiters.clear();
}

// Returns false when the request is no longer in flight, for instance because its reply arrived
// first.
bool retire_pending_request(PendingTable& table, std::uint64_t request_id, TimePoint now) {
    auto locked = table.lock_table();
    auto& in_flight = locked->in_flight;
    auto it = std::find_if(in_flight.begin(), in_flight.end(),
                           [request_id](const PendingEntry& e) { return e.request_id == request_id; });
    if (it == in_flight.end()) return false;
    PendingEntry entry = std::move(*it);
    in_flight.erase(it);
    // The request's own reply is owed along with those it inherited: with an extra_reply_count of
    // 1, two replies will be swallowed.
    locked->late_replies.push_back(LateReplyEntry{
        .deadline = now + kLateReplyWindow,
        .matcher = std::move(entry.matcher),
        .remaining = entry.extra_reply_count + 1,
        .header = entry.header,
        .message = entry.message,
    });
    entry.reply_slot.close();
    wake_parked_requests(*locked);
    return true;
}

DispatchResult dispatch_reply(PendingTable& table, const HidppMessage& message, TimePoint now) {
    DispatchResult result;
    auto locked = table.lock_table();
    auto& in_flight = locked->in_flight;
    result.pending_count = in_flight.size();

    // In-flight requests are tried before late entries, so an inherited reply can answer the live
    // request.
    auto it = std::find_if(in_flight.begin(), in_flight.end(),
                           [&](const PendingEntry& e) { return e.matcher(message); });
    if (it != in_flight.end()) {
        PendingEntry entry = std::move(*it);
        in_flight.erase(it);
        entry.reply_slot.send(message);  // a waiter that gave up just loses it
        if (entry.extra_reply_count > 0) {
            locked->late_replies.push_back(LateReplyEntry{
                .deadline = now + kLateReplyWindow,
                .matcher = std::move(entry.matcher),
                .remaining = entry.extra_reply_count,
                .header = entry.header,
                .message = entry.message,
            });
        }
        wake_parked_requests(*locked);
        result.completed = entry.request_id;
        return result;
    }

    auto& late = locked->late_replies;
    auto lit = std::find_if(late.begin(), late.end(), [&](const LateReplyEntry& e) { return e.matcher(message); });
    if (lit != late.end()) {
        result.stale = true;
        // The last owed reply removes the entry, which may unblock a parked request.
        if (--lit->remaining == 0) {
            late.erase(lit);
            wake_parked_requests(*locked);
        }
    }
    return result;
}

}  // namespace quilmet::hidpp
