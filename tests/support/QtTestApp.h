#pragma once

#include "tests/support/HangLimit.h"

#include <QCoreApplication>
#include <QtCore/qtestsupport_core.h>

namespace ovelix::test {

// The one Qt application object of a test program, made on first use. Tests
// that need a GUI application make their own before calling this.
inline QCoreApplication& qtApp()
{
    if (QCoreApplication* existing = QCoreApplication::instance())
        return *existing;
    static int argc = 1;
    static char name[] = "ovelix-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Spins the event loop until `done()` holds; false only after a hang.
template <class Pred>
bool waitFor(Pred done, int ms = kHangLimitMs)
{
    return QTest::qWaitFor(done, ms);
}

} // namespace ovelix::test
