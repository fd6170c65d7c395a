// SPDX-License-Identifier: GPL-3.0-or-later
#include "files_test_util.h"
#include "merge/grid_reader.h"
#include "merge/mailing_grid.h"
#include "merge/text_file.h"
#include "text/code_page.h"

#include <gtest/gtest.h>

using namespace quillory;
using namespace quillory::merge;
using quillory::fixtures::dataFile;
using quillory::fixtures::shape;
using Lines = std::vector<std::string>;

namespace {

// One Windows code page and what its fixture files must give: the page number, the notice shown
// after the path, the first three grid lines, the start of the template text, and the single line
// the one-name file reads as once the page is named.
struct PageCase {
    int page;
    const char* notice; // how the page is named to the user
    Lines grid;         // the MailingGrid's first three lines, in UTF-8
    const char* templateStart;
    const char* oneName;
};

// The files are found by page number as legacy_<page>_names.csv, _template.txt and _one_name.csv;
// the 1251 case must stay at index 1, because the last test reads its grid lines from there.
const PageCase pageCases[] = {
    {1250, "read as Windows-1250 (Central European)",
     {"Email|Imię|Nazwisko|Miasto", "jan@example.pl|Jan|Kowalski|Łódź", "zofia@example.pl|Zofia|Wójcik|Kraków"},
     "Szanowny Panie {{Imię}},\r\ndziękujemy za zamówienie. Przesyłka", "Łukasz Żółć"},
    {1251, "read as Windows-1251 (Cyrillic)",
     {"Email|Имя|Фамилия|Город", "petr@example.ru|Пётр|Иванов|Москва", "olga@example.ru|Ольга|Смирнова|Санкт-Петербург"},
     "Здравствуйте, {{Имя}}!\r\nБлагодарим вас", "Пётр"},
    {1253, "read as Windows-1253 (Greek)",
     {"Email|Όνομα|Επώνυμο|Πόλη", "nikos@example.gr|Νίκος|Παπαδόπουλος|Αθήνα",
      "maria@example.gr|Μαρία|Γεωργίου|Θεσσαλονίκη"},
     "Αγαπητέ {{Όνομα}},\r\nσας ευχαριστούμε", "Νίκος"},
    {1252, "read as Windows-1252 (Western European)",
     {"Email|Vorname|Nachname|Ville", "juergen@example.de|Jürgen|Müller|Köln",
      "francois@example.fr|François|Lefèvre|Besançon"},
     "Sehr geehrter Herr {{Nachname}},\r\nvielen Dank für Ihre Bestellung", "Jürgen"},
};

// Takes at most n lines and never pads, so a grid of two lines gives two when n is 3 and a short
// grid shows up as a length mismatch.
Lines firstLines(const GridTable& mailing, std::size_t n) {
    Lines all = shape(mailing);
    all.resize(std::min(n, all.size()));
    return all;
}

} // namespace

TEST(LegacyCodePage, WindowsFilesAreRecognisedAndTold) {
    // The files are read with UTF-8 as the current page; under a Windows current page no legacy
    // page is reported, as the last test checks.
    const text::ScopedCodePage utf8(text::CodePage::utf8());
    for (const PageCase& c : pageCases) {
        SCOPED_TRACE(c.page);
        const std::string n = std::to_string(c.page);
        const std::string gridPath = dataFile("legacy_" + n + "_names.csv");
        GridTable buffer, mailing;
        const GridReadResult grid = readDelimitedText(gridPath, ',', buffer, mailing);
        // Checked before the ASSERT so a wrong reading is still reported when no page was
        // detected; the ASSERT keeps the dereferences after it from running on an empty result.
        EXPECT_EQ(firstLines(mailing, 3), c.grid);
        ASSERT_TRUE(grid.legacyPage);
        EXPECT_EQ(grid.legacyPage->page, c.page);
        EXPECT_TRUE(grid.legacyPage->sure);
        EXPECT_EQ(legacyPageMessage(gridPath, *grid.legacyPage).text, gridPath + pathBreak + c.notice);

        const TemplateReadResult tmpl = readTemplateFile(dataFile("legacy_" + n + "_template.txt"));
        EXPECT_TRUE(tmpl.text.starts_with(c.templateStart)) << tmpl.text;
        ASSERT_TRUE(tmpl.legacyPage);
        EXPECT_EQ(tmpl.legacyPage->page, c.page);
        EXPECT_TRUE(tmpl.legacyPage->sure);
    }
}

// One name is a handful of bytes that several pages read as letters: the reading is only a
// guess for the user to confirm, and the page the user names reads it right.
TEST(LegacyCodePage, OneNameIsAGuessUntilThePageIsGiven) {
    const text::ScopedCodePage utf8(text::CodePage::utf8());
    for (const PageCase& c : pageCases) {
        SCOPED_TRACE(c.page);
        const std::string path = dataFile("legacy_" + std::to_string(c.page) + "_one_name.csv");
        GridTable buffer, mailing;
        const GridReadResult guessed = readDelimitedText(path, ',', buffer, mailing);
        ASSERT_TRUE(guessed.legacyPage);
        EXPECT_FALSE(guessed.legacyPage->sure);
        // A guess that is not sure asks the user to confirm it, which shows as the question icon.
        EXPECT_EQ(legacyPageMessage(path, *guessed.legacyPage).icon, MessageIcon::Question);

        // The same buffer and mailing are read again with the page named, and the check after this
        // shows the grid then holds only this read's single line.
        const GridReadResult given = readDelimitedText(path, '\t', buffer, mailing, text::CodePage::byNumber(c.page));
        EXPECT_EQ(shape(mailing), Lines{c.oneName});
        ASSERT_TRUE(given.legacyPage);
        EXPECT_EQ(given.legacyPage->page, c.page);
        EXPECT_TRUE(given.legacyPage->sure);
    }
}

TEST(LegacyCodePage, UnicodeFilesAndOtherSettingsTellNothing) {
    {
        const text::ScopedCodePage utf8(text::CodePage::utf8());
        // The literal is split so that the hex escape ends before the a, which would otherwise be
        // taken into it; the bytes form valid UTF-8, so no page is reported.
        const DecodedText unicode = decodeText("Name\r\nPi\xC3\xB1" "a\r\n");
        EXPECT_EQ(unicode.legacyPage, nullptr);
    }
    // Under a Windows page the bytes are that page's already.
    const text::ScopedCodePage cp1251(*text::CodePage::byNumber(1251));
    GridTable buffer, mailing;
    const GridReadResult r = readDelimitedText(dataFile("legacy_1251_names.csv"), ',', buffer, mailing);
    EXPECT_FALSE(r.legacyPage);
    // Row 1 of the mailing is the first record, still in the current page's bytes; converting it
    // with that page must give the 1251 case's UTF-8 line.
    EXPECT_EQ(text::CodePage::current().toUtf8(firstLines(mailing, 2)[1]), pageCases[1].grid[1]);
}
