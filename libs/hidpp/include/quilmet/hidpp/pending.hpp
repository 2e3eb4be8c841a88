#pragma once
// The per-channel pending-request table: requests in flight (oldest first), late-reply entries
// of requests that ended without their reply, and the wake signals of parked submissions.
//
// Lock rule: the table's mutex is a leaf. Under it run only list work, byte comparisons, matcher
// calls and one-shot sends (whose completions are posted to the waiter, never run inline). No
// log line and no observer call is made under it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/sync.hpp"
#include "quilmet/hidpp/clock.hpp"
#include "quilmet/hidpp/detail/oneshot.hpp"

namespace quilmet::hidpp {

// How long the header of a request that ended without its reply stays reserved.
inline constexpr Duration kLateReplyWindow = std::chrono::seconds(1);

// True when a received message answers the request (reply or error frame). Runs on the reader
// thread under the table lock: it must not block, lock or throw.
using ReplyMatcher = std::function<bool(const HidppMessage&)>;

using ReplySender = detail::OneShotSender<HidppMessage>;
using ReplyReceiver = detail::OneShotReceiver<HidppMessage>;
using WakeSender = detail::OneShotSender<void>;
using WakeReceiver = detail::OneShotReceiver<void>;

struct PendingEntry {
    ReplyMatcher matcher;
    std::uint64_t request_id = 0;
    // Further replies the matcher will accept after the first, to be swallowed (absorbed
    // late entries of identical repeatable requests).
    std::uint64_t extra_reply_count = 0;
    ReplySender reply_slot;
    Header header{};
    HidppMessage message;
    bool repeatable = false;
};

struct LateReplyEntry {
    TimePoint deadline;
    ReplyMatcher matcher;
    std::uint64_t remaining = 1;
    Header header{};
    HidppMessage message;
};

// The lists, reachable only through PendingTable::lock().
struct PendingLists {
    std::deque<PendingEntry> in_flight;
    std::vector<LateReplyEntry> late_replies;
    std::vector<WakeSender> parked_waiters;
};

class PendingTable {
public:
    class Locked {
    public:
        PendingLists* operator->() const { return lists_; }
        PendingLists& operator*() const { return *lists_; }

    private:
        friend class PendingTable;
        Locked(Mutex::Guard g, PendingLists& l) : guard_(std::move(g)), lists_(&l) {}
        Mutex::Guard guard_;
        PendingLists* lists_;
    };

    // lock_pending_table: the table's one lock, through `lock` ("mutex poisoned" is fatal).
    Locked lock_table() { return Locked(lock(mutex_), lists_); }

private:
    Mutex mutex_;
    PendingLists lists_;
};

struct Registered {};
struct HeaderInFlight {
    PendingEntry entry;
};
struct RepliesOutstanding {
    PendingEntry entry;
    TimePoint deadline;  // the latest among the blocking late entries
};
using RegistrationResult = std::variant<Registered, HeaderInFlight, RepliesOutstanding>;

// Prunes late entries whose deadline is at or before `now`, then registers the entry or hands it
// back. A same-header late entry blocks unless the request is repeatable and its message is
// identical; identical ones are absorbed into the entry's extra-reply count.
RegistrationResult prune_and_match_pending(PendingLists& lists, PendingEntry entry, TimePoint now);

// Empties parked_waiters, sending on each (a gone waiter is ignored).
void wake_parked_requests(PendingLists& lists);

// Withdraws the in-flight request with this id, if still there: it becomes a late entry
// (now + 1 s, remaining = extra + 1), its reply slot closes and parked requests wake.
// Returns whether an entry was withdrawn.
bool retire_pending_request(PendingTable& table, std::uint64_t request_id, TimePoint now);

struct DispatchResult {
    std::optional<std::uint64_t> completed;  // the request this message answered
    bool stale = false;                      // swallowed as the late reply of a withdrawn request
    std::size_t pending_count = 0;           // in-flight entries before any removal
};

// Offers a received message to the in-flight matchers (oldest first), then to the late ones.
DispatchResult dispatch_reply(PendingTable& table, const HidppMessage& message, TimePoint now);

}  // namespace quilmet::hidpp
