// A text grid of fixed cells: column 0 and row 0 are the fixed header cells,
// the rest are data cells that cannot be edited. Cells are addressed as
// (column, row), like the header plus the data area of a spreadsheet.
//
// Writes between beginUpdate() and endUpdate() are gathered and announced
// with one change for the whole block, and only if some cell really changed,
// so a frame that changes nothing repaints nothing.
//
// UI thread only, like every widget.
#pragma once

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QElapsedTimer>
#include <QRegion>
#include <QTableView>
#include <QTimer>

#include <array>
#include <vector>

class StringGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    StringGridModel(int columns, int rows, QObject* parent = nullptr);

    int colCount() const { return columns_; }
    int rowCount() const { return rows_; }
    QString cell(int column, int row) const;
    void setCell(int column, int row, const QString& text);
    void setCellNumber(int column, int row, int value);  // decimal text of a number >= 0

    void beginUpdate();
    void endUpdate();

    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Data cells as the view sees them (header cells excluded).
    QString dataCellText(const QModelIndex& index) const;
    int dataCellNumber(const QModelIndex& index) const;  // -1 when the text is not a number

private:
    std::size_t at(int column, int row) const { return static_cast<std::size_t>(row * columns_ + column); }
    QString textAt(std::size_t i) const;
    void changed(int column, int row);
    void flush();

    const int columns_;
    const int rows_;
    std::vector<QString> text_;  // cells that do not hold a number
    std::vector<int> number_;    // -1 where the cell holds text
    int updateDepth_ = 0;
    int dirtyTop_, dirtyLeft_, dirtyBottom_, dirtyRight_;
    bool headersDirty_ = false;
};

// Draws a cell's text and nothing else; numbers come from a glyph cache.
class StringGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    mutable std::array<QPixmap, 256> numbers_;
    mutable QFont font_;
    mutable qreal dpr_ = 0;
};

class TStringGrid : public QTableView {
    Q_OBJECT
public:
    // The display period: the grid repaints at most once in it.
    static constexpr qint64 kRepaintPeriodMs = 20;

    TStringGrid(int columns, int rows, QWidget* parent = nullptr);
    StringGridModel* cells() const { return model_; }
    QString Cells(int column, int row) const { return model_->cell(column, row); }

protected:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void repaintSoon(const QRect& cells);
    void repaintPending();

    StringGridModel* model_;
    // At most one repaint per display period: changes that come faster (short
    // DMX frames arrive every 1.2 ms) are gathered and painted together.
    QElapsedTimer sinceRepaint_;
    QTimer repaintLater_;
    // The changed cells still to be painted, in cell units (x: column, y:
    // row of the data cells), not in pixels: the user may scroll before the
    // repaint runs, and only then is it known where those cells are.
    QRegion pendingCells_;
};
