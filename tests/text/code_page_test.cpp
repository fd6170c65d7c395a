// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/code_page.h"

#include <gtest/gtest.h>

using quillory::text::CodePage;

TEST(CodePage, EveryByteSurvivesARoundTripThroughUtf8AndUtf16) {
    const auto& cp = CodePage::windows1252();
    std::string all;
    // The string holds all 256 byte values, including the zero byte, which std::string keeps as an
    // ordinary character.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // Starting at 99 rather than 0 shows that fromUtf8 and fromUtf16 actually write zero, instead
    // of leaving the counter untouched.
    std::size_t replaced = 99;
    // Getting the same 256 bytes back means each byte maps to its own character and back again,
    // with none merged or dropped on either path.
    EXPECT_EQ(cp.fromUtf8(cp.toUtf8(all), &replaced), all);
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(cp.fromUtf16(cp.toUtf16(all), &replaced), all);
    EXPECT_EQ(replaced, 0u);
}

TEST(CodePage, MapsTheWindowsSpecificCharacters) {
    const auto& cp = CodePage::windows1252();
    // toUtf8 gives one character per input byte, and its UTF-8 form may be two or three bytes
    // long.
    EXPECT_EQ(cp.toUtf8("\x80"), "\xE2\x82\xAC"); // euro sign
    EXPECT_EQ(cp.toUtf8("\xE9"), "\xC3\xA9");     // e acute
    EXPECT_EQ(cp.fromUtf8("\xE2\x80\x9C"
                          "a\xE2\x80\x9D"),
              "\x93"
              "a\x94"); // curly quotes
}

// Each character the page cannot hold costs one question mark and one count, however many bytes it
// took in UTF-8.
TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarksAndAreCounted) {
    const auto& cp = CodePage::windows1252();
    std::size_t replaced = 0;
    // Greek alpha, an emoji (4-byte sequence) and a stray continuation byte.
    EXPECT_EQ(cp.fromUtf8("a\xCE\xB1"
                          "b\xF0\x9F\x98\x80"
                          "c\x80",
                          &replaced),
              "a?b?c?");
    // Three is one for the two-byte letter, one for the four-byte emoji and one for the lone
    // continuation byte.
    EXPECT_EQ(replaced, 3u);
    // In UTF-16 the emoji is a surrogate pair, yet it still gives a single question mark, so the
    // count is 2, not 3.
    EXPECT_EQ(cp.fromUtf16(u"x\u03B1\U0001F600", &replaced), "x??");
    EXPECT_EQ(replaced, 2u);
}

TEST(CodePage, LowerCaseFollowsTheCodePageAndAsciiFoldingDoesNot) {
    const auto& cp = CodePage::windows1252();
    // toLower uses the page's own table for bytes above 0x7F. Some high bytes have no lower case,
    // and those come back unchanged.
    EXPECT_EQ(cp.toLower("ABC \xC9\x43OLE \x8A\x9F \xD7"), "abc \xE9\x63ole \x9A\xFF \xD7");
    // asciiUpper changes only a to z, so the high byte and the byte right after it keep their
    // case.
    EXPECT_EQ(quillory::text::asciiUpper("name \xE9\x63ole"), "NAME \xE9\x43OLE");
    EXPECT_TRUE(quillory::text::equalsAsciiCaseInsensitive("Email", "eMAIL"));
    // ASCII folding never pairs two high bytes, even when the page treats them as upper and lower
    // forms of one letter.
    EXPECT_FALSE(quillory::text::equalsAsciiCaseInsensitive("\xC9", "\xE9"));
}

TEST(CodePage, EveryChoiceConvertsEveryByteBothWays) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // Every number from choices() must resolve through byNumber. A null result stops the test here
    // rather than crashing later.
    for (int number : CodePage::choices()) {
        const CodePage* cp = CodePage::byNumber(number);
        ASSERT_NE(cp, nullptr) << number;
        // The UTF-8 page is skipped because a run of all 256 bytes is not valid UTF-8 and would
        // not round-trip.
        if (cp->isUtf8()) continue;
        std::size_t replaced = 99;
        EXPECT_EQ(cp->fromUtf8(cp->toUtf8(all), &replaced), all) << number;
        EXPECT_EQ(replaced, 0u) << number;
        EXPECT_EQ(cp->fromUtf16(cp->toUtf16(all), &replaced), all) << number;
    }
    // byNumber returns null for a number that is not one of the offered pages, so callers must
    // check for null.
    EXPECT_EQ(CodePage::byNumber(437), nullptr);
}

TEST(CodePage, SingleBytePagesHoldTheirScripts) {
    struct Case {
        int number;
        const char* bytes;
        const char* utf8;
        const char* lower;
    };
    // Each case gives the page's bytes, the same text in UTF-8, and the lowered bytes. In the last
    // case toLower leaves the input as it is.
    const Case cases[] = {
        {1250, "\xA3ukasz", "\xC5\x81ukasz", "\xB3ukasz"}, // Łukasz
        {1251, "\xC4\xEC\xE8\xF2\xF0\xE8\xE9", "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9",
         "\xE4\xEC\xE8\xF2\xF0\xE8\xE9"}, // Дмитрий
        {1253, "\xC5\xEB\xDD\xED\xE7", "\xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7", "\xE5\xEB\xDD\xED\xE7"}, // Ελένη
        {874, "\xA1", "\xE0\xB8\x81", "\xA1"},                                                              // ก
    };
    for (const Case& c : cases) {
        const CodePage& cp = *CodePage::byNumber(c.number);
        EXPECT_EQ(cp.toUtf8(c.bytes), c.utf8) << c.number;
        EXPECT_EQ(cp.fromUtf8(c.utf8), c.bytes) << c.number;
        EXPECT_EQ(cp.toLower(c.bytes), c.lower) << c.number;
    }
    // name() returns a C string, so the test compares the characters rather than the pointers.
    EXPECT_STREQ(CodePage::byNumber(1251)->name(), "windows-1251");
    EXPECT_EQ(CodePage::byNumber(1250)->displayName(), "1250 (Central European)");
}

TEST(CodePage, Utf8KeepsEveryCharacterAndReadsOldStringsAsWindows1252) {
    const CodePage& cp = CodePage::utf8();
    const std::string mixed = "\xC5\x81ukasz \xCE\x95\xCE\xBB\xCE\xAD\xCE\xBD\xCE\xB7 \xE6\x9D\x8E \xF0\x9F\x98\x80";
    std::size_t replaced = 99;
    // On the UTF-8 page fromUtf8 passes valid multi-byte text straight through, whatever script it
    // is in.
    EXPECT_EQ(cp.fromUtf8(mixed, &replaced), mixed);
    EXPECT_EQ(replaced, 0u);
    EXPECT_EQ(cp.fromUtf16(cp.toUtf16(mixed), &replaced), mixed);
    EXPECT_EQ(replaced, 0u);
    // A byte that cannot start a UTF-8 sequence becomes one question mark and one count, and the
    // text on both sides survives.
    EXPECT_EQ(cp.fromUtf8("a\xFF"
                          "b",
                          &replaced),
              "a?b");
    EXPECT_EQ(replaced, 1u);
    EXPECT_EQ(cp.fromUtf16(u"x\xD800y", &replaced), "x?y"); // a lone surrogate
    EXPECT_EQ(replaced, 1u);
    // A string written under Windows-1252 ("Renée", euro sign) is not UTF-8 and reads as 1252;
    // valid UTF-8 stays as it is.
    EXPECT_EQ(cp.fromStored("Ren\xE9"
                            "e \x80"),
              "Ren\xC3\xA9"
              "e \xE2\x82\xAC");
    EXPECT_EQ(cp.fromStored(mixed), mixed);
    // toUtf8 on the UTF-8 page treats invalid input the same way, reading it as Windows-1252
    // instead of replacing bytes.
    EXPECT_EQ(cp.toUtf8("Ren\xE9"
                        "e"),
              "Ren\xC3\xA9"
              "e");
}

TEST(CodePage, Utf8CountsAndCutsCharactersNotBytes) {
    const CodePage& cp = CodePage::utf8();
    const std::string s = "a\xC3\xA9\xE6\x9D\x8E\xF0\x9F\x98\x80"
                          "b"; // a é 李 😀 b
    // Counts are in characters. The five characters take 1, 2, 3, 4 and 1 bytes, 11 bytes in
    // total.
    EXPECT_EQ(cp.characterCount(s), 5u);
    // Two characters take 1 + 2 = 3 bytes. Asking for more characters than exist, as the next line
    // does, gives the whole length.
    EXPECT_EQ(cp.prefixBytes(s, 2), 3u);
    EXPECT_EQ(cp.prefixBytes(s, 9), s.size());
    // For every byte limit from 0 to 11, fitBytes must stay within the limit and never cut a
    // character in half.
    for (std::size_t max = 0; max <= s.size(); ++max) {
        const std::size_t fit = cp.fitBytes(s, max);
        EXPECT_LE(fit, max);
        EXPECT_TRUE(CodePage::validUtf8(s.substr(0, fit))) << max;
    }
    // With a limit of 5, "a" and "é" use 3 bytes. The next character needs 3 more, making 6, so
    // the result stays 3.
    EXPECT_EQ(cp.fitBytes(s, 5), 3u);
    // Unlike the ASCII helpers, equalsIgnoringCase on the UTF-8 page also folds non-ASCII letters.
    EXPECT_TRUE(cp.equalsIgnoringCase("/Tmp/\xC3\x89t\xC3\xA9.LOG", "/tmp/\xC3\xA9t\xC3\x89.log"));
    // A single-byte page counts bytes, so the same text has 11 characters there.
    EXPECT_EQ(CodePage::windows1252().characterCount(s), s.size());
}

TEST(CodePage, ScopedCodePageRestoresThePrevious) {
    const CodePage& before = CodePage::current();
    {
        quillory::text::ScopedCodePage scoped(*CodePage::byNumber(1251));
        EXPECT_EQ(CodePage::current().number(), 1251);
    }
    // Comparing addresses shows the previous page object itself is restored, not just one with the
    // same number.
    EXPECT_EQ(&CodePage::current(), &before);
}

TEST(CodePage, PrefixesCompareAsciiLettersInEitherCaseOnly) {
    using quillory::text::startsWithAsciiCaseInsensitive;
    EXPECT_TRUE(startsWithAsciiCaseInsensitive("HTTPS://x.org", "https://"));
    EXPECT_TRUE(startsWithAsciiCaseInsensitive("https://x.org", "HTTPS://")); // the prefix need not be lower case
    EXPECT_TRUE(startsWithAsciiCaseInsensitive("IPv6:", "ipv6:"));
    // A subject shorter than the prefix never matches.
    EXPECT_FALSE(startsWithAsciiCaseInsensitive("https:/", "https://"));
    EXPECT_FALSE(startsWithAsciiCaseInsensitive("\xC3\x89t\xC3\xA9", "\xC3\xA9t")); // no folding beyond ASCII
}

TEST(CodePage, WordsAndDomainNamesTakeTheirOwnUnicodeCategories) {
    using quillory::text::isDomainCharacter;
    using quillory::text::isWordCharacter;
    // Each case records whether isWordCharacter and isDomainCharacter should accept the code
    // point. The two sets differ only for some Unicode categories.
    struct Case {
        char32_t c;
        bool word;
        bool domain;
    };
    const Case cases[] = {
        {U'\u00E9', true, true},   // a letter
        {U'\u0301', true, true},   // a combining mark
        {U'\u0663', true, true},   // a decimal digit of another script
        {U'\u20DD', true, false},  // an enclosing mark
        {U'\u2167', true, false},  // a letter number (Roman eight)
        {U'\u00BD', true, false},  // another number
        {U'\u200D', false, true},  // the zero width joiner
        {U'\u00A0', false, false}, // a no-break space
        {U'\u2013', false, false}, // a dash
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE prints the code point as a number, so a failure names the case that failed.
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(isWordCharacter(c.c), c.word);
        EXPECT_EQ(isDomainCharacter(c.c), c.domain);
    }
}
