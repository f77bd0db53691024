// Every control the views draw themselves shows where the keyboard focus is,
// and only when the keyboard put it there.
#include "app/ui/common/BoldSwitch.h"
#include "app/ui/common/HomeRow.h"
#include "app/ui/common/LevelCard.h"
#include "app/ui/common/Palette.h"
#include "app/ui/common/PillButton.h"
#include "app/ui/common/TextStyle.h"
#include "tests/app/ui/UiFixture.h"
#include "tests/support/HangLimit.h"

#include <QHBoxLayout>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace ovelix;

namespace {

// Each control is grabbed as an image three times: unfocused, focused by Tab, and focused by
// mouse. The second image must differ from the first and the third must equal it, so no test code
// has to know what the ring looks like.
TEST(FocusRing, EveryOwnControlDrawsItWhileFocused)
{
    test::guiApp();
    struct Case {
        const char* name;
        std::function<QWidget*()> make;
    };
    const Case cases[] = {
        {"switch", [] { return new BoldSwitch(Palette::green(), Palette::slate()); }},
        {"pill", [] { return new PillButton(QStringLiteral("Open Ovelix"), styleFont(TextStyle::callout), Palette::blue(),
                                            Qt::white, QMargins(14, 7, 14, 7)); }},
        {"row", [] { return new HomeRow(QStringLiteral("list.bullet.rectangle"), QStringLiteral("Filtering log"),
                                        QString(), true); }},
        {"level card", [] { return new LevelCard(ProtectionLevel::strict, false); }},
        {"selected level card", [] { return new LevelCard(ProtectionLevel::standard, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        // A second widget that can hold the focus, so that the control can be grabbed without it
        // while the window stays active.
        auto* other = new PillButton(QStringLiteral("Other"), styleFont(TextStyle::callout), Palette::blue(), Qt::white,
                                     QMargins(4, 4, 4, 4));
        QWidget* control = c.make();
        // The layout hands both widgets to the window, which deletes them at the end of the case.
        layout->addWidget(other);
        layout->addWidget(control);
        window.resize(600, 200);
        window.show();
        window.activateWindow();
        // hasFocus() is true only in an active window, so nothing about focus can be tested before
        // this.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window, ovelix::test::kHangLimitMs));
        // Checked on its own because setFocus() works whatever the focus policy is, so the images
        // would not show that Tab can't reach the control.
        EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus);
        other->setFocus(Qt::TabFocusReason);
        const QImage unfocused = control->grab().toImage();
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        const QImage focused = control->grab().toImage();
        EXPECT_NE(focused, unfocused) << "nothing shows that it has the focus";
        // Focus from a click shows no ring, as on the web's focus-visible.
        other->setFocus(Qt::TabFocusReason);
        // The focus had to go to the other widget first: setFocus() on the widget that already has
        // it sends no new event, and the old reason would stay.
        control->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(control->hasFocus());
        EXPECT_EQ(control->grab().toImage(), unfocused);
    }
}

} // namespace
