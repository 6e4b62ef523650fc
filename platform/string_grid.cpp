/*
 * Keeps a grid of text cells whose row 0 and column 0 serve as headers, and shows it in a Qt table
 * view. Cell coordinates count the headers but model indexes do not, so cell (1, 1) is index row
 * 0, column 0. A write stores the text with the number it spells, or -1; changed() gathers what
 * was touched, and flush() signals it at once or when the outermost endUpdate() comes. The
 * delegate paints the numbers 0 to 255 from kept pixmaps and other text directly.
 */
#include "string_grid.h"

#include <QHeaderView>
#include <QPainter>

#include <climits>

StringGridModel::StringGridModel(int columns, int rows, QObject* parent)
    : QAbstractTableModel(parent),
      columns_(columns),
      rows_(rows),
      text_(static_cast<std::size_t>(columns * rows)),
      number_(static_cast<std::size_t>(columns * rows), -1)
{
    // INT_MAX and -1 mark an empty dirty rectangle: the first min and max in changed() replace
    // them, and flush() takes a bottom of -1 to mean that no data cell changed.
    dirtyTop_ = dirtyLeft_ = INT_MAX;
    dirtyBottom_ = dirtyRight_ = -1;
}

QString StringGridModel::cell(int column, int row) const
{
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return {};
    return text_[at(column, row)];
}

void StringGridModel::setCell(int column, int row, const QString& text)
{
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
    auto& current = text_[at(column, row)];
    if (current == text) return;
    current = text;
    bool ok = false;
    const int n = text.toInt(&ok);
    // Only text that reads back the same counts as a number, so that what the delegate draws for n
    // matches the text: "7" gives 7, but "07", "+7" and "-7" give -1.
    number_[at(column, row)] = ok && n >= 0 && QString::number(n) == text ? n : -1;
    changed(column, row);
}

void StringGridModel::setCellNumber(int column, int row, int value)
{
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return;
    if (number_[at(column, row)] == value) return;
    number_[at(column, row)] = value;
    text_[at(column, row)] = QString::number(value);
    changed(column, row);
}

void StringGridModel::changed(int column, int row)
{
    if (column == 0 || row == 0) {
        headersDirty_ = true;
    } else {
        // One rectangle spans the changes, in model indexes: cells (3, 5) and (10, 2) give rows 1
        // to 4 and columns 2 to 9.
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
    // Pairs may nest; an endUpdate() without its beginUpdate() is ignored, so the depth cannot go
    // below 0.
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
        // Header changes are not tracked by section, so the signals cover them all; column 0 is no
        // section, which makes columns_ - 2 the last.
        Q_EMIT headerDataChanged(Qt::Horizontal, 0, columns_ - 2);
        Q_EMIT headerDataChanged(Qt::Vertical, 0, rows_ - 2);
    }
}

int StringGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_ - 1; }

int StringGridModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns_ - 1;
}

const QString& StringGridModel::dataCellText(const QModelIndex& index) const
{
    return text_[at(index.column() + 1, index.row() + 1)];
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
    // The cast holds only for indexes straight from a StringGridModel; a proxy model in between
    // would break it.
    const auto* model = static_cast<const StringGridModel*>(index.model());
    const QRect textRect = option.rect.adjusted(2, 0, -2, 0);
    const int n = model->dataCellNumber(index);
    if (n < 0 || n > 255) {
        painter->setFont(option.font);
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, model->dataCellText(index));
        return;
    }
    const qreal dpr = painter->device()->devicePixelRatioF();
    // A pixmap fits one pixel ratio and one font, so a change of either drops them all and they
    // are drawn again as needed.
    if (dpr != dpr_ || option.font != font_) {
        numbers_ = {};
        dpr_ = dpr;
        font_ = option.font;
    }
    QPixmap& glyphs = numbers_[static_cast<std::size_t>(n)];
    if (glyphs.isNull()) {
        // Sized in device pixels and tagged with the ratio, so the text stays sharp on a scaled
        // screen while the drawing below uses logical units.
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
    // The model comes first because setColumnWidth() below has no effect on columns the view does
    // not have yet.
    setModel(model_);
    setItemDelegate(new StringGridDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::NoSelection);
    setCornerButtonEnabled(false);
    setWordWrap(false);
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
}
