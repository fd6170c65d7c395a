// SPDX-License-Identifier: GPL-3.0-or-later
#include "send/message.h"

#include "send_test_util.h"
#include "smtp_server_fixture.h"
#include "text/code_page.h"
#include "text/error.h"
#include "text/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace quillory::send {
namespace {

using quillory::smtptest::MimeDump;
using quillory::smtptest::parseMime;
using test::headerBlock;
using test::linesAreWellFormed;
using test::withCrLf;

// These cases were written in Windows-1252, whose bytes they spell out; UTF-8 has cases of its own.
class MessageInWindows1252 : public ::testing::Test {
    // Held for the whole life of each test in this fixture, so every case composes under the
    // Windows-1252 code page and the "\xE9"-style literals in these tests are read as that page's
    // characters.
    text::ScopedCodePage m_page{text::CodePage::windows1252()};
};

// Tuesday 5 March 2024, 13:04:05 UTC, shown at UTC+1.
MessageTime fixedTime() {
    using namespace std::chrono;
    // The second field is an offset in minutes east of UTC. Worked through: 13:04:05 UTC plus 60
    // minutes is shown as 14:04:05 with "+0100", the exact Date that
    // PlainAsciiMessageHasEveryHeaderAndItsLines expects.
    return MessageTime{sys_days{year{2024} / 3 / 5} + hours{13} + minutes{4} + seconds{5}, 60};
}

// Returns false at the first byte of 0x80 or above, and true for an empty view. The tests use it
// to prove that a header block carries 8-bit text only in encoded form.
bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The baseline message for most cases: each test overrides only the field it exercises. The
// recipient cell is given as "Name <address>" so that both the display name and the address reach
// the To header.
Message simpleMessage() {
    Message m;
    m.setSubject("Hello");
    m.setSenderName("Ann Smith");
    m.setSenderAddress("ann@example.com");
    m.setRecipientsFromCell("Bob Jones <bob@example.com>");
    m.setBodyLines({"Dear Bob,", "", "see you."});
    return m;
}

// A throwaway directory for attachment files. mkdtemp makes it under a unique name, and the
// destructor removes the whole tree, so every file that write() made there goes with it.
class TempDir {
public:
    TempDir() {
        // This must be a writable array, because mkdtemp overwrites the trailing XXXXXX in place
        // with the name it chose.
        char t[] = "/tmp/quillory-msg-XXXXXX";
        if (!mkdtemp(t)) throw std::runtime_error("mkdtemp");
        m_path = t;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    // Writes a file whose name is Windows-1252 text; returns its path as program text.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string path = m_path.string() + "/" + name;
        // Opening goes through text::nativePath, but the path returned on the next line is the
        // unconverted program text. That is the form addAttachment receives in these tests.
        std::ofstream(text::nativePath(path), std::ios::binary) << bytes;
        return path;
    }

private:
    std::filesystem::path m_path;
};

TEST_F(MessageInWindows1252, PlainAsciiMessageHasEveryHeaderAndItsLines) {
    Message m = simpleMessage();
    std::string raw = m.compose(fixedTime());
    EXPECT_TRUE(linesAreWellFormed(raw));

    MimeDump d = parseMime(raw);
    // gtest evaluates the streamed message only when the expectation fails, so front() is reached
    // only when defects holds at least one entry.
    EXPECT_TRUE(d.defects.empty()) << d.defects.front();
    EXPECT_EQ(d.header("date"), "Tue, 05 Mar 2024 14:04:05 +0100");
    EXPECT_EQ(d.header("from"), "Ann Smith <ann@example.com>");
    EXPECT_EQ(d.header("to"), "Bob Jones <bob@example.com>");
    EXPECT_EQ(d.header("subject"), "Hello");
    EXPECT_EQ(d.header("mime-version"), "1.0");
    // Only the domain is checked, because the local part of the Message-ID differs from one
    // compose to the next.
    EXPECT_NE(d.header("message-id").find("@example.com>"), std::string::npos);
    ASSERT_EQ(d.parts.size(), 1u);
    EXPECT_EQ(d.parts[0].contentType, "text/plain");
    EXPECT_EQ(d.parts[0].charset, "windows-1252");
    EXPECT_EQ(d.parts[0].transferEncoding, "7bit");
    EXPECT_EQ(withCrLf(d.parts[0].payload), "Dear Bob,\r\n\r\nsee you.\r\n");

    // Composing the same message at the same fixed time must still give a new Message-ID. The ID
    // therefore cannot be derived from the time and the fields alone.
    std::string again = m.compose(fixedTime());
    EXPECT_NE(parseMime(again).header("message-id"), d.header("message-id"));
}

TEST_F(MessageInWindows1252, BodyThatIsNotShortAsciiGoesQuotedPrintable) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string expected;
    };
    // These 2000 plain ASCII bytes exceed the 998-octet line limit, so even a message that is pure
    // ASCII must go quoted-printable.
    const std::string longAscii(2000, 'a');
    // 300 bytes of 0xE9 form one line that is both 8-bit and long, so the encoder has to use soft
    // breaks inside a run of escapes.
    const std::string long8bit = std::string(300, '\xE9') + " end ";
    const Case cases[] = {
        {"8-bit",
         {"Caf\xE9 cr\xE8me", "1 + 1 = 2", "trailing blank "},
         "Caf\xE9 cr\xE8me\r\n1 + 1 = 2\r\ntrailing blank \r\n"},
        {"long 8-bit line", {long8bit}, long8bit + "\r\n"},
        {"ASCII line beyond 998 bytes", {longAscii, "x"}, longAscii + "\r\nx\r\n"},
        {"control byte", {std::string("bell\x07")}, "bell\x07\r\n"},
        {"breaks inside an entry", {"one\r\ntwo\nthree\rfour\xE9"}, "one\r\ntwo\r\nthree\r\nfour\xE9\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = simpleMessage();
        m.setBodyLines(c.lines);
        std::string raw = m.compose(fixedTime());
        // The encoded lines must pass with a limit of 78, while the decoded payload on the last
        // line must still equal the entries joined by CRLF. For the last case, CR, LF and CRLF
        // inside a single entry each become one CRLF.
        EXPECT_TRUE(linesAreWellFormed(raw, 78));
        MimeDump d = parseMime(raw);
        EXPECT_TRUE(d.defects.empty());
        ASSERT_EQ(d.parts.size(), 1u);
        EXPECT_EQ(d.parts[0].transferEncoding, "quoted-printable");
        EXPECT_EQ(d.parts[0].charset, "windows-1252");
        EXPECT_EQ(withCrLf(d.parts[0].payload), c.expected);
    }
}

// flowedLines wraps at blanks and keeps the blank at the end of each soft line. It drops blanks
// before a hard break, except in the "-- " separator. It stuffs one blank before a line that
// starts with a blank, ">" or "From ". Worked: at width 20, "The quick brown fox " is exactly 20
// characters with its blank, so "jumps" opens the next line.
TEST(FlowedLines, WrapAtBlanksKeepTheBlankAsTheSoftBreakAndStuffWhatReadersWouldMisread) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"paragraph",
         "The quick brown fox jumps over the lazy dog",
         20,
         {"The quick brown fox ", "jumps over the lazy ", "dog"}},
        {"a word longer than the width is not cut",
         "a verylongwordthatexceedswidth end",
         10,
         {"a ", "verylongwordthatexceedswidth ", "end"}},
        {"a run of blanks stays with the line it ends", "aaaa    bbbb", 6, {"aaaa    ", "bbbb"}},
        {"blanks before a hard break would make it soft", "blanks   \r\n   \r\nnext  ", 76, {"blanks", "", "next"}},
        {"signature separator keeps its blank", "Regards\r\n-- \r\nAnn\r\n", 76, {"Regards", "-- ", "Ann"}},
        {"no soft line reads as a signature separator", "-- abcdefghij", 5, {"-- abcdefghij"}},
        {"stuffing",
         " indented\r\n>not quoted\r\nFrom here\r\nFromage",
         76,
         {"  indented", " >not quoted", " From here", "Fromage"}},
        {"stuffing of a wrapped piece", "xx From yy", 3, {"xx ", " From ", "yy"}},
        {"every kind of line break, the last one ending the text", "a\rb\nc\r\n", 76, {"a", "b", "c"}},
        {"empty lines", "\r\n\r\n", 76, {"", ""}},
        {"empty text", "", 76, {""}},
        {"width 0 does not wrap", "one two three ", 0, {"one two three"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Width 0 never wraps, yet the trailing blank of "one two three " is still dropped,
        // because the end of the text is a hard break.
        EXPECT_EQ(flowedLines(c.text, c.width), c.lines);
    }
}

TEST_F(MessageInWindows1252, FlowedBodyIsMarkedAndReadsBackAsItsParagraphs) {
    std::string paragraph;
    // The umlauts and sharp s are 8-bit in Windows-1252, so the flowed body must also be
    // quoted-printable. These tests check both encodings together.
    const std::string greeting = std::string("Gr\xFC\xDF") + "e aus K\xF6ln, "; // 8-bit: quoted-printable
    // Six copies make a single paragraph of well over 76 characters, which forces several soft
    // line breaks.
    for (int i = 0; i < 6; ++i)
        paragraph += greeting;
    const std::string text = paragraph + "\r\n> not a quote\r\n-- \r\nAnn\r\n";
    Message m = simpleMessage();
    // The CRLF-separated text is wrapped at 76. The message's bodyLines() then reports the wrapped
    // lines, as checked below.
    m.setFlowedBody(text, 76);
    EXPECT_TRUE(m.flowed());
    const std::string raw = m.compose(fixedTime());
    EXPECT_TRUE(linesAreWellFormed(raw, 78));
    EXPECT_NE(headerBlock(raw).find("Content-Type: text/plain; charset=windows-1252; format=flowed\r\n"),
              std::string::npos);
    MimeDump d = parseMime(raw);
    EXPECT_TRUE(d.defects.empty());
    ASSERT_EQ(d.parts.size(), 1u);
    EXPECT_EQ(d.parts[0].transferEncoding, "quoted-printable");
    ASSERT_TRUE(d.parts[0].flowed);
    // The paragraph's last blank ends a hard line and is dropped; nothing else changes.
    EXPECT_EQ(d.parts[0].flowedText, paragraph.substr(0, paragraph.size() - 1) + "\r\n> not a quote\r\n-- \r\nAnn\r\n");
    EXPECT_GT(m.bodyLines().size(), 4u); // the paragraph was wrapped

    // Setting fixed lines turns flowed off again. The Content-Type then loses format=flowed, so a
    // later mailing cannot inherit it.
    m.setBodyLines({"fixed"});
    EXPECT_FALSE(m.flowed());
    EXPECT_EQ(headerBlock(m.compose(fixedTime())).find("format=flowed"), std::string::npos);
}

TEST_F(MessageInWindows1252, SubjectIsEncodedWhenItMustBeAndNeverBreaksTheHeaderBlock) {
    // Forty repeats of an 8-byte phrase give 320 bytes with 8-bit characters. These must be split
    // into several encoded words across folded lines.
    const std::string long8bit = [] {
        std::string s;
        for (int i = 0; i < 40; ++i)
            s += "d\xE9j\xE0 vu ";
        return s;
    }();
    // 1200 bytes with no blank cannot be folded at a blank, and they exceed the 998 limit. The
    // header must still come out in lines of at most 78.
    const std::string longWord(1200, 'w');
    // Each pair is the subject as set and as it reads back. Text that only looks like an encoded
    // word must itself be encoded so that readers do not decode it. A run of line breaks becomes
    // one blank: "Hi\n\nX-Evil: 1\r" reads "Hi X-Evil: 1 ".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Caf\xE9 au lait", "Caf\xE9 au lait"},
        {long8bit, long8bit},
        {longWord, longWord},
        {"Looks =?utf-8?Q?encoded?= but is not", "Looks =?utf-8?Q?encoded?= but is not"},
        {"A subject with enough plain words to need folding across more than one line of the header",
         "A subject with enough plain words to need folding across more than one line of the header"},
        {"Hi\r\nBcc: evil@example.com", "Hi Bcc: evil@example.com"},
        {"Hi\n\nX-Evil: 1\r", "Hi X-Evil: 1 "},
    };
    for (const auto& [subject, shown] : cases) {
        SCOPED_TRACE(subject.substr(0, 60));
        Message m = simpleMessage();
        m.setSubject(subject);
        std::string raw = m.compose(fixedTime());
        EXPECT_TRUE(linesAreWellFormed(headerBlock(raw), 78));
        MimeDump d = parseMime(raw);
        EXPECT_TRUE(d.defects.empty());
        EXPECT_EQ(d.header("subject"), shown);
        EXPECT_EQ(d.headerCount("bcc"), 0);
        EXPECT_EQ(d.headerCount("x-evil"), 0);
        // Exactly eight headers, so no line break in the subject managed to start a header of its
        // own.
        EXPECT_EQ(d.headers.size(),
                  8u); // Date From To Subject Message-ID MIME-Version Content-Type, -Transfer-Encoding
        EXPECT_TRUE(isAscii(headerBlock(raw)));
    }
}

// The display name is quoted when it holds specials such as commas or quotes, and encoded when it
// holds 8-bit bytes. Line breaks turn into a blank, so they never start a header.
TEST_F(MessageInWindows1252, SenderNameIsQuotedOrEncodedAndLineBreaksCannotAddHeaders) {
    struct Case {
        std::string name, address, shownName, shownAddress;
    };
    const Case cases[] = {
        {"Ann Smith", "ann@example.com", "Ann Smith", "ann@example.com"},
        {"", "ann@example.com", "", "ann@example.com"},
        {"Smith, Ann (Sales)", "ann@example.com", "Smith, Ann (Sales)", "ann@example.com"},
        {"Say \"hi\"", "ann@example.com", "Say \"hi\"", "ann@example.com"},
        {"Jos\xE9 Garc\xED"
         "a",
         " <jose@example.com> ",
         "Jos\xE9 Garc\xED"
         "a",
         "jose@example.com"},
        {"Ann\r\nBcc: evil@example.com", "ann@example.com", "Ann Bcc: evil@example.com", "ann@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message m = simpleMessage();
        m.setSenderName(c.name);
        m.setSenderAddress(c.address);
        std::string raw = m.compose(fixedTime());
        EXPECT_TRUE(isAscii(headerBlock(raw)));
        MimeDump d = parseMime(raw);
        EXPECT_TRUE(d.defects.empty());
        EXPECT_EQ(d.headerCount("bcc"), 0);
        auto from = d.addressesOf("from");
        ASSERT_EQ(from.size(), 1u);
        EXPECT_EQ(from[0].displayName, c.shownName);
        EXPECT_EQ(from[0].address, c.shownAddress);
        EXPECT_EQ(m.envelopeSender(), c.shownAddress);
    }
    // A sender address that is not one plain address is never written: the message fails.
    for (const char* address : {"ann@example.com\r\nBcc: evil@example.com", "Hans <me@example.org>",
                                "a@example.org, b@example.org", "m\xE9@example.org", "me@[127.0.0.1> SIZE=1]"}) {
        SCOPED_TRACE(address);
        Message m = simpleMessage();
        m.setSenderAddress(address);
        try {
            m.compose(fixedTime());
            ADD_FAILURE() << "composed";
        } catch (const Error& e) {
            // The error text quotes the address exactly as envelopeSender() reports it.
            EXPECT_EQ(std::string(e.what()), "invalid sender address \"" + m.envelopeSender() + "\"");
        }
    }
}

// The composer's inputs as the fuzzer found them: subject, sender name, sender address,
// recipient cell, attachments and body, after a leading option byte, separated by NUL bytes.
struct FoundMessage {
    std::vector<std::string> fields;
    // Reads one file from the test data directory as raw bytes.
    explicit FoundMessage(const std::string& name) {
        std::ifstream in(std::string(QUILLORY_TEST_DATA) + "/" + name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Starting at 1 skips the leading option byte, which message() does not use.
        std::size_t pos = 1;
        // Every NUL ends one field. Worked: the bytes "\x01a\0b" give the fields "a" and "b".
        for (std::size_t nul; (nul = bytes.find('\0', pos)) != std::string::npos; pos = nul + 1)
            fields.push_back(bytes.substr(pos, nul - pos));
        // The text after the last NUL is the final field. The min keeps substr within range when
        // the file is empty, which then yields one empty field.
        fields.push_back(bytes.substr(std::min(pos, bytes.size())));
    }
    // Only fields 0 to 3 and 5 are applied. Field 5, the body, becomes a single body line.
    Message message() const {
        Message m;
        m.setSubject(fields.at(0));
        m.setSenderName(fields.at(1));
        m.setSenderAddress(fields.at(2));
        m.setRecipientsFromCell(fields.at(3));
        m.setBodyLines({fields.at(5)});
        return m;
    }
};

TEST_F(MessageInWindows1252, HeadersFoundByFuzzingFoldIntoShortLinesAndReadBackUnchanged) {
    for (const char* name : {"message_subject_blanks_at_fold.bin", "message_subject_long_words_joined_by_tab.bin",
                             "message_subject_tabs_alone_between_words.bin", "message_to_long_quoted_name.bin"}) {
        SCOPED_TRACE(name);
        const FoundMessage found(name);
        // Six fields, matching the layout described above FoundMessage. A shorter file would make
        // at() throw in message().
        ASSERT_EQ(found.fields.size(), 6u);
        Message m = found.message();
        const std::string raw = m.compose(fixedTime());
        const std::string headers = headerBlock(raw);
        // Only the hard 998 limit is required here, because these inputs include words that cannot
        // fit in 78.
        EXPECT_TRUE(linesAreWellFormed(headers, 998));
        // No folded line of blanks only.
        for (std::size_t at = headers.find("\r\n "); at != std::string::npos; at = headers.find("\r\n ", at + 2)) {
            const std::size_t end = headers.find("\r\n", at + 2);
            EXPECT_NE(headers.substr(at + 2, end - at - 2).find_first_not_of(" \t"), std::string::npos) << at;
        }
        MimeDump d = parseMime(raw);
        EXPECT_TRUE(d.defects.empty());
        // The subject must read back byte for byte, even though it was folded.
        EXPECT_EQ(d.header("subject"), found.fields[0]);
        EXPECT_EQ(d.addressesOf("to").size(), m.recipients().size());
    }
    Message sender8bit = FoundMessage("message_sender_address_8bit.bin").message();
    // An 8-bit byte in the sender address makes compose throw rather than write the header.
    EXPECT_THROW(sender8bit.compose(fixedTime()), Error);
}

TEST_F(MessageInWindows1252, ToHeaderListsEveryAddressOfTheCellFoldedBetweenAddresses) {
    // The comma inside the quoted name must not split that entry. The 8-bit name is in
    // Windows-1252.
    std::string cell = "\"Smith, Ann\" <ann@example.com>, Jos\xE9 <jose@example.com>";
    std::vector<std::string> expected = {"ann@example.com", "jose@example.com"};
    for (int i = 0; i < 40; ++i) {
        std::string a = "reader" + std::to_string(i) + "@example.com";
        cell += ", Reader " + std::to_string(i) + " <" + a + ">";
        expected.push_back(a);
    }
    Message m = simpleMessage();
    m.setRecipientsFromCell(cell);
    // recipients() keeps only the addresses, in the order of the cell.
    EXPECT_EQ(m.recipients(), expected);
    std::string raw = m.compose(fixedTime());
    EXPECT_TRUE(linesAreWellFormed(headerBlock(raw), 78));
    auto to = parseMime(raw).addressesOf("to");
    ASSERT_EQ(to.size(), expected.size());
    EXPECT_EQ(to[0].displayName, "Smith, Ann");
    EXPECT_EQ(to[1].displayName, "Jos\xE9");
    for (std::size_t i = 0; i < to.size(); ++i)
        EXPECT_EQ(to[i].address, expected[i]);
}

TEST_F(MessageInWindows1252, AttachmentsFollowTheBodyInListOrderByteForByte) {
    TempDir dir;
    std::string binary;
    // Because 7 and 256 share no factor, (i * 7) & 0xFF runs through all 256 byte values,
    // including NUL, CR and LF, in each block of 256. This proves the base64 round trip for
    // arbitrary bytes.
    for (int i = 0; i < 5000; ++i)
        binary += static_cast<char>((i * 7) & 0xFF);
    const std::string accented = "r\xE9sum\xE9 of the year with a rather long file name, too.txt";
    std::string first = dir.write("report.pdf", binary);
    std::string second = dir.write(accented, "Caf\xE9\r\n");
    // An empty attachment must still appear as its own part with its file name.
    std::string third = dir.write("empty.dat", "");

    Message m = simpleMessage();
    m.setContentType(ContentType::MultipartMixed);
    m.setBodyLines({"Dear Bob,", "the r\xE9sum\xE9 is attached."});
    m.addAttachment(first);
    m.addAttachment(second);
    m.addAttachment(third);
    std::string raw = m.compose(fixedTime());
    EXPECT_TRUE(linesAreWellFormed(raw, 78));

    MimeDump d = parseMime(raw);
    EXPECT_TRUE(d.defects.empty());
    EXPECT_NE(d.header("content-type").find("multipart/mixed"), std::string::npos);
    // One body part followed by the three attachments, in the order they were added.
    ASSERT_EQ(d.parts.size(), 4u);
    EXPECT_EQ(d.parts[0].contentType, "text/plain");
    EXPECT_EQ(d.parts[0].charset, "windows-1252");
    // The body part carries no disposition, which the dump reports as "-".
    EXPECT_EQ(d.parts[0].disposition, "-");
    EXPECT_EQ(withCrLf(d.parts[0].payload), "Dear Bob,\r\nthe r\xE9sum\xE9 is attached.\r\n");
    const std::pair<std::string, std::string> files[] = {
        {"report.pdf", binary}, {accented, "Caf\xE9\r\n"}, {"empty.dat", ""}};
    // Each part is typed by its name; a text part says the charset its bytes fit.
    const std::pair<std::string, std::string> types[] = {
        {"application/pdf", "-"}, {"text/plain", "windows-1252"}, {"application/octet-stream", "-"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(files[i].first);
        const auto& part = d.parts[i + 1];
        EXPECT_EQ(part.contentType, types[i].first);
        // A "-" in the table means the type has no charset to check.
        if (types[i].second != "-") {
            EXPECT_EQ(part.charset, types[i].second);
        }
        EXPECT_EQ(part.transferEncoding, "base64");
        EXPECT_EQ(part.disposition, "attachment");
        EXPECT_EQ(part.fileName, files[i].first);
        EXPECT_EQ(part.payload, files[i].second);
    }
    // The 5000-byte part: full 76-character lines but the last.
    std::size_t pos = raw.find("\r\n\r\n", raw.find("report.pdf")) + 4;
    std::vector<std::size_t> lengths;
    // Collects line lengths until the empty line that follows the last data line, where the next
    // CRLF starts at pos itself.
    for (std::size_t end; (end = raw.find("\r\n", pos)) != pos; pos = end + 2)
        lengths.push_back(end - pos);
    // Worked: 5000 bytes encode to 4 × 1667 = 6668 characters. (5000 × 4 / 3 + 75) / 76 = 6741 /
    // 76 = 88 lines, of which 87 are full lines of 76 and the last has 56.
    ASSERT_EQ(lengths.size(), (binary.size() * 4 / 3 + 75) / 76);
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i)
        EXPECT_EQ(lengths[i], 76u);
}

TEST_F(MessageInWindows1252, FileNameIsTheNamePartOfThePath) {
    // The name is whatever follows the last "/" or "\", whichever comes later. Mixed separators
    // therefore work, and so does a path with neither.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/ann/report.pdf", "report.pdf"},
        {"C:\\Docs\\2024\\report.pdf", "report.pdf"},
        {"plain.txt", "plain.txt"},
        {"D:\\mixed/sep\\x y.doc", "x y.doc"},
    };
    for (const auto& [path, name] : cases) {
        Message m;
        // addAttachment returns the stored attachment, so its file name can be checked straight
        // away.
        EXPECT_EQ(m.addAttachment(path).fileName, name);
        EXPECT_EQ(m.attachments().back().disposition, "attachment");
    }
}

TEST_F(MessageInWindows1252, MissingAttachmentOrUnreadableCellFailsTheMessage) {
    Message m = simpleMessage();
    // Adding a missing file succeeds. The file is only read by compose, which then throws a
    // FileError with the FileNotFound code.
    m.addAttachment("/nonexistent/quillory/offer.pdf");
    try {
        m.compose(fixedTime());
        ADD_FAILURE() << "composed without its attachment";
    } catch (const FileError& e) {
        EXPECT_EQ(std::string(e.what()), "attachment /nonexistent/quillory/offer.pdf: no such file");
        EXPECT_EQ(e.code(), ErrorCode::FileNotFound);
    }

    Message bad = simpleMessage();
    // A cell without "@" yields no recipients and sets recipientError. A message without any
    // recipient also fails to compose, as does the bare message named none.
    bad.setRecipientsFromCell("Bob Jones");
    EXPECT_TRUE(bad.recipients().empty());
    EXPECT_NE(bad.recipientError().find("(no @)"), std::string::npos);
    EXPECT_THROW(bad.compose(fixedTime()), Error);

    Message none;
    none.setSenderAddress("ann@example.com");
    EXPECT_THROW(none.compose(fixedTime()), Error);

    // A later good cell clears the error; clear() empties everything.
    bad.setRecipientsFromCell("bob@example.com");
    EXPECT_EQ(bad.recipientError(), "");
    EXPECT_NO_THROW(bad.compose(fixedTime()));
    // clear() returns the message to plain text with no subject, attachments or body. With no
    // recipients left, compose throws again.
    bad.clear();
    EXPECT_EQ(bad.contentType(), ContentType::TextPlain);
    EXPECT_TRUE(bad.subject().empty() && bad.attachments().empty() && bad.bodyLines().empty());
    EXPECT_THROW(bad.compose(fixedTime()), Error);
}

TEST(MediaTypes, AnAttachmentIsTypedByItsExtensionAndATextOneSaysItsCharset) {
    MediaTypes types;
    // A system table adds kinds and wins over the built-in one; comments and odd lines are passed over.
    types.addTable("# comment\napplication/x-quillory-job\tdor  DOR\ntext/x-special txt\nnot-a-type xyz\n\n");
    struct Case {
        const char* name;
        const char* contents;
        const char* contentType;
    };
    // For text types the charset is chosen from the content. Plain ASCII is us-ascii and valid
    // UTF-8 is utf-8. Anything else falls back to the charset passed in, as the cut-short "\xC3"
    // does. A dot in a directory name or at the end of the name gives no extension.
    const Case cases[] = {
        {"Report.PDF", "%PDF", "application/pdf"},
        {"photo.jpeg", "", "image/jpeg"},
        {"job.dor", "", "application/x-quillory-job"},
        {"notes.txt", "plain words", "text/x-special; charset=us-ascii"},
        {"list.csv", "Zo\xC3\xAB", "text/csv; charset=utf-8"},
        {"list.csv", "Zo\xEB", "text/csv; charset=windows-1252"},
        {"list.csv", "\xC3", "text/csv; charset=windows-1252"}, // a UTF-8 sequence cut short
        {"archive.xyz", "", "application/octet-stream"},
        {"README", "", "application/octet-stream"},
        {"folder.d/README", "", "application/octet-stream"},
        {"trailing.", "", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the program's own charset, used as the fallback in the cases above.
        EXPECT_EQ(attachmentContentType(types, c.name, c.contents, "windows-1252"), c.contentType);
    }
    // Under UTF-8 a text file from another desk is labelled with the page recognised from it,
    // whatever the program's own; one too short to tell is labelled with none.
    const struct {
        const char* file;
        const char* ourCharset;
        const char* contentType;
    } legacy[] = {
        {"legacy_1251_names.csv", "utf-8", "text/csv; charset=windows-1251"},
        {"legacy_1253_names.csv", "windows-1252", "text/csv; charset=windows-1253"},
        {"legacy_1250_one_name.csv", "utf-8", "text/csv"},
        {"legacy_1250_one_name.csv", "windows-1250", "text/csv; charset=windows-1250"},
    };
    // Under utf-8, a legacy file is labelled with the page recognised from it. With a one-name
    // file, recognition yields no page, so no charset is given unless the program's own page is
    // that legacy page.
    for (const auto& c : legacy) {
        SCOPED_TRACE(std::string(c.file) + " " + c.ourCharset);
        const std::string contents = text::readFile(std::string(QUILLORY_TEST_DATA) + "/" + c.file);
        EXPECT_EQ(attachmentContentType(types, c.file, contents, c.ourCharset), c.contentType);
    }
    // A missing table leaves the built-in one.
    EXPECT_EQ(MediaTypes::fromFile("/nonexistent/mime.types").typeOf("a.docx"),
              "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST_F(MessageInWindows1252, UnsubscribeFormsAreHttpsOrMailtoAndAnythingElseFailsTheMessage) {
    struct Case {
        const char* field;
        std::vector<std::string> forms; // empty with `fails`
        bool fails = false;
    };
    // Forms may be separated by blanks, commas or tabs, and empty entries are skipped. A bare
    // address gets "mailto:" prefixed, while a scheme that is already present keeps its letter
    // case. Plain http, an empty https link, a missing scheme, an 8-bit byte and "<" or ">" are
    // all rejected.
    const Case cases[] = {
        {"", {}},
        {" https://x.org/u ,, off@x.org\tMAILTO:a@x.org ", {"https://x.org/u", "mailto:off@x.org", "MAILTO:a@x.org"}},
        {"HTTPS://X.ORG/u", {"HTTPS://X.ORG/u"}},
        {"http://x.org/u", {}, true},
        {"https://", {}, true},
        {"x.org/u", {}, true},
        {"https://x.org/\xE9", {}, true}, // a byte the header cannot hold unencoded
        {"https://x.org/<u>", {}, true},  // it would close the angle brackets
        {"not an address@", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        if (c.fails) {
            EXPECT_THROW(unsubscribeForms(c.field), Error);
            Message m = simpleMessage();
            // The second argument is the unsubscribe field. A form that unsubscribeForms rejects
            // also makes the whole message fail to compose.
            m.setRowHeaders("", c.field);
            EXPECT_THROW(m.compose(fixedTime()), Error);
        } else {
            EXPECT_EQ(unsubscribeForms(c.field), c.forms);
        }
    }
    // 14 characters of scheme and host plus 990 letters make 1004, which exceeds the 998-octet
    // line limit even before the header name is added.
    EXPECT_THROW(unsubscribeForms("https://x.org/" + std::string(990, 'a')), Error) << "past the line limit";
}

TEST_F(MessageInWindows1252, RowHeadersGoOnlyWhereSetAndABadReplyToFailsTheMessage) {
    Message m = simpleMessage();
    const std::string plain = headerBlock(m.compose(fixedTime()));
    EXPECT_EQ(plain.find("Reply-To"), std::string::npos);
    EXPECT_EQ(plain.find("List-Unsubscribe"), std::string::npos);

    m.setRowHeaders("desk@x.org, \"Smith, Ann\" <a@x.org>", "mailto:off@x.org");
    const std::string both = headerBlock(m.compose(fixedTime()));
    // Reply-To is written exactly as the cell gave it, and each unsubscribe form is placed inside
    // angle brackets.
    EXPECT_NE(both.find("\r\nReply-To: desk@x.org, \"Smith, Ann\" <a@x.org>\r\n"), std::string::npos) << both;
    EXPECT_NE(both.find("\r\nList-Unsubscribe: <mailto:off@x.org>\r\n"), std::string::npos) << both;
    EXPECT_EQ(both.find("List-Unsubscribe-Post"), std::string::npos) << "one click needs an https link";

    // An invalid Reply-To fails the message, the same way an invalid unsubscribe form does.
    m.setRowHeaders("not an address", "");
    EXPECT_THROW(m.compose(fixedTime()), Error);
    m.clear();
    EXPECT_TRUE(m.replyTo().empty() && m.unsubscribe().empty()) << "a new mailing starts without them";
}

TEST_F(MessageInWindows1252, CcGoesInTheHeaderAndTheEnvelopeBccInTheEnvelopeAloneAndABadOneFailsTheMessage) {
    Message m = simpleMessage();
    // Cc shows the cell as written. Bcc reaches only the envelope.
    m.setCopyCells("\"Lee, Kim\" <kim@example.com>, Bob@Example.com", "audit@example.org, kim@example.com");
    const std::string headers = headerBlock(m.compose(fixedTime()));
    EXPECT_NE(headers.find("\r\nCc: \"Lee, Kim\" <kim@example.com>, Bob@Example.com\r\n"), std::string::npos)
        << headers;
    EXPECT_EQ(headers.find("Bcc"), std::string::npos) << headers;
    EXPECT_EQ(headers.find("audit@"), std::string::npos) << "a Bcc address shows nowhere in the message";
    // Each address once, whichever column names it again and in whatever letter case.
    EXPECT_EQ(m.envelopeRecipients(),
              (std::vector<std::string>{"bob@example.com", "kim@example.com", "audit@example.org"}));

    // An international domain goes to the server in its ASCII form, as the To address's does.
    m.setCopyCells("", "ann@b\xFC"
                       "cher.example");
    EXPECT_EQ(m.envelopeRecipients(), (std::vector<std::string>{"bob@example.com", "ann@xn--bcher-kva.example"}));

    // A cell holding only a blank adds no one, so no Cc header is written and the envelope keeps
    // only the To address.
    m.setCopyCells(" ", "");
    EXPECT_EQ(headerBlock(m.compose(fixedTime())).find("Cc:"), std::string::npos) << "a blank cell adds no one";
    EXPECT_EQ(m.envelopeRecipients(), (std::vector<std::string>{"bob@example.com"}));

    const struct {
        const char* cc;
        const char* bcc;
        const char* error;
    } bad[] = {
        {"kim@", "", "Cc: "},
        {"", "audit@example.org, not an address", "Bcc: "},
        {"kim@example.com\nx@y.z", "", "Cc: "},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.cc + std::string("|") + c.bcc);
        m.setCopyCells(c.cc, c.bcc);
        // The error starts with the column's name, "Cc: " or "Bcc: ". One bad address empties the
        // whole envelope list, so the row is not sent to only some of its recipients.
        EXPECT_TRUE(m.copyError().starts_with(c.error)) << m.copyError();
        EXPECT_TRUE(m.envelopeRecipients().empty()) << "the row goes to all it names or to none";
        try {
            m.compose(fixedTime());
            ADD_FAILURE() << "composed";
        } catch (const Error& e) {
            // compose throws with exactly the copyError text.
            EXPECT_EQ(std::string(e.what()), m.copyError());
        }
    }
    m.clear();
    EXPECT_TRUE(m.ccRecipients().empty() && m.bccRecipients().empty() && m.copyError().empty());
}

} // namespace
// Under UTF-8 a character is one to four bytes: encoded words, quoted-printable lines and
// RFC 2231 sections end between characters, whatever mix of scripts the text holds.
TEST(MessageInUtf8, NoEncodingSplitsACharacter) {
    const text::ScopedCodePage page(text::CodePage::utf8());
    const std::string mixed =
        "\xC5\x81ukasz \xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7 \xE6\x9D\x8E\xE6\x9D\x8E\xE6\x9D\x8E "
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ";
    // Six copies make a subject and body long enough to need many encoded words and soft breaks.
    // Each of these splits could land inside a multi-byte character.
    std::string longText;
    for (int i = 0; i < 6; ++i)
        longText += mixed;
    TempDir dir;
    Message m = simpleMessage();
    m.setSubject(longText);
    // The sender name is one copy of the mix without its trailing blank.
    const std::string name = mixed.substr(0, mixed.size() - 1);
    m.setSenderName(name);
    m.setBodyLines({longText + longText});
    // A non-ASCII file name forces RFC 2231 sections of filename*, which are checked at the end.
    m.addAttachment(dir.write(mixed + ".txt", "x"));
    const std::string raw = m.compose(fixedTime());
    EXPECT_TRUE(linesAreWellFormed(raw));

    const MimeDump d = parseMime(raw);
    // As above, front() is evaluated only when defects is not empty.
    EXPECT_TRUE(d.defects.empty()) << d.defects.front();
    EXPECT_EQ(d.header("subject"), longText);
    // Python's reader puts a blank between the encoded words of a name, which RFC 2047 says to
    // ignore; the characters themselves must all be there.
    auto withoutBlanks = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
        return s;
    };
    EXPECT_NE(withoutBlanks(d.header("from")).find(withoutBlanks(name)), std::string::npos) << d.header("from");
    ASSERT_EQ(d.parts.size(), 2u);
    EXPECT_EQ(d.parts[0].charset, "utf-8");
    EXPECT_EQ(d.parts[0].payload, longText + longText + "\r\n");
    EXPECT_EQ(d.parts[1].fileName, mixed + ".txt");

    // Each encoded piece decodes to whole characters on its own.
    auto decodesAlone = [](std::string_view hexText, char escape) {
        std::string bytes;
        for (std::size_t i = 0; i < hexText.size(); ++i) {
            if (hexText[i] == escape && i + 2 < hexText.size()) {
                bytes.push_back(static_cast<char>(std::stoi(std::string(hexText.substr(i + 1, 2)), nullptr, 16)));
                i += 2;
            } else {
                bytes.push_back(hexText[i] == '_' && escape == '=' ? ' ' : hexText[i]);
            }
        }
        return text::CodePage::validUtf8(bytes);
    };
    // Adds 6 bits per character and emits a byte whenever 8 are gathered, stopping at the first
    // "=". Worked: "QQ==" gives 16 and then 16 << 6 | 16 = 1040. With 12 bits, count drops to 4,
    // and 1040 >> 4 is 65, the byte "A". Old high bits shift out of the 32-bit word, but the mask
    // keeps only the current byte.
    auto base64DecodesAlone = [](std::string_view b64) {
        static constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string bytes;
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : b64) {
            if (c == '=') break;
            bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
            if ((count += 6) >= 8) {
                count -= 8;
                bytes.push_back(static_cast<char>(bits >> count & 0xFF));
            }
        }
        return text::CodePage::validUtf8(bytes);
    };
    std::size_t pieces = 0;
    // "=?utf-8?" is 8 characters long. Position at+8 holds the encoding letter Q or B, and the
    // encoded text starts at at+10, after the following "?".
    for (std::size_t at = raw.find("=?utf-8?"); at != std::string::npos; at = raw.find("=?utf-8?", at + 1)) {
        const std::size_t end = raw.find("?=", at + 10);
        const std::string_view word = std::string_view(raw).substr(at + 10, end - at - 10);
        EXPECT_TRUE(raw[at + 8] == 'Q' ? decodesAlone(word, '=') : base64DecodesAlone(word))
            << raw.substr(at, end - at);
        ++pieces;
    }
    // More than six encoded words in the headers, so the character-boundary check above actually
    // ran on split text.
    EXPECT_GT(pieces, 6u);
    // 20 is the length of "quoted-printable\r\n\r\n", so body starts at the first encoded body
    // line.
    const std::string body = raw.substr(raw.find("quoted-printable\r\n\r\n") + 20);
    // Each piece ending in a soft break "=\r\n" must decode to whole characters on its own. Pieces
    // at or beyond the first boundary line "\r\n--" are not checked.
    for (std::size_t start = 0, end;
         (end = body.find("=\r\n", start)) != std::string::npos && end < body.find("\r\n--"); start = end + 3)
        EXPECT_TRUE(decodesAlone(std::string_view(body).substr(start, end - start), '='))
            << body.substr(start, end - start);
    // Each filename* section is checked: the first section's "utf-8''" prefix is skipped, and the
    // value ends at ";" or CR before it is percent-decoded.
    for (std::size_t at = raw.find("filename*"); at != std::string::npos; at = raw.find("filename*", at + 1)) {
        std::size_t begin = raw.find('=', at) + 1;
        if (raw.compare(begin, 7, "utf-8''") == 0) begin += 7;
        const std::size_t end = raw.find_first_of(";\r", begin);
        EXPECT_TRUE(decodesAlone(std::string_view(raw).substr(begin, end - begin), '%')) << raw.substr(at, end - at);
    }
}

namespace {

// What Python's email package makes of a message under its strict policy (a defect stops it):
// the decoded subject, the sender's name, List-Unsubscribe, for each attachment the file name a
// current reader takes and the Content-Type name an older one takes, and last the subject's
// encoded words each decoded alone, joined by "|"; all as UTF-8.
std::vector<std::string> strictReading(const std::string& raw) {
    // Each output field is printed as hex, so line breaks or odd bytes inside a field cannot break
    // the one-field-per-line split done below. Defects found in any header are added to the output
    // as extra fields, so they show up as a mismatch.
    static constexpr std::string_view script = R"(
import email, email.header, email.policy, re, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.strict)
out = [str(m['subject']), m['from'].addresses[0].display_name, str(m['list-unsubscribe'])]
subject = re.search(rb'^Subject:(.*?)\r\n(?! )', raw, re.M | re.S).group(1).decode()
for name, value in m.items():
    for d in getattr(value, 'defects', ()):
        out.append('defect ' + name + ' ' + type(d).__name__)
for part in m.walk():
    if part.get_filename() is not None:
        out += [part.get_filename(), part['content-type'].params.get('name', '-')]
out.append('|'.join(email.header.decode_header(w)[0][0].decode() for w in re.findall(r'=\?[^?]*\?[BQ]\?[^?]*\?=', subject)))
print('\n'.join(x.encode('utf-8').hex() for x in out))
)";
    // The message and the script are written to a fresh directory so that Python can read them as
    // files. The directory is removed once the output has been read.
    char dirTemplate[] = "/tmp/quillory-strict-XXXXXX";
    if (!mkdtemp(dirTemplate)) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path dir = dirTemplate;
    { std::ofstream(dir / "m.eml", std::ios::binary) << raw; }
    { std::ofstream(dir / "read.py", std::ios::binary) << script; }
    const std::string command = std::string(smtptest::pythonExe) + " " + (dir / "read.py").string() + " " +
                                (dir / "m.eml").string();
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        // A non-zero exit, for example a defect under the strict policy, discards all output. The
        // caller then gets no fields, and its comparison fails.
        if (pclose(p) != 0) out.clear();
    }
    std::filesystem::remove_all(dir);
    std::vector<std::string> fields;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::string bytes;
        // Turns each pair of hex digits back into one byte.
        for (std::size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        fields.push_back(bytes);
    }
    return fields;
}

// Header lines longer than 78 octets that hold a blank after their first word (after the
// field name on a header's first line), where they could have been folded.
std::vector<std::string> foldableLongLines(std::string_view headers) {
    std::vector<std::string> found;
    for (std::size_t start = 0, end; (end = headers.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
        const std::string_view line = headers.substr(start, end - start);
        // Lines of 78 octets or fewer are never reported.
        if (line.size() <= 78) continue;
        // A continuation line starts with a blank and is examined whole. On a header's first line,
        // only the text after the colon is examined.
        std::string_view rest = line[0] == ' ' || line[0] == '\t' ? line : line.substr(line.find(':') + 1);
        // Leading blanks are dropped, because a fold there would leave an empty line.
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
        // Any remaining blank, not a tab, is a spot where the line could have been folded.
        if (rest.find(' ') != std::string_view::npos) found.emplace_back(line);
    }
    return found;
}

} // namespace

// Polish, Greek and Cyrillic subjects, names and file names as readers old and new show them,
// in header lines of at most 78 octets wherever a blank allows a fold.
TEST(MessageInUtf8, HeadersReadTheSameByStrictReadersAndFoldWhereABlankAllows) {
    const text::ScopedCodePage page(text::CodePage::utf8());
    struct Case {
        const char* what;
        std::string subject, name, fileName;
    };
    const Case cases[] = {
        {"Polish",
         "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84: oferta dla Pana "
         "\xC5\x81ukasza \xC5\xBB\xC3\xB3\xC5\x82kiewskiego z Wroc\xC5\x82\x61wia",
         "Sklep \xC5\xBB\xC3\xB3\xC5\x82ty Koszyk sp\xC3\xB3\xC5\x82ka z ograniczon\xC4\x85 odpowiedzialno\xC5\x9B"
         "ci\xC4\x85",
         "Faktura \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xC5\x82\xC3\xB3\x64\xC5\xBA g\xC4\x99\xC5\x9B 2024.pdf"},
        {"Greek",
         "\xCE\x9E\xCE\xB5\xCE\xBD\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF "
         "\xCE\x91\xCE\xBA\xCF\x81\xCF\x8C\xCF\x80\xCE\xBF\xCE\xBB\xCE\xB9\xCF\x82: \xCE\xB7 "
         "\xCE\xBA\xCF\x81\xCE\xAC\xCF\x84\xCE\xB7\xCF\x83\xCE\xAE \xCF\x83\xCE\xB1\xCF\x82 "
         "\xCE\xB5\xCF\x80\xCE\xB9\xCE\xB2\xCE\xB5\xCE\xB2\xCE\xB1\xCE\xB9\xCF\x8E\xCE\xB8\xCE\xB7\xCE\xBA\xCE\xB5",
         "\xCE\x9E\xCE\xB5\xCE\xBD\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF "
         "\xCE\x91\xCE\xBA\xCF\x81\xCF\x8C\xCF\x80\xCE\xBF\xCE\xBB\xCE\xB9\xCF\x82",
         "\xCE\xA4\xCE\xB9\xCE\xBC\xCE\xBF\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xB9\xCE\xBF "
         "\xCE\x9E\xCE\xB5\xCE\xBD\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x87\xCE\xB5\xCE\xAF\xCE\xBF\xCF\x85.pdf"},
        {"Cyrillic",
         "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2, \xD0\xB2\xD0\xB0\xD1\x88 "
         "\xD0\xB7\xD0\xB0\xD0\xBA\xD0\xB0\xD0\xB7 \xD0\xBE\xD1\x82\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBB\xD0\xB5"
         "\xD0\xBD \xD1\x81\xD0\xB5\xD0\xB3\xD0\xBE\xD0\xB4\xD0\xBD\xD1\x8F",
         "\xD0\x9C\xD0\xB0\xD0\xB3\xD0\xB0\xD0\xB7\xD0\xB8\xD0\xBD \xD0\x9A\xD0\xBD\xD0\xB8\xD0\xB3\xD0\xB8",
         "\xD0\xA1\xD1\x87\xD1\x91\xD1\x82-\xD1\x84\xD0\xB0\xD0\xBA\xD1\x82\xD1\x83\xD1\x80\xD0\xB0 "
         "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xB0 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xB0.pdf"},
        {"ASCII without blanks", std::string(200, 'x') + "-" + std::string(20, 'y'), "Shop",
         std::string(120, 'n') + ".pdf"},
        // Readers that keep the blank between two encoded words of a name split a word that
        // no encoded word holds whole; a plain word of a line's length stays plain.
        {"a name with a long plain word",
         "Za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87 g\xC4\x99\xC5\x9Bl\xC4\x85 ja\xC5\xBA\xC5\x84",
         "\xC5\xBB"
         "aneta " +
             std::string(60, 'a') + " Nowak",
         "\xC5\xBB\xC3\xB3\xC5\x82w.pdf"},
    };
    // Two long forms make List-Unsubscribe longer than 78 octets, so it must also be folded,
    // between the forms.
    const std::string links = "https://lists.example.org/unsubscribe?list=newsletter&id=0123456789abcdef01234 "
                              "mailto:unsubscribe-0123456789abcdef0123456789@lists.example.org";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Message m = simpleMessage();
        m.setSubject(c.subject);
        m.setSenderName(c.name);
        m.setRowHeaders("", links);
        m.addAttachment(dir.write(c.fileName, "%PDF"));
        const std::string raw = m.compose(fixedTime());
        // The message's and the parts' headers; the bodies are short lines.
        EXPECT_EQ(foldableLongLines(raw), std::vector<std::string>{});
        EXPECT_TRUE(linesAreWellFormed(raw));
        // Readers that know no RFC 2231 take the quoted name of the Content-Type.
        const bool ascii = isAscii(c.fileName);
        // The older quoted name parameter holds the file name as is when it is ASCII, and
        // otherwise a base64 encoded word.
        EXPECT_NE(raw.find(" name=\"" + (ascii ? c.fileName : "=?utf-8?B?")), std::string::npos);
        EXPECT_NE(raw.find(" filename*"), std::string::npos);
        std::vector<std::string> fields = strictReading(raw);
        // Compares every field except the last. The file name is expected twice: once as read
        // through filename*, and once as the Content-Type name. When Python produced nothing, the
        // whole empty vector is compared, so the failure shows.
        EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end() - (fields.empty() ? 0 : 1)),
                  (std::vector<std::string>{c.subject, c.name,
                                            "<https://lists.example.org/unsubscribe?list=newsletter&id="
                                            "0123456789abcdef01234>, <mailto:unsubscribe-0123456789abcdef0123456789@"
                                            "lists.example.org>",
                                            c.fileName, c.fileName}));
        // Encoded words of the subject each end at a blank of the text, unless one word of it
        // is too long for one encoded word.
        ASSERT_FALSE(fields.empty());
        const std::string words = fields.back();
        // A subject longer than 66 bytes must come out as more than one encoded word, so the
        // joined decodings contain a "|".
        if (c.subject.size() > 66) {
            EXPECT_NE(words.find('|'), std::string::npos) << "one encoded word";
        }
        // When the subject has blanks, every encoded word except the last must decode to text that
        // ends in a blank. The split then falls at the text's own word boundaries.
        if (c.subject.find(' ') != std::string::npos) {
            for (std::size_t bar = words.find('|'); bar != std::string::npos; bar = words.find('|', bar + 1))
                EXPECT_EQ(words[bar - 1], ' ') << words;
        }
    }
}

// "From " at a line's start is changed by mailbox stores; whatever the wrap width, it goes
// out protected and reads back as written.
TEST(MessageInUtf8, FromAtALineStartIsProtectedAtAnyWrapWidth) {
    const text::ScopedCodePage page(text::CodePage::utf8());
    struct Case {
        std::size_t width;
        std::string text; // where "From " starts a line as written, after a wrap, or after a soft break
    };
    // At width 0 the text becomes fixed lines, and the run of 75 bytes puts "From" right after a
    // long stretch of a single line. At width 62 it goes through flowed wrapping. "Fromage"
    // without a following blank is the control case.
    const Case cases[] = {
        {0, "Hello,\r\nFrom now on we write weekly.\r\n" + std::string(75, 'a') + "From the desk.\r\nFromage.\r\n"},
        {62, "Hello,\r\nFrom now on we write weekly.\r\n" + std::string(60, 'a') + " b From the desk.\r\nFromage.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Message m = simpleMessage();
        if (c.width == 0) {
            std::vector<std::string> lines;
            // Splits on CRLF only, dropping the empty tail after the final break, so the lines
            // match what setBodyLines expects.
            for (std::size_t at = 0, br; (br = c.text.find("\r\n", at)) != std::string::npos; at = br + 2)
                lines.push_back(c.text.substr(at, br - at));
            m.setBodyLines(lines);
        } else {
            m.setFlowedBody(c.text, c.width);
        }
        const std::string raw = m.compose(fixedTime());
        // Adding only 2 to the position keeps the CRLF that ends the header block, so a first body
        // line starting with "From " would still match "\r\nFrom " below.
        const std::string body = raw.substr(raw.find("\r\n\r\n") + 2);
        EXPECT_EQ(body.find("\r\nFrom "), std::string::npos) << body;
        // "Fromage" must go out untouched, because only "From" followed by a blank is protected.
        EXPECT_NE(body.find("\r\nFromage"), std::string::npos) << body;
        const MimeDump d = parseMime(raw);
        ASSERT_EQ(d.parts.size(), 1u);
        // Whatever protection was applied, the reader must get back exactly the text as written.
        // The fixed case compares the payload and the flowed case compares the unwrapped text.
        EXPECT_EQ(withCrLf(c.width == 0 ? d.parts[0].payload : d.parts[0].flowedText), c.text);
    }
}

} // namespace quillory::send
