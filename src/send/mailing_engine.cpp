// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/mailing_engine.h"

#include "send/quota_replies.h"

#include <algorithm>
#include <limits>

namespace quillory::send {

MailingEngine::MailingEngine(SmtpClient& primary, EngineOptions options, Notify notify, Clock clock)
    : m_options(options), m_notify(std::move(notify)), m_clock(std::move(clock)) {
    m_options.connections = std::clamp(m_options.connections, 1, maxConnections);
    m_options.maxPerMinute = std::max(0, m_options.maxPerMinute);
    for (int i = 0; i < m_options.connections; ++i) {
        auto c = std::make_unique<Connection>();
        if (i == 0) {
            c->client = &primary;
        } else {
            c->owned = std::make_unique<SmtpClient>(primary.clock());
            c->owned->setHost(primary.host());
            c->owned->setPort(primary.port());
            c->owned->setSecurity(primary.security());
            c->owned->setUserName(primary.userName());
            c->owned->setPassword(primary.password());
            c->owned->setBearerSource(primary.bearerSource());
            c->owned->setVerifyCertificate(primary.verifyCertificate());
            c->owned->setAllowPlainLogin(primary.allowPlainLogin());
            c->owned->setEhloName(primary.ehloName());
            c->owned->setReplyTimeoutSeconds(primary.replyTimeoutSeconds());
            c->client = c->owned.get();
        }
        c->client->setAbandonFlag(&m_abandoned);
        m_connections.push_back(std::move(c));
    }
    m_working = m_options.connections;
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        Connection& c = *m_connections[i];
        c.thread = std::thread([this, &c, i] { work(c, i > 0); });
    }
}

MailingEngine::~MailingEngine() {
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_workAvailable.notify_all();
    for (auto& c : m_connections)
        if (c->thread.joinable()) c->thread.join();
    // The first connection's client is the caller's and outlives the engine.
    for (auto& c : m_connections) c->client->setAbandonFlag(nullptr);
}

void MailingEngine::abandon() {
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        m_queue.clear();
    }
    m_abandoned = true;
    m_workAvailable.notify_all();
    m_changed.notify_all();
}

void MailingEngine::work(Connection& connection, bool openFirst) {
    SmtpClient& client = *connection.client;
    if (openFirst) {
        // Opened only when a row waits that no open connection is free to take: a login that
        // carries nothing still counts against the sessions the server allows.
        {
            std::unique_lock lock(m_mutex);
            const auto rowsForMe = [this] { return m_queue.size() > static_cast<std::size_t>(m_idle); };
            m_workAvailable.wait(lock, [&] { return m_ending || rowsForMe(); });
            if (!rowsForMe()) return;
        }
        bool opened = false;
        try {
            client.connect(m_options.connectTimeoutMs);
            opened = true;
        } catch (const std::exception&) {
        }
        if (!opened) {
            // A server that takes fewer sessions than asked for is served by those it took,
            // rather than failing every row that would have gone to the others.
            {
                std::lock_guard lock(m_mutex);
                --m_working;
            }
            m_changed.notify_all();
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            ++m_idle;
        }
    }
    for (;;) {
        std::uint64_t ticket = 0;
        Delivery delivery;
        std::optional<std::string> dailyLimit;
        bool wakeOwner = false;
        {
            std::unique_lock lock(m_mutex);
            m_workAvailable.wait(lock, [this] { return m_ending || !m_queue.empty(); });
            // A connection that ran dry lets a batch gather, unless the owner has no more for now,
            // so that the two threads do not wake each other for every row. The time limit bounds
            // what that can hold a row back.
            const auto gathered = [this] { return m_ending || m_queue.size() >= batchLocked() || m_released; };
            if (!gathered()) m_workAvailable.wait_for(lock, batchLinger, gathered);
            if (m_queue.empty()) {
                if (m_ending) return;
                continue; // another connection took them
            }
            ticket = m_queue.front().first;
            delivery = std::move(m_queue.front().second);
            m_queue.pop_front();
            if (m_queue.empty()) m_released = false;
            --m_idle;
            dailyLimit = m_dailyLimitReply;
            // The owner waits for half the batch to be gone, not for each delivery.
            wakeOwner = m_roomWaiters > 0 && m_queue.size() <= roomLocked() / 2;
        }
        if (wakeOwner) m_changed.notify_all();
        const auto began = m_clock();
        DeliveryOutcome outcome;
        if (dailyLimit && !delivery.testMode) {
            // Another session with another login would only be refused the same way.
            outcome.reason = *dailyLimit;
            outcome.dailyLimit = true;
            finishDelivery(ticket, std::move(outcome), {});
            continue;
        }
        bool connecting = true;
        try {
            if (!client.isConnected()) client.connect(m_options.connectTimeoutMs);
            connecting = false;
            if (!delivery.testMode) {
                // Throws when the row cannot be accounted for: it then fails without reaching the server.
                if (delivery.starting) delivery.starting();
                client.sendRaw(delivery.sender, delivery.recipients, delivery.data);
            }
            outcome.delivered = true;
        } catch (const SessionRefused& e) {
            outcome.reason = e.what();
        } catch (const TemporaryRefusal& e) {
            outcome.reason = e.what();
            outcome.temporary = true;
        } catch (const OutcomeUnknown& e) {
            outcome.reason = e.what();
            outcome.mayBeDelivered = true;
        } catch (const NetworkError& e) {
            // A server that cannot be reached now got nothing of the message.
            outcome.reason = e.what();
            outcome.temporary = connecting;
        } catch (const std::exception& e) {
            outcome.reason = e.what();
        }
        if (!outcome.delivered && !outcome.mayBeDelivered && isDailyLimitReply(outcome.reason)) {
            outcome.dailyLimit = true;
            outcome.temporary = false;
            std::lock_guard lock(m_mutex);
            if (!m_dailyLimitReply) m_dailyLimitReply = outcome.reason;
        }
        finishDelivery(ticket, std::move(outcome), m_clock() - began);
    }
}

void MailingEngine::finishDelivery(std::uint64_t ticket, DeliveryOutcome outcome,
                                   std::chrono::steady_clock::duration took) {
    bool wake = false;
    bool tell = false;
    {
        std::lock_guard lock(m_mutex);
        deliveryTook(took, outcome.delivered);
        m_done.emplace(ticket, std::move(outcome));
        ++m_idle;
        // Only those who wait for an outcome: the owner filling the queue is woken by the
        // deliveries taken, unless a hold that an outcome ends keeps it.
        wake = m_outcomeWaiters > 0 || (m_roomWaiters > 0 && m_holdUntil != std::chrono::steady_clock::time_point{});
        // Once until the owner looks: it collects every outcome ready when it does.
        tell = !m_notified;
        m_notified = true;
    }
    if (wake) m_changed.notify_all();
    if (tell && m_notify) m_notify();
}

void MailingEngine::deliveryTook(std::chrono::steady_clock::duration took, bool delivered) {
    if (!delivered) {
        // A server that refuses or fails: one at a time again, so that little goes into a refusal.
        m_ahead = 1;
        m_deliveriesTimed = 0;
        return;
    }
    m_deliveryTime = m_deliveriesTimed == 0 ? took : (m_deliveryTime * 7 + took) / 8;
    if (++m_deliveriesTimed < 8) return;
    m_deliveriesTimed = 8;
    const auto mean = std::max(m_deliveryTime, std::chrono::steady_clock::duration(1));
    const auto fit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(aheadBudget) / mean;
    m_ahead = static_cast<int>(std::clamp<std::int64_t>(fit, 1, maxAhead));
}

std::size_t MailingEngine::batchLocked() const {
    return static_cast<std::size_t>(std::max(1, m_ahead / 2));
}

void MailingEngine::releaseLocked() {
    if (m_released || m_queue.empty()) return;
    m_released = true;
    m_workAvailable.notify_all();
}

void MailingEngine::release() {
    std::lock_guard lock(m_mutex);
    releaseLocked();
}

std::size_t MailingEngine::roomLocked() const {
    return static_cast<std::size_t>(std::max(1, m_working)) * static_cast<std::size_t>(m_ahead);
}

void MailingEngine::setPace(std::chrono::steady_clock::duration interval) {
    std::lock_guard lock(m_mutex);
    m_pace = std::max(interval, std::chrono::steady_clock::duration::zero());
    // The delivery just handed over counts: the next keeps the pace from it.
    if (m_lastHandOver) m_nextAllowed = std::max(m_nextAllowed, *m_lastHandOver + m_pace);
}

void MailingEngine::resumeAfterDailyLimit() {
    std::lock_guard lock(m_mutex);
    m_dailyLimitReply.reset();
}

bool MailingEngine::hasRoomLocked(std::chrono::steady_clock::time_point now) const {
    // Deliveries waiting keep each connection busy while the next rows are prepared, and no
    // more than go out in a moment: Pause and Stop leave little behind them.
    // An outcome ready ends a hold: it may change what the owner has to hand over.
    const bool held = now < m_holdUntil && m_done.count(m_nextOutcome) == 0;
    return m_queue.size() < roomLocked() && now >= m_nextAllowed && !held;
}

bool MailingEngine::hasRoom() {
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    return hasRoomLocked(now);
}

bool MailingEngine::rateLimited() {
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    return now < m_nextAllowed;
}

bool MailingEngine::waitForRoom(std::chrono::milliseconds maxWait) {
    const auto deadline = m_clock() + maxWait;
    std::unique_lock lock(m_mutex);
    // Once the queue was found full, the owner comes back when half of it is gone, to hand over
    // a batch rather than a row per wake-up.
    std::size_t lowWater = std::numeric_limits<std::size_t>::max();
    for (;;) {
        const auto now = m_clock();
        if (hasRoomLocked(now) && m_queue.size() <= lowWater) return true;
        if (m_woken || now >= deadline) {
            m_woken = false;
            return hasRoomLocked(now) && m_queue.size() <= lowWater;
        }
        if (m_queue.size() >= roomLocked()) lowWater = std::min(lowWater, roomLocked() / 2);
        // The condition variable's own clock: the engine's clock only decides what is due.
        auto wait = deadline - now;
        if (now < m_nextAllowed) wait = std::min(wait, m_nextAllowed - now);
        if (now < m_holdUntil) wait = std::min(wait, m_holdUntil - now);
        releaseLocked();
        ++m_roomWaiters;
        m_changed.wait_for(lock, wait);
        --m_roomWaiters;
    }
}

void MailingEngine::wake() {
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
        releaseLocked();
    }
    m_changed.notify_all();
}

void MailingEngine::holdUntil(std::chrono::steady_clock::time_point until) {
    {
        std::lock_guard lock(m_mutex);
        m_holdUntil = until;
    }
    m_changed.notify_all();
}

void MailingEngine::handOver(Delivery delivery) {
    const auto now = m_clock();
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        auto interval = m_pace;
        if (m_options.maxPerMinute > 0)
            interval = std::max(interval, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::minutes(1)) *
                                              std::max(1, delivery.weight) / m_options.maxPerMinute);
        if (interval > std::chrono::steady_clock::duration::zero())
            m_nextAllowed = std::max(now, m_nextAllowed) + interval;
        m_lastHandOver = now;
        m_queue.emplace_back(m_nextTicket++, std::move(delivery));
        wake = m_queue.size() == 1 || m_queue.size() >= batchLocked() || m_released;
    }
    // Every idle thread looks: one that is not open yet may not be the one to take it.
    if (wake) m_workAvailable.notify_all();
}

std::optional<DeliveryOutcome> MailingEngine::takeOutcome() {
    std::lock_guard lock(m_mutex);
    m_notified = false;
    auto it = m_done.find(m_nextOutcome);
    if (it == m_done.end()) return std::nullopt;
    DeliveryOutcome outcome = std::move(it->second);
    m_done.erase(it);
    ++m_nextOutcome;
    return outcome;
}

std::optional<DeliveryOutcome> MailingEngine::waitOutcome() {
    std::unique_lock lock(m_mutex);
    m_notified = false;
    if (m_nextOutcome == m_nextTicket) return std::nullopt;
    releaseLocked();
    ++m_outcomeWaiters;
    m_changed.wait(lock, [this] { return m_done.count(m_nextOutcome) > 0; });
    --m_outcomeWaiters;
    auto it = m_done.find(m_nextOutcome);
    DeliveryOutcome outcome = std::move(it->second);
    m_done.erase(it);
    ++m_nextOutcome;
    return outcome;
}

int MailingEngine::inFlight() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_nextTicket - m_nextOutcome);
}

} // namespace quillory::send
