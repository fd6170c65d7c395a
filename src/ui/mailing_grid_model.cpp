// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/mailing_grid_model.h"

#include "text/code_page.h"
#include "ui/qtext.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace quillory::ui {

// The current code page turns the character limit into a byte count. If that count covers the
// whole cell, the cell is shown unchanged. Otherwise only those bytes are kept and U+2026 is
// appended, so the grid shows the same prefix that fitColumnWidths measures.
QString shownCellText(std::string_view cell) {
    const std::size_t shown = text::CodePage::current().prefixBytes(cell, maxShownCellLength);
    if (shown == cell.size()) return toQ(cell);
    return toQ(cell.substr(0, shown)) + QChar(0x2026);
}

// Skips grid column 0 (the row numbers) and grid row 0 (the headings), so widths[0] belongs to
// view column 0. The heading buttons are sized by the header itself, which the caller compares
// against these widths.
std::vector<int> fitColumnWidths(const merge::GridTable& grid, const QFont& font, int cellMargins) {
    const QFontMetricsF metrics(font);
    // Indexed by the unsigned byte value. It is filled once per call, so each single-byte
    // character later costs one array read.
    qreal advance[256];
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        const QString ch = toQ(std::string_view(&byte, 1));
        // A byte that converts to an empty string on its own counts as zero width.
        advance[b] = ch.isEmpty() ? 0 : metrics.horizontalAdvance(ch);
    }
    // Added once to a cut cell, since shownCellText puts exactly one ellipsis after the kept
    // prefix.
    const qreal ellipsis = metrics.horizontalAdvance(QChar(0x2026));
    const text::CodePage& cp = text::CodePage::current();
    // Characters of several bytes (UTF-8) are measured once each.
    std::unordered_map<char32_t, qreal> wide;
    // Moves i forward itself, and the loop below depends on that. It steps one byte for ASCII or
    // any non-UTF-8 code page, and a whole sequence otherwise. A sequence that does not decode is
    // measured as U+FFFD.
    auto advanceOf = [&](std::string_view cell, std::size_t& i) -> qreal {
        const auto b = static_cast<unsigned char>(cell[i]);
        if (b < 0x80 || !cp.isUtf8()) return ++i, advance[b];
        const char32_t c = text::decodeUtf8(cell, i).value_or(0xFFFD);
        // Each distinct code point is laid out by the font only the first time it appears. Later
        // occurrences read the cached advance.
        auto [at, added] = wide.try_emplace(c, 0.0);
        if (added) at->second = metrics.horizontalAdvance(QString::fromUcs4(&c, 1));
        return at->second;
    };
    std::vector<int> widths;
    for (int c = 1; c < grid.columnCount(); ++c) {
        qreal widest = 0;
        for (int r = 1; r < grid.rowCount(); ++r) {
            const std::string_view cell = grid.cell(c, r);
            const std::size_t n = cp.prefixBytes(cell, maxShownCellLength);
            // A cut cell starts at the ellipsis width, so shown text and measured text match.
            qreal w = n < cell.size() ? ellipsis : 0;
            for (std::size_t i = 0; i < n;)
                w += advanceOf(std::string_view(cell).substr(0, n), i);
            widest = std::max(widest, w);
        }
        // Worked example: a widest cell of 57.3 pixels with cellMargins 12 gives ceil(57.3) + 12 =
        // 70.
        widths.push_back(static_cast<int>(std::ceil(widest)) + cellMargins);
    }
    return widths;
}

// Both counts drop the heading row and the row-number column. They are clamped at 0, so an empty
// grid reports 0 rows rather than -1.
MailingGridModel::MailingGridModel(const merge::GridTable& grid, QObject* parent)
    : QAbstractTableModel(parent), m_grid(grid), m_rows(std::max(0, grid.rowCount() - 1)),
      m_columns(std::max(0, grid.columnCount() - 1)) {}

// Flat table: only the invisible root has rows, and no cell has children.
int MailingGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_rows;
}

int MailingGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_columns;
}

// Cells are read straight from the grid. The index is mapped back from view to grid coordinates
// before use.
QVariant MailingGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const int col = gridColumn(index.column());
    const int row = gridRow(index.row());
    // The grid can shrink before gridReset announces it, so an index of the old shape may point
    // past the live grid. Such an index gets nothing.
    if (col >= m_grid.columnCount() || row >= m_grid.rowCount()) return {};
    if (role == Qt::DisplayRole) return shownCellText(m_grid.cell(col, row));
    if (role == Qt::EditRole) return toQ(m_grid.cell(col, row));
    // m_markedRow holds a grid row, and so does row here. RowMarkDelegate reads this role to
    // decide whether to draw the red line.
    if (role == Qt::UserRole) return row == m_markedRow;
    return {};
}

// Horizontal sections come from grid row 0, the headings. Vertical sections come from grid column
// 0, whose stored text is shown as the row number.
QVariant MailingGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal) {
        const int col = gridColumn(section);
        if (col >= m_grid.columnCount()) return {};
        switch (role) {
        case Qt::DisplayRole:
            return shownCellText(m_grid.cell(col, 0));
        case Qt::ToolTipRole:
            return QStringLiteral("Insert in message template");
        case Qt::BackgroundRole:
            // A brush is returned only for address headings. HeadingButtonHeader treats the
            // presence of a brush as the sign to paint lime.
            if (isAddressHeading(col)) return QBrush(addressColour);
            return {};
        default:
            return {};
        }
    }
    const int row = gridRow(section);
    if (row >= m_grid.rowCount()) return {};
    if (role == Qt::DisplayRole) return toQ(m_grid.cell(0, row));
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    return {};
}

// The counts are updated between begin and end of the reset, so views learn the new shape only
// through the reset.
void MailingGridModel::gridReset() {
    beginResetModel();
    m_rows = std::max(0, m_grid.rowCount() - 1);
    m_columns = std::max(0, m_grid.columnCount() - 1);
    endResetModel();
}

bool MailingGridModel::shapeChanged() const {
    return m_rows != std::max(0, m_grid.rowCount() - 1) || m_columns != std::max(0, m_grid.columnCount() - 1);
}

// Covers every data cell and every heading, with no shape change. It is skipped on an empty
// dimension because index(-1, …) would be invalid.
void MailingGridModel::cellsChanged() {
    if (rowCount() > 0 && columnCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
    if (columnCount() > 0) emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

// Takes grid column numbers, the ones isAddressHeading is asked about. All headings are repainted,
// since old and new lime columns may be anywhere.
void MailingGridModel::setAddressColumns(std::vector<int> gridColumns) {
    m_addressColumns = std::move(gridColumns);
    if (columnCount() > 0) emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

bool MailingGridModel::isAddressHeading(int gridColumn) const {
    return std::find(m_addressColumns.begin(), m_addressColumns.end(), gridColumn) != m_addressColumns.end();
}

// Takes a grid row, where 0 means no mark. Both the old and the new row are repainted. Worked
// example: moving the mark from 5 to 8 repaints view rows 4 and 7. Row 0 maps to view row -1 and
// is skipped.
void MailingGridModel::setMarkedRow(int row) {
    const int old = m_markedRow;
    m_markedRow = row;
    for (int r : {old, row}) {
        const int viewRow = r - 1;
        if (viewRow >= 0 && viewRow < rowCount() && columnCount() > 0)
            emit dataChanged(index(viewRow, 0), index(viewRow, columnCount() - 1), {Qt::UserRole});
    }
}

// The normal cell is painted first, then a 2-pixel strip over its bottom edge. save/restore keeps
// the painter's state for the next cell.
void RowMarkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyledItemDelegate::paint(painter, option, index);
    if (index.data(Qt::UserRole).toBool()) {
        painter->save();
        painter->fillRect(QRect(option.rect.left(), option.rect.bottom() - 1, option.rect.width(), 2),
                          MailingGridModel::markColour);
        painter->restore();
    }
}

HeadingButtonHeader::HeadingButtonHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {}

// The whole section is painted by hand: background, grey right and bottom grid lines, then a
// styled push button inset from every edge. The extra -1 keeps the button off the lines at the
// right and bottom.
void HeadingButtonHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    if (!rect.isValid() || !model()) return;
    painter->save();
    const QVariant background = model()->headerData(logicalIndex, Qt::Horizontal, Qt::BackgroundRole);
    // An empty QVariant cannot convert to a brush, so ordinary headings get the window brush.
    const bool lime = background.canConvert<QBrush>();
    painter->fillRect(rect, lime ? background.value<QBrush>() : palette().brush(QPalette::Window));
    painter->setPen(QColor(192, 192, 192));
    painter->drawLine(rect.topRight(), rect.bottomRight());
    painter->drawLine(rect.bottomLeft(), rect.bottomRight());

    QStyleOptionButton button;
    button.initFrom(this);
    button.rect = rect.adjusted(buttonInset, buttonInset, -buttonInset - 1, -buttonInset - 1);
    button.text = model()->headerData(logicalIndex, Qt::Horizontal, Qt::DisplayRole).toString();
    // m_pressed is set by mousePressEvent, so only the section under the press is drawn sunken.
    button.state = QStyle::State_Enabled | (logicalIndex == m_pressed ? QStyle::State_Sunken : QStyle::State_Raised);
    if (lime) button.palette.setBrush(QPalette::Button, background.value<QBrush>());
    style()->drawControl(QStyle::CE_PushButton, &button, painter, this);
    painter->restore();
}

QSize HeadingButtonHeader::sectionSizeFromContents(int logicalIndex) const {
    // The heading text with the button's frame and margins around it; not the style's minimum
    // width for dialog buttons, which would widen every narrow column.
    const QString text =
        model() ? model()->headerData(logicalIndex, Qt::Horizontal, Qt::DisplayRole).toString() : QString();
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    const int margin = style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, this);
    // Worked example: text 40 px wide, frame 2, margin 6, inset 2 gives 40 + 2 × 10 + 1 = 61 px.
    const int width = fontMetrics().horizontalAdvance(text) + 2 * (frame + margin + buttonInset) + 1;
    return QSize(width, QHeaderView::sectionSizeFromContents(logicalIndex).height());
}

// Records which section is pressed so paintSection draws it sunken. The base handler still runs,
// so sectionClicked fires on release as usual.
void HeadingButtonHeader::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_pressed = logicalIndexAt(event->position().toPoint());
        viewport()->update();
    }
    QHeaderView::mousePressEvent(event);
}

// Clears the pressed section and repaints before the base handler emits the click.
void HeadingButtonHeader::mouseReleaseEvent(QMouseEvent* event) {
    if (m_pressed >= 0) {
        m_pressed = -1;
        viewport()->update();
    }
    QHeaderView::mouseReleaseEvent(event);
}

} // namespace quillory::ui
