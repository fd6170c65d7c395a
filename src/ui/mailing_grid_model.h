// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Shows the MailingGrid in a QTableView: row 0 (the headings) becomes the horizontal header,
// column 0 (the row numbers) the vertical header, so both stay fixed while the data scrolls.
// The model reads the grid table directly; nothing is copied per cell.

#include "merge/grid_table.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QStyledItemDelegate>

#include <string_view>
#include <vector>

namespace quillory::ui {

// A cell as the grid shows it: at most `maxShownCellLength` characters, then an ellipsis. A
// column wider than any screen shows nothing more, and measuring, converting and eliding a cell
// of many megabytes on every paint would hold the window for seconds.
inline constexpr std::size_t maxShownCellLength = 512;
QString shownCellText(std::string_view cell);

// The width each data column needs for its widest shown cell (text and the cell's margins),
// measured over every row. Characters are summed from one table of advances per code page
// byte, so a long grid costs a pass over its bytes rather than a text layout per cell.
std::vector<int> fitColumnWidths(const merge::GridTable& grid, const QFont& font, int cellMargins);

class MailingGridModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit MailingGridModel(const merge::GridTable& grid, QObject* parent = nullptr);

    // View rows and columns are the grid's data rows and columns.
    static int gridRow(int viewRow) { return viewRow + 1; }
    static int gridColumn(int viewColumn) { return viewColumn + 1; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The grid was replaced (normalisation): the views learn its new shape. Until then the
    // model goes on reporting the shape it last announced, so no view is ever asked about rows
    // or columns it was not told of, whenever the grid itself changed.
    void gridReset();
    // Whether the grid's shape differs from the one the views were last told of.
    bool shapeChanged() const;
    // Cells changed in place; the shape did not.
    void cellsChanged();

    void setAddressColumns(std::vector<int> gridColumns); // lime headings
    void setMarkedRow(int gridRow);
    int markedRow() const { return m_markedRow; }
    bool isAddressHeading(int gridColumn) const;

    static inline const QColor addressColour{0, 255, 0};
    static inline const QColor markColour{255, 0, 0};

private:
    const merge::GridTable& m_grid;
    // The shape the views know: the grid's data rows and columns at the last reset.
    int m_rows = 0;
    int m_columns = 0;
    std::vector<int> m_addressColumns;
    int m_markedRow = 0;
};

// Draws the row mark: a red bottom border of width 2 under each data cell of the marked row.
class RowMarkDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The heading row: each heading cell carries a push button labelled with the heading, which
// the user presses to insert the column's token. The address heading's cell and button are lime.
class HeadingButtonHeader final : public QHeaderView {
    Q_OBJECT
public:
    explicit HeadingButtonHeader(QWidget* parent = nullptr);

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    QSize sectionSizeFromContents(int logicalIndex) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static constexpr int buttonInset = 2; // cell edge to button edge, on every side
    int m_pressed = -1;
};

} // namespace quillory::ui
