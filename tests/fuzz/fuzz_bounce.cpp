// SPDX-License-Identifier: GPL-3.0-or-later
// A message in the user's inbox, as anyone on the Internet may write it: the bounce reader, the
// delivery-status reader, the Message-ID tracking and the bounce book. Whatever the bytes, the
// readers hold their promises and what they write reads back the same.

#include "fuzz_check.h"
#include "mailbox/bounce_log.h"
#include "mailbox/bounce_reader.h"
#include "send/message_tracking.h"

#include <bit>

using namespace quillory;

namespace {

bool isStatus(const std::string& s) {
    std::size_t length = 0;
    return !s.empty() && (s[0] == '4' || s[0] == '5') && mailbox::findStatusCode(s, 0, &length) == 0 &&
           length == s.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytesOf(data, size);

    const mailbox::BounceReport report = mailbox::readBounce(input);
    FUZZ_CHECK((report.kind == mailbox::MessageKind::Bounce) == !report.failed.empty());
    for (const mailbox::RecipientStatus& r : report.failed) {
        FUZZ_CHECK(!r.address.empty());
        FUZZ_CHECK(isStatus(r.status));
    }

    for (const mailbox::RecipientStatus& r : mailbox::parseDeliveryStatus(input)) {
        FUZZ_CHECK(!r.address.empty());
        FUZZ_CHECK(r.status.empty() || isStatus(r.status) || r.status[0] == '2');
    }

    std::size_t length = 0;
    const std::size_t at = mailbox::findStatusCode(input, 0, &length);
    FUZZ_CHECK(at == std::string_view::npos || (at + length <= input.size() && length >= 5));

    if (const auto t = send::parseTrackingId(input)) {
        const auto again = send::parseTrackingId("<" + send::trackingPrefix(*t) + "x@y>");
        FUZZ_CHECK(again);
        FUZZ_CHECK(std::bit_cast<std::uint64_t>(again->started) == std::bit_cast<std::uint64_t>(t->started));
        FUZZ_CHECK(again->statusIndex == t->statusIndex && again->check == t->check);
    }

    const mailbox::BounceBook book = mailbox::parseBounceBook(input);
    const mailbox::BounceBook back = mailbox::parseBounceBook(mailbox::formatBounceBook(book));
    // Doubles compare by their bits: a NaN start time must come back as the same NaN.
    FUZZ_CHECK(mailbox::formatBounceBook(back) == mailbox::formatBounceBook(book));
    FUZZ_CHECK(back.marks.size() == book.marks.size() && back.mailboxes == book.mailboxes && back.seen == book.seen &&
               back.soft == book.soft);
    return 0;
}
