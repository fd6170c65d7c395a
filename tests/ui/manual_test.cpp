// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// The manual names every command a user can reach in the menus and every control of the
// Options dialog: a command added without a word in the manual fails here, not in a user's hands.

#include "ui/log_tree_form.h"
#include "ui/main_form.h"
#include "ui/options_form.h"

#include "window_fixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quillory::ui;

namespace {

// A caption as the manual would write it: no mnemonic, no ellipsis, no colon, one blank between words.
QString normalised(QString s) {
    s.remove(QLatin1Char('&'));
    s.replace(QStringLiteral("..."), QString());
    s.replace(QChar(0x2026), QString());
    s.replace(QRegularExpression(QStringLiteral("[\\s\\x{00a0}]+")), QStringLiteral(" "));
    s = s.trimmed();
    if (s.endsWith(QLatin1Char(':'))) s.chop(1);
    return s.toLower();
}

// The manual as a reader sees it: tags gone, entities resolved, blanks collapsed, lower case.
QString manualText() {
    std::ifstream in(QUILLORY_MANUAL, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    QTextDocument doc;
    doc.setHtml(QString::fromUtf8(ss.str()));
    return normalised(doc.toPlainText());
}

void collectMenu(const QMenu* menu, const QString& path, std::vector<std::pair<QString, QString>>& out) {
    for (QAction* action : menu->actions()) {
        // Hidden commands are not the user's to reach.
        if (action->isSeparator() || action->text().isEmpty() || !action->isVisible()) continue;
        const QString where = path + QStringLiteral(" > ") + action->text();
        if (action->menu())
            collectMenu(action->menu(), where, out);
        else
            out.emplace_back(action->text(), where);
    }
}

void collectMenuBar(const QWidget* window, std::vector<std::pair<QString, QString>>& out) {
    for (const QMenuBar* bar : window->findChildren<QMenuBar*>())
        for (QAction* action : bar->actions())
            if (action->menu()) collectMenu(action->menu(), action->text(), out);
}

class ManualTest : public fakes::WindowFixture {
protected:
    ManualTest() : WindowFixture("manual") { start(); }

    void expectMentioned(const std::vector<std::pair<QString, QString>>& captions) {
        const QString manual = manualText();
        ASSERT_GT(manual.size(), 10000) << "the manual was not read: " << QUILLORY_MANUAL;
        for (const auto& [caption, where] : captions) {
            const QString wanted = normalised(caption);
            if (wanted.size() < 2) continue;
            EXPECT_TRUE(manual.contains(wanted))
                << "the manual does not mention \"" << wanted.toStdString() << "\" (" << where.toStdString() << ")";
        }
    }
};

} // namespace

TEST_F(ManualTest, EveryMenuCommandOfBothWindowsIsDescribed) {
    std::vector<std::pair<QString, QString>> captions;
    collectMenuBar(windows->mainForm.get(), captions);
    collectMenuBar(windows->logTreeForm.get(), captions);
    ASSERT_GT(captions.size(), 20u);
    expectMentioned(captions);
}

TEST_F(ManualTest, EveryOptionsPageAndControlIsDescribed) {
    std::vector<std::pair<QString, QString>> captions;
    ToptionsForm* options = windows->optionsForm.get();
    for (const QTabWidget* tabs : options->findChildren<QTabWidget*>())
        for (int i = 0; i < tabs->count(); ++i) {
            captions.emplace_back(tabs->tabText(i), QStringLiteral("Options tab"));
            const QString page = QStringLiteral("Options > ") + tabs->tabText(i);
            QWidget* widget = tabs->widget(i);
            for (const QLabel* label : widget->findChildren<QLabel*>()) {
                // Notes under a control explain it; captions name it.
                if (label->wordWrap() || label->text().size() > 40 || label->text().contains(QLatin1Char('<'))) continue;
                captions.emplace_back(label->text(), page);
            }
            for (const QAbstractButton* button : widget->findChildren<QAbstractButton*>())
                if (!button->text().isEmpty()) captions.emplace_back(button->text(), page);
            for (const QGroupBox* group : widget->findChildren<QGroupBox*>())
                if (!group->title().isEmpty()) captions.emplace_back(group->title(), page);
        }
    ASSERT_GT(captions.size(), 30u);
    expectMentioned(captions);
}
