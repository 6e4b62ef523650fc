// The slot grid (TStringGrid): what reaches the screen is what the cells
// hold, however the changes and the scrolling interleave, and a frame that
// changes nothing paints nothing.
#include <QApplication>
#include <QScreen>
#include <QScrollBar>
#include <QtTest>

#include <memory>

#include "string_grid.h"

namespace {

constexpr int kColumns = 17;  // header column + 16
constexpr int kRows = 33;     // header row + 32

// A grid of the main window's size, filled like a freshly shown window.
std::unique_ptr<TStringGrid> shownGrid(int firstColumn, int firstRow)
{
    auto grid = std::make_unique<TStringGrid>(kColumns, kRows);
    grid->resize(397, 207);
    StringGridModel* cells = grid->cells();
    cells->beginUpdate();
    for (int row = 1; row < kRows; ++row)
        for (int column = 1; column < kColumns; ++column) cells->setCellNumber(column, row, 0);
    for (int column = 1; column < kColumns; ++column) cells->setCell(column, 0, QString::number(column));
    for (int row = 1; row < kRows; ++row) cells->setCell(0, row, QString::number((row - 1) * 16));
    cells->endUpdate();
    grid->show();
    if (!QTest::qWaitForWindowExposed(grid.get())) return nullptr;
    grid->horizontalScrollBar()->setValue(firstColumn);
    grid->verticalScrollBar()->setValue(firstRow);
    QTest::qWait(60);  // painted, and a display period has passed since
    return grid;
}

// One frame: the data cells of the block get `value`.
void writeBlock(TStringGrid& grid, QRect block, int value)
{
    StringGridModel* cells = grid.cells();
    cells->beginUpdate();
    for (int row = block.top(); row <= block.bottom(); ++row)
        for (int column = block.left(); column <= block.right(); ++column) cells->setCellNumber(column, row, value);
    cells->endUpdate();
}

// The viewport as it is on the screen (the window's backing store), against
// a fresh render of the same cells; empty when they agree, else the first
// cell that differs.
QString staleCell(TStringGrid& grid)
{
    QWidget* viewport = grid.viewport();
    const QPoint at = viewport->mapTo(&grid, QPoint(0, 0));
    const QImage onScreen = grid.screen()
                                ->grabWindow(grid.winId(), at.x(), at.y(), viewport->width(), viewport->height())
                                .toImage()
                                .convertToFormat(QImage::Format_RGB32);
    const QImage fresh = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (onScreen.size() != fresh.size()) return QStringLiteral("nothing on the screen");
    for (int y = 0; y < fresh.height(); ++y) {
        for (int x = 0; x < fresh.width(); ++x) {
            if (onScreen.pixel(x, y) == fresh.pixel(x, y)) continue;
            const int column = grid.columnAt(x) + 1;
            const int row = grid.rowAt(y) + 1;
            return QStringLiteral("cell (%1, %2) holding %3 differs at pixel (%4, %5)")
                .arg(column)
                .arg(row)
                .arg(grid.Cells(column, row))
                .arg(x)
                .arg(y);
        }
    }
    return {};
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

}  // namespace

class StringGridTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two frames in quick succession (the second one's repaint waits for the
    // display period), then the user scrolls before that repaint has run.
    void changedCellsReachTheScreenAcrossAScroll_data()
    {
        QTest::addColumn<QPoint>("start");   // first column and row in view
        QTest::addColumn<QPoint>("scroll");  // then scrolled to
        QTest::addColumn<QRect>("first");    // cells (column, row) of the first frame
        QTest::addColumn<QRect>("second");   // and of the second
        QTest::newRow("no scroll") << QPoint(0, 0) << QPoint(0, 0) << QRect(1, 1, 3, 1) << QRect(2, 3, 3, 2);
        QTest::newRow("down a row") << QPoint(0, 0) << QPoint(0, 1) << QRect(1, 1, 3, 1) << QRect(2, 3, 3, 2);
        QTest::newRow("down three rows") << QPoint(0, 0) << QPoint(0, 3) << QRect(1, 5, 3, 1) << QRect(2, 6, 3, 2);
        QTest::newRow("right two columns") << QPoint(0, 0) << QPoint(2, 0) << QRect(3, 1, 1, 4) << QRect(4, 2, 2, 3);
        QTest::newRow("down and right") << QPoint(0, 0) << QPoint(1, 2) << QRect(2, 3, 2, 2) << QRect(3, 4, 3, 3);
        QTest::newRow("back up and left") << QPoint(4, 10) << QPoint(3, 8) << QRect(6, 12, 2, 2) << QRect(7, 13, 3, 2);
    }

    void changedCellsReachTheScreenAcrossAScroll()
    {
        QFETCH(QPoint, start);
        QFETCH(QPoint, scroll);
        QFETCH(QRect, first);
        QFETCH(QRect, second);
        auto grid = shownGrid(start.x(), start.y());
        QVERIFY(grid);
        QCOMPARE(staleCell(*grid), QString());

        writeBlock(*grid, first, 111);
        writeBlock(*grid, second, 222);
        grid->horizontalScrollBar()->setValue(scroll.x());
        grid->verticalScrollBar()->setValue(scroll.y());
        QTest::qWait(200);  // well past the display period: every pending repaint has run

        QCOMPARE(staleCell(*grid), QString());
    }

    void aFrameThatChangesNothingPaintsNothing()
    {
        auto grid = shownGrid(0, 0);
        QVERIFY(grid);
        writeBlock(*grid, QRect(1, 1, 16, 32), 7);
        QTest::qWait(60);
        PaintCounter counter(grid->viewport());
        writeBlock(*grid, QRect(1, 1, 16, 32), 7);
        QTest::qWait(60);
        QCOMPARE(counter.paints, 0);
        QCOMPARE(staleCell(*grid), QString());
    }
};

QTEST_MAIN(StringGridTest)

#include "test_string_grid.moc"
