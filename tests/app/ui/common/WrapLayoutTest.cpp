/*
 * Lays three empty tiles out at widths on both sides of each column threshold and compares
 * columns, height and positions with arithmetic done in the test.
 */
#include "app/ui/common/WrapLayout.h"
#include "tests/app/ui/UiFixture.h"

#include <QWidget>

#include <gtest/gtest.h>

using namespace ovelix;

namespace {

// Three tiles of at least 150 with 10 between: three abreast from 470, two
// from 310, else one per line, each line as high as its items.
TEST(WrapLayout, TilesWrapOntoMoreLinesWhenNarrow)
{
    test::guiApp();
    struct Case {
        int width;
        int columns;
    };
    // Each threshold comes with the width one below it, and 100, narrower than a tile, still gets
    // a column.
    const Case cases[] = {{900, 3}, {470, 3}, {469, 2}, {310, 2}, {309, 1}, {100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        QWidget host;
        auto* layout = new WrapLayout(150, 10, &host);
        QWidget* tiles[3];
        for (QWidget*& tile : tiles) {
            tile = new QWidget;
            tile->setMinimumHeight(40);
            layout->addWidget(tile);
        }
        EXPECT_EQ(layout->columnsFor(c.width), c.columns);
        layout->setGeometry(QRect(0, 0, c.width, layout->heightForWidth(c.width)));
        // Division rounded up: three tiles in two columns make (3 + 2 - 1) / 2 = 2 lines.
        const int lines = (3 + c.columns - 1) / c.columns;
        // A bare widget has no valid size hint, so 40 counts: two lines need 2 * 40 + 10 = 90.
        EXPECT_EQ(layout->heightForWidth(c.width), lines * tiles[0]->sizeHint().expandedTo({0, 40}).height() + (lines - 1) * 10);
        EXPECT_EQ(tiles[2]->y() > tiles[0]->y(), c.columns < 3);
        EXPECT_EQ(tiles[0]->width(), (c.width - (c.columns - 1) * 10) / c.columns);
    }
    QWidget host;
    auto* layout = new WrapLayout(150, 10, &host);
    layout->addWidget(new QWidget);
    EXPECT_EQ(layout->minimumSize().width(), 150);
}

} // namespace
