// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/log_tree_model.h"

#include "browser/log_export.h"
#include "text/error.h"
#include "ui/qtext.h"

#include <QColor>
#include <QDate>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QTime>

#include <cmath>

namespace quillory::ui {

using browser::NodeKind;
using browser::TlogNodeRec;
using browser::ViewMode;

namespace {

// Dates outside what QDate can hold come from damaged headers; they show as the epoch.
QDateTime dateTimeOf(double dateTime) {
    // Times are days since 1899-12-30 as doubles. A NaN, an infinity, or a magnitude over 3.0e6
    // days is replaced by 0 so the date stays inside QDate's range.
    if (!std::isfinite(dateTime) || std::fabs(dateTime) > 3.0e6) dateTime = 0;
    const double day = std::floor(dateTime);
    // The fraction of the day is rounded to whole seconds, then taken modulo 86400 so a value that
    // rounds up to a full day wraps to midnight instead of overflowing the QTime. For example, 0.5
    // gives 43200 s, which is 43,200,000 ms, which is 12:00.
    const auto msecs = static_cast<int>(std::llround((dateTime - day) * 86400.0) % 86400) * 1000;
    // Civil years at or below zero are shifted down by one, so civil year 0 becomes QDate year -1
    // and civil year -1 becomes -2.
    const log::CivilDate c = log::civilDateOf(day); // QDate has no year 0: 1 BC is -1
    return QDateTime(QDate(c.year > 0 ? c.year : c.year - 1, c.month, c.day), QTime(0, 0).addMSecs(msecs));
}

} // namespace

// Formats in the default QLocale's short date format, so the text follows the system locale rather
// than a fixed pattern.
QString shortDateText(double dateTime) {
    return QLocale().toString(dateTimeOf(dateTime).date(), QLocale::ShortFormat);
}

QString shortTimeText(double dateTime) {
    return QLocale().toString(dateTimeOf(dateTime).time(), QLocale::ShortFormat);
}

// Draws picture `which` on a 16-unit grid scaled to `size` pixels, so every size shares one
// drawing. The paperclip returns early; every other picture starts from a shaded ball.
QPixmap LogTreeModel::image(int which, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    if (which == ATTACHMENT) {
        QPainterPath clip;
        clip.moveTo(10.5, 5);
        clip.lineTo(10.5, 11.5);
        clip.arcTo(QRectF(5.5, 9, 5, 5), 0, -180);
        clip.lineTo(5.5, 3.5);
        clip.arcTo(QRectF(5.5, 1.5, 4, 4), 180, -180);
        clip.lineTo(9.5, 10.5);
        p.setPen(QPen(QColor(60, 70, 90), 1.4, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(clip);
        return pm;
    }
    // `which % 4` picks grey, green, red or near-white for the ball. UNKNOWN_BUTTON gets orange
    // instead, whatever its remainder.
    static const QColor fills[] = {QColor(150, 150, 150), QColor(40, 170, 70), QColor(215, 45, 45),
                                   QColor(250, 250, 250)};
    const bool unknown = which == UNKNOWN_BUTTON;
    const QColor fill = unknown ? QColor(240, 165, 20) : fills[which % 4];
    // The gradient is centred up and left of the ball's middle and runs from a lighter shade to
    // the fill, giving a lit look. The outline uses a darker shade of the same fill.
    QRadialGradient g(QPointF(6, 5.5), 7);
    g.setColorAt(0, fill.lighter(150));
    g.setColorAt(1, fill);
    p.setBrush(g);
    p.setPen(QPen(fill.darker(170), 1));
    p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
    if (unknown) {
        // A question mark, so the row reads apart from the others without relying on colour.
        QPainterPath mark;
        mark.moveTo(6, 6.5);
        mark.cubicTo(6, 3.6, 10.4, 3.6, 10.4, 6.3);
        mark.cubicTo(10.4, 8, 8, 8.2, 8, 9.8);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(70, 40, 0), 1.5, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(mark);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(70, 40, 0));
        p.drawEllipse(QPointF(8, 11.6), 0.9, 0.9);
    }
    // This range test only works while the test buttons' enum values run contiguously from
    // GRAY_BUTTON_TEST to WHITE_BUTTON_TEST.
    if (which >= GRAY_BUTTON_TEST && which <= WHITE_BUTTON_TEST) {
        // A test mailing sent nothing: a small flask marks it.
        p.setBrush(QColor(255, 220, 90));
        p.setPen(QPen(QColor(90, 70, 20), 0.9));
        QPainterPath flask;
        flask.moveTo(10.5, 8.5);
        flask.lineTo(12.5, 8.5);
        flask.lineTo(12.5, 10.5);
        flask.lineTo(15, 15);
        flask.lineTo(8, 15);
        flask.lineTo(10.5, 10.5);
        flask.closeSubpath();
        p.drawPath(flask);
    }
    return pm;
}

// Every picture is drawn once, at 16 and at 32 pixels, into one QIcon. The view can then take the
// sharper one on high-density screens or at larger fonts.
LogTreeModel::LogTreeModel(browser::LogBrowserModel& browser, const LevelColumns& columns, QObject* parent)
    : QAbstractItemModel(parent), m_browser(browser), m_columns(columns) {
    for (int i = 0; i < LogImageCount; ++i) {
        m_icons[static_cast<std::size_t>(i)].addPixmap(image(i, 16));
        m_icons[static_cast<std::size_t>(i)].addPixmap(image(i, 32));
    }
}

// With no top-level rows there is nothing to redraw, so no signal is sent. The layout pair makes
// views fetch data again without a reset, which would lose expansion and selection.
void LogTreeModel::columnsChanged() {
    const int tops = rowCount();
    if (tops == 0) return;
    // Leaves below every top-level row change too: one signal per parent would cost as much as a
    // reset, and no row moves.
    emit layoutAboutToBeChanged();
    emit layoutChanged();
}

// Index internal ids encode the level: 0 marks a top-level row, and any other id is the parent's
// top row plus one. For example, id 3 with row 7 is leaf 7 under top row 2. Out-of-range rows from
// stale indexes give null.
const TlogNodeRec* LogTreeModel::node(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    const auto& tree = m_browser.tree();
    const auto id = index.internalId();
    if (id == 0) {
        if (static_cast<std::size_t>(index.row()) >= tree.topRowCount()) return nullptr;
        return &tree.topNode(static_cast<std::size_t>(index.row()));
    }
    const std::size_t top = id - 1;
    if (top >= tree.topRowCount() || static_cast<std::size_t>(index.row()) >= tree.leafRowCount(top)) return nullptr;
    return &tree.leafNode(top, static_cast<std::size_t>(index.row()));
}

// The tree is two levels deep: only column 0 of a top-level row can be a parent, so leaves and
// other columns never have children.
QModelIndex LogTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= LogColumnCount) return {};
    const auto& tree = m_browser.tree();
    if (!parent.isValid()) {
        if (static_cast<std::size_t>(row) >= tree.topRowCount()) return {};
        return createIndex(row, column, quintptr(0));
    }
    if (parent.internalId() != 0 || parent.column() != 0) return {};
    const auto top = static_cast<std::size_t>(parent.row());
    if (top >= tree.topRowCount() || static_cast<std::size_t>(row) >= tree.leafRowCount(top)) return {};
    return createIndex(row, column, quintptr(top + 1));
}

// A leaf's parent is rebuilt from its id alone, always at column 0 as index() requires of parents.
QModelIndex LogTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

// Leaves and columns other than 0 report no rows, matching the only parents index() accepts.
int LogTreeModel::rowCount(const QModelIndex& parent) const {
    const auto& tree = m_browser.tree();
    if (!parent.isValid()) return static_cast<int>(tree.topRowCount());
    if (parent.internalId() != 0 || parent.column() != 0) return 0;
    const auto top = static_cast<std::size_t>(parent.row());
    return top < tree.topRowCount() ? static_cast<int>(tree.leafRowCount(top)) : 0;
}

bool LogTreeModel::hasChildren(const QModelIndex& parent) const {
    return rowCount(parent) > 0;
}

int LogTreeModel::columnCount(const QModelIndex&) const {
    return LogColumnCount;
}

Qt::ItemFlags LogTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Saying so lets the view skip a million leaves when it lays out or expands the tree.
    if (index.internalId() != 0) return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// Top-level rows fill only the main column, with the mailing's start date in the date view or the
// group's address otherwise. Leaf cells are read from the log at the node's mailing offset.
QString LogTreeModel::textOf(const QModelIndex& index) const {
    const TlogNodeRec* n = node(index);
    // Nodes outlive their file only between a failed open and the next one: never read then.
    if (!n || !m_browser.reader().isOpen()) return {};
    const auto& reader = m_browser.reader();
    const std::uint64_t offset = m_browser.tree().mailingOffset(*n);
    const int column = index.column();
    try {
        if (!isLeaf(index)) {
            if (column != MainColumn) return {};
            if (n->kind == NodeKind::Date) return shortDateText(m_browser.tree().mailing(n->mailingNumber).started);
            return toQ(n->address());
        }
        if (column == MainColumn) {
            if (n->kind == NodeKind::Mailing) {
                const QString subject = toQ(reader.readSubject(offset, false));
                // The recipient got the row's message as a copy, not as the row's addressee.
                return n->copy ? subject + QStringLiteral(" (Cc/Bcc)") : subject;
            }
            // An address kept in the node, or a node with no log line, is shown directly.
            // Otherwise the address is read from the recipient's line at lineOffset within the
            // mailing.
            if (n->hasAddress || n->lineIndex < 0) return toQ(n->address());
            return toQ(reader.recipientAddress(offset, n->lineOffset));
        }
        // Columns other than the main one stay blank unless the level columns say this node's kind
        // fills them.
        if (!m_columns.fills(n->kind, column)) return {};
        switch (column) {
        case DateColumn:
            return shortDateText(m_browser.tree().mailing(n->mailingNumber).started);
        case TimeColumn:
            return shortTimeText(m_browser.tree().mailing(n->mailingNumber).started);
        case SubjectColumn:
            return toQ(reader.readSubject(offset, false));
        case SenderColumn:
            return toQ(reader.readSenderName(offset));
        default:
            return {};
        }
    } catch (const Error&) {
        // A block that cannot be read shows as an empty cell; opening or previewing it says why.
        return {};
    }
}

// Returns an index into m_icons, or -1 for no picture. Top-level rows, RowOutcome::Other and
// non-image columns get none, and only the test outcomes with their own button pick the test
// variant.
int LogTreeModel::imageOf(const QModelIndex& index) const {
    const TlogNodeRec* n = node(index);
    if (!n || !isLeaf(index)) return -1;
    if (index.column() == MainColumn) {
        switch (browser::rowOutcome(*n)) {
        case browser::RowOutcome::NotSent:
            return n->test ? GRAY_BUTTON_TEST : GRAY_BUTTON;
        case browser::RowOutcome::Sent:
            return n->test ? GREEN_BUTTON_TEST : GREEN_BUTTON;
        case browser::RowOutcome::Failed:
            return n->test ? RED_BUTTON_TEST : RED_BUTTON;
        case browser::RowOutcome::Unknown:
            return UNKNOWN_BUTTON;
        case browser::RowOutcome::Other:
            break;
        }
        return -1;
    }
    // The attachment mark needs the log open and the column filled for this kind. A read error
    // shows no mark rather than failing the paint.
    if (index.column() == AttachmentsColumn && m_columns.fills(n->kind, AttachmentsColumn) &&
        m_browser.reader().isOpen()) {
        try {
            return m_browser.reader().hasAttachments(m_browser.tree().mailingOffset(*n)) ? ATTACHMENT : -1;
        } catch (const Error&) {
            return -1;
        }
    }
    return -1;
}

QVariant LogTreeModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    switch (role) {
    case Qt::DisplayRole:
        return textOf(index);
    case Qt::DecorationRole: {
        const int image = imageOf(index);
        if (image < 0) return {};
        return m_icons[static_cast<std::size_t>(image)];
    }
    case Qt::BackgroundRole:
        // Top-level rows are tinted in every column so that groups stand apart from their leaves.
        if (!isLeaf(index)) return QColor(topRowColour);
        return {};
    case Qt::ToolTipRole: {
        // The picture's meaning in words, for those who cannot tell the colours apart.
        if (index.column() != MainColumn || !isLeaf(index)) return {};
        const TlogNodeRec* n = node(index);
        if (!n) return {};
        return QStringLiteral("Status: ") + toQ(browser::rowStatusText(*n));
    }
    case Qt::FontRole: {
        if (index.column() != MainColumn || !isLeaf(index)) return {};
        const TlogNodeRec* n = node(index);
        // Only a mailing leaf with no subject is italic. m_font is copied so that the size stays
        // the view's current one.
        if (!n || n->kind != NodeKind::Mailing || !n->noSubject) return {};
        QFont f = m_font;
        f.setItalic(true);
        return f;
    }
    default:
        return {};
    }
}

QVariant LogTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const headings[] = {"Main", "Date", "Time", "Attachments", "Subject", "Sender"};
    // Section 0 takes its heading from the tree's current level. The "Main" entry in the table is
    // never shown, and sections past the last column get nothing.
    if (section == MainColumn) {
        // No log open (none yet, or the last open failed): no level to name.
        if (m_browser.tree().viewMode() == browser::ViewMode::None) return QString();
        return toQ(m_browser.tree().heading());
    }
    if (section > 0 && section < LogColumnCount) return QString::fromLatin1(headings[section]);
    return {};
}

} // namespace quillory::ui
