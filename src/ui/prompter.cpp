// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/prompter.h"

#include "ui/qtext.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStringList>

namespace quillory::ui {

// Runs a modal box over the active window and maps the clicked button to a MessageAnswer.
MessageAnswer QtPrompter::show(const std::string& caption, MessageIcon icon, const std::string& text,
                               MessageButtons buttons) {
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(toQ(caption));
    box.setText(toQ(text));
    // A box sized to a short text gets a title bar too narrow for its caption, which the window
    // manager then cuts ("Qu…ory"). Without a caption of its own the box shows the program's name.
    const QString shownCaption = caption.empty() ? QGuiApplication::applicationDisplayName() : toQ(caption);
    // Qt lays the box out in a grid. If that ever is not so, the spacer is skipped and the box
    // keeps its own width.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        QFont titleFont = box.font();
        titleFont.setBold(true);
        // Room for the caption and the title bar's icon and buttons.
        const int room = QFontMetrics(titleFont).horizontalAdvance(shownCaption) + 140;
        // The spacer sits in a new row spanning every column. Its height is fixed at 0, so it only
        // widens the box.
        grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    switch (icon) {
    case MessageIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case MessageIcon::Information: box.setIcon(QMessageBox::Information); break;
    case MessageIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case MessageIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case MessageIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
    // Enter picks Skip and Escape picks Cancel. Closing the box, or any button other than Skip or
    // Send to all, answers Cancel.
    if (buttons == MessageButtons::SkipSendAllCancel) {
        QPushButton* skip = box.addButton(QStringLiteral("Skip them"), QMessageBox::AcceptRole);
        QPushButton* all = box.addButton(QStringLiteral("Send to all"), QMessageBox::DestructiveRole);
        QPushButton* cancel = box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(skip);
        box.setEscapeButton(cancel);
        box.exec();
        if (box.clickedButton() == skip) return MessageAnswer::Skip;
        if (box.clickedButton() == all) return MessageAnswer::SendAll;
        return MessageAnswer::Cancel;
    }
    // Any way of closing other than Yes answers No.
    if (buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        return box.exec() == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    }
    // Ok, and any other button set, gets a single Ok button. The answer is Ok however the box is
    // closed.
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return MessageAnswer::Ok;
}

// An empty entry that is confirmed returns an empty string; only cancelling returns nothing. The
// answer is converted to UTF-8, not to the code page.
std::optional<std::string> QtPrompter::askPassword(const std::string& caption, const std::string& text) {
    bool ok = false;
    const QString answer = QInputDialog::getText(QApplication::activeWindow(), toQ(caption), toQ(text),
                                                 QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    return answer.toUtf8().toStdString();
}

// The list is not editable, so the answer is one of the items' texts.
std::optional<std::size_t> QtPrompter::choose(const std::string& caption, const std::string& text,
                                              const std::vector<std::string>& items, std::size_t current) {
    QStringList list;
    for (const auto& item : items)
        list << toQ(item);
    bool ok = false;
    const QString answer = QInputDialog::getItem(QApplication::activeWindow(), toQ(caption), toQ(text), list,
                                                 static_cast<int>(current), false, &ok);
    if (!ok) return std::nullopt;
    // The index is found again by text, so with duplicate items the first one that matches is
    // returned.
    const auto index = list.indexOf(answer);
    if (index < 0) return std::nullopt;
    return static_cast<std::size_t>(index);
}

namespace {
// Qt's file dialogs expect their filters separated by ";;".
QString joinFilters(const std::vector<std::string>& filters) {
    QStringList list;
    for (const auto& f : filters) list << toQ(f);
    return list.join(QStringLiteral(";;"));
}
// A selected filter that matches none of the offered ones, such as an empty one, counts as the
// first.
int indexOf(const std::vector<std::string>& filters, const QString& chosen) {
    for (std::size_t i = 0; i < filters.size(); ++i)
        if (toQ(filters[i]) == chosen) return static_cast<int>(i);
    return 0;
}
} // namespace

std::optional<FileChoice> QtFileChooser::openFile(const std::string& caption, const std::string& dir,
                                                  const std::vector<std::string>& filters, int filterIndex) {
    // Only an index within the offered filters preselects one; any other index leaves the choice
    // to the dialog.
    QString selected = filterIndex >= 0 && filterIndex < static_cast<int>(filters.size()) ? toQ(filters[filterIndex])
                                                                                             : QString();
    // `selected` goes in as the preselected filter and comes back as the one the user chose.
    const QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(), toQ(caption), toQ(dir),
                                                      joinFilters(filters), &selected);
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return std::nullopt;
    return FileChoice{fromQ(path), indexOf(filters, selected)};
}

std::vector<std::string> QtFileChooser::openFiles(const std::string& caption, const std::string& dir,
                                                  const std::vector<std::string>& filters) {
    std::vector<std::string> out;
    // A cancelled dialog returns no paths, so the result is an empty vector.
    for (const QString& p :
         QFileDialog::getOpenFileNames(QApplication::activeWindow(), toQ(caption), toQ(dir), joinFilters(filters)))
        out.push_back(fromQ(p));
    return out;
}

std::optional<FileChoice> QtFileChooser::saveFile(const std::string& caption, const std::string& proposed,
                                                  const std::vector<std::string>& filters, int filterIndex,
                                                  bool confirmOverwrite) {
    QString selected = filterIndex >= 0 && filterIndex < static_cast<int>(filters.size()) ? toQ(filters[filterIndex])
                                                                                             : QString();
    const QString path = QFileDialog::getSaveFileName(
        QApplication::activeWindow(), toQ(caption), toQ(proposed), joinFilters(filters), &selected,
        confirmOverwrite ? QFileDialog::Options() : QFileDialog::Options(QFileDialog::DontConfirmOverwrite));
    if (path.isEmpty()) return std::nullopt;
    return FileChoice{fromQ(path), indexOf(filters, selected)};
}

} // namespace quillory::ui
