/*
 * Stores a grid of cells and keeps painting cheap when they change often. A write that alters a
 * cell widens a dirty rectangle in the model, which is announced as one change once no update
 * block is open; the view gathers such changes and limits how often it repaints them. Painting
 * reads the values back through the delegate, which draws small numbers from cached pixmaps,
 * before the view adds the grid lines. Model indexes leave out the header row and column, so they
 * are one less than cell addresses.
 */
#include "string_grid.h"

#include <QAccessible>
#include <QHeaderView>
#include <QPaintEvent>
#include <QPainter>

#include <climits>

StringGridModel::StringGridModel(int columns, int rows, QObject* parent)
    : QAbstractTableModel(parent),
      columns_(columns),
      rows_(rows),
      text_(static_cast<std::size_t>(columns * rows)),
      number_(static_cast<std::size_t>(columns * rows), -1)
{
    // These extremes mean nothing is dirty: the first min and max replace them, and flush takes a
    // negative bottom edge as nothing to announce.
    dirtyTop_ = dirtyLeft_ = INT_MAX;
    dirtyBottom_ = dirtyRight_ = -1;
}

QString StringGridModel::cell(int column, int row) const
{
    // An address outside the grid reads as an empty string; the setters ignore such an address.
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return {};
    return textAt(at(column, row));
}

// A cell holding a number keeps only the number; its text is made when asked
// for, so a frame that rewrites 512 cells builds no strings.
QString StringGridModel::textAt(std::size_t i) const
{
    return number_[i] >= 0 ? QString::number(number_[i]) : text_[i];
}

void StringGridModel::setCell(int column, int row, const QString& text)
{
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
    const std::size_t i = at(column, row);
    if (textAt(i) == text) return;
    bool ok = false;
    const int n = text.toInt(&ok);
    // Only text that the number would print back exactly is kept as a number: 7 is, while 007 and
    // +7 stay text, so reading the cell returns what was written.
    if (ok && n >= 0 && QString::number(n) == text) {
        number_[i] = n;
        text_[i] = QString();
    } else {
        number_[i] = -1;
        text_[i] = text;
    }
    changed(column, row);
}

void StringGridModel::setCellNumber(int column, int row, int value)
{
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
    const std::size_t i = at(column, row);
    if (number_[i] == value) return;
    number_[i] = value;
    if (!text_[i].isNull()) text_[i] = QString();
    changed(column, row);
}

void StringGridModel::changed(int column, int row)
{
    if (column == 0 || row == 0) {
        headersDirty_ = true;
    } else {
        // One rectangle is kept around the changes, in model coordinates: writes to cells (1, 1)
        // and (5, 4) give rows 0 to 3 and columns 0 to 4, including the untouched cells between.
        dirtyTop_ = std::min(dirtyTop_, row - 1);
        dirtyBottom_ = std::max(dirtyBottom_, row - 1);
        dirtyLeft_ = std::min(dirtyLeft_, column - 1);
        dirtyRight_ = std::max(dirtyRight_, column - 1);
    }
    if (updateDepth_ == 0) flush();
}

void StringGridModel::beginUpdate() { ++updateDepth_; }

void StringGridModel::endUpdate()
{
    // Blocks nest, and only the outermost end announces the changes; an end without a begin is
    // ignored.
    if (updateDepth_ > 0 && --updateDepth_ == 0) flush();
}

void StringGridModel::flush()
{
    if (dirtyBottom_ >= 0) {
        Q_EMIT dataChanged(index(dirtyTop_, dirtyLeft_), index(dirtyBottom_, dirtyRight_), {Qt::DisplayRole});
        dirtyTop_ = dirtyLeft_ = INT_MAX;
        dirtyBottom_ = dirtyRight_ = -1;
    }
    if (headersDirty_) {
        headersDirty_ = false;
        Q_EMIT headerDataChanged(Qt::Horizontal, 0, columns_ - 2);
        Q_EMIT headerDataChanged(Qt::Vertical, 0, rows_ - 2);
    }
}

int StringGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_ - 1; }

int StringGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns_ - 1;
}

// The index must be valid and belong to this model, since at() checks no bounds.
QString StringGridModel::dataCellText(const QModelIndex& index) const
{
    return textAt(at(index.column() + 1, index.row() + 1));
}

int StringGridModel::dataCellNumber(const QModelIndex& index) const
{
    return number_[at(index.column() + 1, index.row() + 1)];
}

QVariant StringGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return dataCellText(index);
    return {};
}

QVariant StringGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    return orientation == Qt::Horizontal ? cell(section + 1, 0) : cell(0, section + 1);
}

Qt::ItemFlags StringGridModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void StringGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const
{
    // The cast is unchecked, so the delegate must work directly on a StringGridModel, with no
    // proxy model between.
    const auto* model = static_cast<const StringGridModel*>(index.model());
    const QRect textRect = option.rect.adjusted(2, 0, -2, 0);
    const int n = model->dataCellNumber(index);
    // The cache has slots for 0 to 255 only; text cells, which give -1, and larger numbers are
    // drawn directly.
    if (n < 0 || n > 255) {
        painter->setFont(option.font);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, model->dataCellText(index));
        return;
    }
    const qreal dpr = painter->device()->devicePixelRatioF();
    // Pixmaps made for another font or pixel ratio are dropped. dpr_ starts at 0, so the first
    // numeric cell painted comes through here and sets both.
    if (dpr != dpr_ || option.font != font_) {
        numbers_ = {};
        dpr_ = dpr;
        font_ = option.font;
    }
    QPixmap& glyphs = numbers_[static_cast<std::size_t>(n)];
    if (glyphs.isNull()) {
        // Cells showing the same number share this pixmap, so they must share one size: a 35 by 18
        // cell leaves 31 by 18 for text, which is 62 by 36 device pixels at ratio 2.
        glyphs = QPixmap(textRect.size() * dpr);
        glyphs.setDevicePixelRatio(dpr);
        glyphs.fill(Qt::transparent);
        QPainter p(&glyphs);
        p.setFont(option.font);
        p.setPen(option.palette.color(QPalette::Text));
        p.drawText(QRect(QPoint(0, 0), textRect.size()), Qt::AlignLeft | Qt::AlignVCenter, QString::number(n));
    }
    painter->drawPixmap(textRect.topLeft(), glyphs);
}

TStringGrid::TStringGrid(int columns, int rows, QWidget* parent)
    : QTableView(parent), model_(new StringGridModel(columns, rows, this))
{
    setModel(model_);
    setItemDelegate(new StringGridDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setCornerButtonEnabled(false);
    setWordWrap(false);
    setShowGrid(false);  // drawn by paintEvent, as a few long lines instead of two per cell
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setDefaultSectionSize(35);
    horizontalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setFixedHeight(18);
    horizontalHeader()->setSectionsClickable(false);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(18);
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setFixedWidth(35);
    verticalHeader()->setSectionsClickable(false);
    for (int c = 0; c < columns - 1; ++c) setColumnWidth(c, 35);

    repaintLater_.setSingleShot(true);
    connect(&repaintLater_, &QTimer::timeout, this, &TStringGrid::repaintPending);
}

// Repaints only the cells of the changed block: a frame that changes a few
// slots repaints those cells, not the whole grid. While an assistive tool
// listens, the item view's own handling also tells it about the change.
void TStringGrid::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles)
{
    if (QAccessible::isActive()) {
        QTableView::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    // A hidden grid needs no repaint request, because showing it paints it from the model.
    if (!topLeft.isValid() || !bottomRight.isValid() || !isVisible()) return;
    repaintSoon(QRect(QPoint(topLeft.column(), topLeft.row()), QPoint(bottomRight.column(), bottomRight.row())));
}

void TStringGrid::repaintSoon(const QRect& cells)
{
    pendingCells_ += cells;
    if (repaintLater_.isActive()) return;
    // Before the first repaint the clock is invalid and the full period counts as passed, so that
    // change is painted without delay. Later, a change 5 ms after a repaint waits 15 ms, and those
    // arriving meanwhile join it.
    const qint64 waited = sinceRepaint_.isValid() ? sinceRepaint_.elapsed() : kRepaintPeriodMs;
    if (waited >= kRepaintPeriodMs)
        repaintPending();
    else
        repaintLater_.start(static_cast<int>(kRepaintPeriodMs - waited));
}

// Where the pending cells are now, after whatever scrolling happened since
// they changed.
void TStringGrid::repaintPending()
{
    QRegion pixels;
    for (const QRect& cells : pendingCells_) {
        const QRect first = visualRect(model_->index(cells.top(), cells.left()));
        // Rows and columns are contiguous, so the rectangle around the two corner cells covers the
        // whole block.
        const QRect last = visualRect(model_->index(cells.bottom(), cells.right()));
        pixels += first.united(last);
    }
    viewport()->update(pixels);
    pendingCells_ = QRegion();
    sinceRepaint_.start();
}

// The cells, then the grid: one line right of each column and one below each
// row, over the cell area, in the style's grid colour.
void TStringGrid::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QColor color = QColor::fromRgba(
        static_cast<QRgb>(style()->styleHint(QStyle::SH_Table_GridLineColor, &option, this)));
    const int lastColumn = model_->columnCount({}) - 1;
    const int lastRow = model_->rowCount({}) - 1;
    if (lastColumn < 0 || lastRow < 0) return;
    const int cellsRight = columnViewportPosition(lastColumn) + columnWidth(lastColumn);
    const int cellsBottom = rowViewportPosition(lastRow) + rowHeight(lastRow);
    const QRect area = event->rect().intersected(QRect(0, 0, cellsRight, cellsBottom));
    if (area.isEmpty()) return;

    QPainter painter(viewport());
    // Starts at the column under the left edge of the exposed area and stops past its right edge,
    // so a small repaint draws few lines; columnAt gives -1 when no column is there, which skips
    // the loop.
    for (int c = columnAt(area.left()); c >= 0 && c <= lastColumn; ++c) {
        const int left = columnViewportPosition(c);
        if (left > area.right()) break;
        // The line takes the column's own last pixel, x 104 for a 35 wide column starting at 70,
        // so repainting a cell also restores its line.
        painter.fillRect(left + columnWidth(c) - 1, area.top(), 1, area.height(), color);
    }
    for (int r = rowAt(area.top()); r >= 0 && r <= lastRow; ++r) {
        const int top = rowViewportPosition(r);
        if (top > area.bottom()) break;
        painter.fillRect(area.left(), top + rowHeight(r) - 1, area.width(), 1, color);
    }
}
