// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Hands messages to the SMTP server on threads of its own, over one or more connections, so
// that whoever prepares the rows (the window's thread, the command-line tool) never waits for
// the network. Deliveries are numbered in the order they are handed over and their outcomes
// are given back in that order, whatever order the connections finish in.

#include "send/smtp_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillory::send {

inline constexpr int maxConnections = 8;

struct EngineOptions {
    int connections = 1;  // 1..maxConnections
    int maxPerMinute = 0; // 0: no limit
    int connectTimeoutMs = 1000;
};

struct Delivery {
    std::string sender;
    std::vector<std::string> recipients;
    std::string data;      // the composed message
    bool testMode = false; // connect only, hand nothing over
    // What the delivery counts for against the rate limit: 1, or its recipients where the
    // limit counts those.
    int weight = 1;
    // Called on the connection's thread just before the message goes to the server; an exception
    // from it fails the delivery, which then never reaches the server.
    std::function<void()> starting = {};
};

struct DeliveryOutcome {
    bool delivered = false;
    std::string reason; // why not
    // Not delivered, and the server meant "not now" (or could not be reached): the same
    // delivery may be handed over again later.
    bool temporary = false;
    // Not known: the end of the message went out and no reply came. Never handed over again.
    bool mayBeDelivered = false;
    // Not delivered because the server's daily limit is reached: the server said so to this
    // delivery, or to an earlier one and this one was never handed to it. `reason` is that reply.
    bool dailyLimit = false;
};

class MailingEngine final {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Called on an engine thread whenever an outcome is ready; it must not call back into
    // the engine's waiting functions, only tell the owner to collect.
    using Notify = std::function<void()>;

    // `primary` is an open (or openable) client set up by the caller; it carries the first
    // connection and stays the caller's after the engine is gone, so its connection outlives
    // the mailing. Further connections copy its settings and are opened on their threads when
    // a delivery waits that no open connection is free to take; one that cannot be opened takes
    // no rows, the others carry the mailing.
    MailingEngine(SmtpClient& primary, EngineOptions options, Notify notify = {},
                  Clock clock = &std::chrono::steady_clock::now);
    // Waits for the deliveries already handed over (each is limited by the clients' time-outs)
    // and ends the extra connections.
    ~MailingEngine();
    // The deliveries under way end at their next chance, as if their connections broke, and
    // nothing more is delivered: the owner no longer waits for their outcomes.
    void abandon();
    MailingEngine(const MailingEngine&) = delete;
    MailingEngine& operator=(const MailingEngine&) = delete;

    // Whether a delivery may be handed over now: a connection is free or about to be, and
    // the rate limit allows one more.
    bool hasRoom();
    // True while the rate limit alone keeps the next delivery back.
    bool rateLimited();
    // Waits until hasRoom or `maxWait` passed or wake() was called; returns hasRoom().
    bool waitForRoom(std::chrono::milliseconds maxWait);
    void wake();
    // No room until `until` or until the next outcome is ready, whichever comes first: the owner
    // has nothing to hand over before then (rows waiting to be tried again, a daily limit).
    void holdUntil(std::chrono::steady_clock::time_point until);
    // The engine's clock, by which holds and waits are timed.
    std::chrono::steady_clock::time_point now() const { return m_clock(); }
    // At least this long between two deliveries from now on, on top of the rate limit: the pace
    // a server that refused rows for now was found to take them at.
    void setPace(std::chrono::steady_clock::duration interval);
    // After a reply that says the server's daily limit is reached, nothing more goes to the server
    // (each delivery comes back at once with that reply) until this is called.
    void resumeAfterDailyLimit();

    // Takes the next number in order. Never blocks on the network. Deliveries may wait for a few
    // more to go with them, until the owner waits (for room or an outcome) or calls release().
    void handOver(Delivery delivery);
    void release();

    // The outcome of the oldest delivery not yet taken, once it is known.
    std::optional<DeliveryOutcome> takeOutcome();
    // Blocks until the oldest delivery's outcome is known; nullopt when nothing is in flight.
    std::optional<DeliveryOutcome> waitOutcome();
    // Handed over and not yet taken.
    int inFlight();

private:
    struct Connection {
        SmtpClient* client = nullptr;
        std::unique_ptr<SmtpClient> owned;
        std::thread thread;
    };
    void work(Connection& connection, bool openFirst);
    bool hasRoomLocked(std::chrono::steady_clock::time_point now) const;
    void finishDelivery(std::uint64_t ticket, DeliveryOutcome outcome, std::chrono::steady_clock::duration took);

    EngineOptions m_options;
    Notify m_notify;
    Clock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_workAvailable;
    std::condition_variable m_changed;
    bool m_ending = false;
    std::atomic<bool> m_abandoned{false};
    bool m_woken = false;
    int m_working = 0; // connections that take rows
    int m_idle = 1;    // open connections holding no delivery; the first counts as open from the start
    std::deque<std::pair<std::uint64_t, Delivery>> m_queue;
    std::map<std::uint64_t, DeliveryOutcome> m_done;
    std::uint64_t m_nextTicket = 0;
    std::uint64_t m_nextOutcome = 0;
    std::chrono::steady_clock::time_point m_nextAllowed{};
    std::chrono::steady_clock::time_point m_holdUntil{};
    std::chrono::steady_clock::duration m_pace{};
    std::optional<std::chrono::steady_clock::time_point> m_lastHandOver;
    std::optional<std::string> m_dailyLimitReply;
    std::vector<std::unique_ptr<Connection>> m_connections;
    // Batches, so that the threads seldom wait on each other: deliveries that may wait per
    // connection (as many as go out in aheadBudget, by the time deliveries have taken), and the
    // owner, once it found no room, woken only when half of them are gone.
    static constexpr std::chrono::milliseconds aheadBudget{20};
    static constexpr int maxAhead = 64;
    std::size_t roomLocked() const;
    // A connection that ran dry takes rows again once this many wait, or once released.
    std::size_t batchLocked() const;
    static constexpr std::chrono::milliseconds batchLinger{2};
    void releaseLocked();
    bool m_released = false; // the owner hands over no more for now: the rows waiting go
    void deliveryTook(std::chrono::steady_clock::duration took, bool delivered);
    int m_ahead = 1;
    std::chrono::steady_clock::duration m_deliveryTime{}; // a running mean
    int m_deliveriesTimed = 0;
    int m_roomWaiters = 0;
    int m_outcomeWaiters = 0;
    bool m_notified = false; // the owner was told of an outcome it has not looked for since
};

} // namespace quillory::send
