// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The item model of the log browser's tree: a thin adapter over the visible rows of the log
// tree. Two levels only, so an index's internal id is 0 for a top-level row and the parent's
// row + 1 for a leaf; index() and parent() never search.

#include "app/settings.h"
#include "browser/log_browser.h"
#include "browser/log_columns.h"

#include <QAbstractItemModel>
#include <QFont>
#include <QIcon>

#include <array>
#include <functional>

namespace quillory::ui {

// The tree's columns and the per-level choices of what leaves show, as the model decides them.
using browser::LevelColumns;
using browser::LogColumn;
using enum browser::LogColumn;

// The pictures of the tree, by their index.
enum LogImage {
    GRAY_BUTTON = 0,
    GREEN_BUTTON,
    RED_BUTTON,
    WHITE_BUTTON,
    GRAY_BUTTON_TEST,
    GREEN_BUTTON_TEST,
    RED_BUTTON_TEST,
    WHITE_BUTTON_TEST,
    ATTACHMENT,
    // A row whose message may have been delivered: neither the grey of a row never sent nor
    // the green of one the server took. A test mailing hands nothing over, so it has no test form.
    UNKNOWN_BUTTON,
    LogImageCount
};

// The date and time of a logged date-time in the locale's short formats.
QString shortDateText(double dateTime);
QString shortTimeText(double dateTime);

class LogTreeModel final : public QAbstractItemModel {
    Q_OBJECT
public:
    static constexpr QRgb topRowColour = qRgb(238, 255, 238);

    LogTreeModel(browser::LogBrowserModel& browser, const LevelColumns& columns, QObject* parent = nullptr);

    // Around every change of the tree's visible rows.
    void beginTreeChange() { beginResetModel(); }
    void endTreeChange() { endResetModel(); }
    // After a per-level choice: texts and images change, rows do not.
    void columnsChanged();
    void headingChanged() { emit headerDataChanged(Qt::Horizontal, 0, 0); }

    // The node behind an index, or nullptr (no tree, or an index of no row).
    const browser::TlogNodeRec* node(const QModelIndex& index) const;
    bool isLeaf(const QModelIndex& index) const { return index.isValid() && index.internalId() != 0; }
    // The image index of a cell, or -1.
    int imageOf(const QModelIndex& index) const;
    QString textOf(const QModelIndex& index) const;

    static QPixmap image(int which, int size = 16);
    // The view's font; italic rows take it slanted.
    void setFont(const QFont& font) { m_font = font; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    browser::LogBrowserModel& m_browser;
    const LevelColumns& m_columns;
    std::array<QIcon, LogImageCount> m_icons;
    QFont m_font;
};

} // namespace quillory::ui
