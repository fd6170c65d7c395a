// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/address_list.h"

#include "text/error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quillory::send {
namespace {

// One accepted cell: the typed text, the mailboxes expected as (display name, address) pairs, and
// the header items expected, which are the form each list item takes in the outgoing header.
struct GoodCell {
    const char* cell;
    std::vector<Mailbox> mailboxes;
    std::vector<std::string> headerItems;
};

// The cases pin several rules. A parenthesised comment becomes the name only when there is no
// other name, and is dropped beside an angle-bracket form. A name containing "." is quoted in the
// header. Empty items between commas vanish. A group stays one header item while its members join
// the mailboxes. A non-ASCII name goes out as an encoded word.
TEST(AddressList, ReadsTheFormsPeopleType) {
    const GoodCell cases[] = {
        {"ann@example.com", {{"", "ann@example.com"}}, {"ann@example.com"}},
        {"  <ann@example.com>  ", {{"", "ann@example.com"}}, {"ann@example.com"}},
        {"Ann Smith <ann@example.com>", {{"Ann Smith", "ann@example.com"}}, {"Ann Smith <ann@example.com>"}},
        {"\"Smith, Ann\" <ann@example.com>, bob@example.com",
         {{"Smith, Ann", "ann@example.com"}, {"", "bob@example.com"}},
         {"\"Smith, Ann\" <ann@example.com>", "bob@example.com"}},
        {"bob@example.com (Bob Jones)", {{"Bob Jones", "bob@example.com"}}, {"Bob Jones <bob@example.com>"}},
        {"(work) Ann <ann@example.com> (home)", {{"Ann", "ann@example.com"}}, {"Ann <ann@example.com>"}},
        {"J. Smith <j.smith@mail.example.com>",
         {{"J. Smith", "j.smith@mail.example.com"}},
         {"\"J. Smith\" <j.smith@mail.example.com>"}},
        {" ann@example.com ,, bob@example.com, ",
         {{"", "ann@example.com"}, {"", "bob@example.com"}},
         {"ann@example.com", "bob@example.com"}},
        {"Friends: ann@example.com, Bob <bob@example.com>;, carl@example.com",
         {{"", "ann@example.com"}, {"Bob", "bob@example.com"}, {"", "carl@example.com"}},
         {"Friends: ann@example.com, Bob <bob@example.com>;", "carl@example.com"}},
        {"\"a \\\"b\\\" c\"@example.com", {{"", "\"a \\\"b\\\" c\"@example.com"}}, {"\"a \\\"b\\\" c\"@example.com"}},
        {"Jos\xC3\xA9 <jose@example.com>",
         {{"Jos\xC3\xA9", "jose@example.com"}},
         {"=?utf-8?Q?Jos=C3=A9?= <jose@example.com>"}},
        // A domain in Unicode goes out in its ASCII form; a local part outside ASCII as it is.
        {"ann@B\xC3\xBC"
         "cher.example",
         {{"", "ann@xn--bcher-kva.example"}},
         {"ann@xn--bcher-kva.example"}},
        {"jos\xC3\xA9@example.com", {{"", "jos\xC3\xA9@example.com"}}, {"jos\xC3\xA9@example.com"}},
        {"x@[192.0.2.1]", {{"", "x@[192.0.2.1]"}}, {"x@[192.0.2.1]"}},
        {"x@[IPv6:2001:db8::1]", {{"", "x@[IPv6:2001:db8::1]"}}, {"x@[IPv6:2001:db8::1]"}},
        {"x@[ipv6:::ffff:192.0.2.1]", {{"", "x@[ipv6:::ffff:192.0.2.1]"}}, {"x@[ipv6:::ffff:192.0.2.1]"}},
        {"x@[IPv6:1:2:3:4:5:6:7:8]", {{"", "x@[IPv6:1:2:3:4:5:6:7:8]"}}, {"x@[IPv6:1:2:3:4:5:6:7:8]"}},
    };
    for (const GoodCell& c : cases) {
        SCOPED_TRACE(c.cell);
        // Both lists are compared whole, so their order and count must match exactly.
        AddressList list = parseAddressList(c.cell);
        EXPECT_EQ(list.mailboxes, c.mailboxes);
        EXPECT_EQ(list.headerItems, c.headerItems);
    }
}

TEST(AddressList, RefusesCellsThatAreNotAddressLists) {
    // Each pair holds a refused cell and a piece of text its error message must contain, not the
    // full message.
    const std::pair<const char*, const char*> cases[] = {
        {"", "no e-mail address in \"\""},
        {"   ", "no e-mail address"},
        {"undisclosed-recipients:;", "no e-mail address"},
        {"Ann Smith", "(no @)"},
        {"ann@example.com\r\nRCPT TO:<evil@example.com>", "contains a line break"},
        {"ann@example.com\nbob@example.com", "contains a line break"},
        {"ann@example.com\r", "contains a line break"},
        {"ann@example.com, not an address", "invalid e-mail address"},
        {"ann@example.com; bob@example.com", "unexpected \";\""},
        {"Ann <ann@example.com", "invalid e-mail address"},
        {"\"Ann <ann@example.com>", "unclosed quotation mark"},
        {"ann@example.com (note", "unclosed comment"},
        {"ann@\xE2\x98\x83.example", "is not a valid international domain name"},
        // A no-break space would map to a space, which must never reach RCPT TO.
        {"ann@8\xC2\xA0" "x.example", "is not a valid international domain name"},
        {"ann@o\xC3\xA4?.example", "is not a valid international domain name"}, // IDNA would drop the "?"
        {"a..b@example.com", "invalid e-mail address"},
        {"ann@", "invalid e-mail address"},
        {"@example.com", "invalid e-mail address"},
        {"Group: ann@example.com", "unclosed group"},
        // Domain literals hold an address and nothing else: no blank, no ">", no second "@".
        {"victim@[127.0.0.1> NOTIFY=SUCCESS ORCPT=rfc822;spy@example.org]", "is not an IPv4 or IPv6 address"},
        {"x@[192.0.2.256]", "is not an IPv4 or IPv6 address"},
        {"x@[192.0.2]", "is not an IPv4 or IPv6 address"},
        {"x@[ 192.0.2.1]", "is not an IPv4 or IPv6 address"},
        {"x@[0192.0.2.1]", "is not an IPv4 or IPv6 address"},
        {"x@[example.org]", "is not an IPv4 or IPv6 address"},
        {"x@[tag:anything]", "is not an IPv4 or IPv6 address"},
        {"x@[IPv6:1::2::3]", "is not an IPv4 or IPv6 address"},
        {"x@[IPv6:1:2:3:4:5:6:7::]", "is not an IPv4 or IPv6 address"},
        {"x@[IPv6:12345::1]", "is not an IPv4 or IPv6 address"},
        {"x@[]", "is not an IPv4 or IPv6 address"},
    };
    for (const auto& [cell, expected] : cases) {
        SCOPED_TRACE(cell);
        // ADD_FAILURE does not stop the test, so one wrongly accepted cell still lets the
        // remaining cases run.
        try {
            parseAddressList(cell);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            // The message quotes the cell, but never with a line break in it.
            EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string::npos);
        }
    }
}

TEST(SenderAddress, OnlyOneBareAddressIsAccepted) {
    // An empty expected text means the address is accepted. Otherwise it is the start of the
    // message senderAddressProblem must return. In the line-break case, CRLF appears in the quoted
    // address as a single space.
    const std::pair<const char*, const char*> cases[] = {
        {"me@example.org", ""},
        {" <me@example.org> ", ""},
        {"Hans <me@example.org>",
         "the from address \"Hans <me@example.org>\" must be the address alone; the name goes in the from name"},
        {"me@example.org (Hans)",
         "the from address \"me@example.org (Hans)\" must be the address alone; the name goes in the from name"},
        {"me@example.org, you@example.org",
         "the from address \"me@example.org, you@example.org\" holds more than one address"},
        {"me@example.org\r\nRCPT TO:<x@example.org>",
         "the from address is not valid: the address \"me@example.org RCPT TO:<x@example.org>\" contains a line break"},
        {"m\x01@example.org", "the from address is not valid: "},
        {"me at example.org", "the from address is not valid: "},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(address);
        const std::string problem = senderAddressProblem(address);
        // Parser messages are checked with the cells; here only that the sender check passes them on.
        EXPECT_EQ(problem.substr(0, std::string_view(expected).size()), expected);
        EXPECT_EQ(problem.empty(), *expected == '\0');
    }
}

TEST(AddressList, FoundCellsAndOverlongAddressesFail) {
    std::ifstream in(std::string(QUILLORY_TEST_DATA) + "/address_cell_literal_holding_angle_bracket.txt",
                     std::ios::binary);
    // The file is read whole in binary. If the file were missing, the stream would yield an empty
    // string, which the next assertion catches.
    const std::string found((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(found.empty());
    const std::string local64(64, 'a'), label63(63, 'b');
    // The domain is 63·3 + 3 dots + 61 = 253 characters. Appending "cc" gives a 255-character
    // domain whose last label is still 63 long, so only the domain's total length is at fault.
    const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c');
    EXPECT_EQ(parseAddressList(local64 + "@example.org").addresses(),
              std::vector<std::string>{local64 + "@example.org"});
    for (const std::string& cell :
         {found, local64 + "a@example.org", "a@" + domain253 + "cc", local64 + "@" + domain253}) {
        SCOPED_TRACE(cell);
        EXPECT_THROW(parseAddressList(cell), Error);
    }
}

} // namespace
} // namespace quillory::send
