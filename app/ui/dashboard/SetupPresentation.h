#pragma once

#include <QColor>
#include <QString>

#include <optional>

namespace ovelix {

// The setup sheet's two steps, decided from the model without drawing.
struct SetupPresentation {
    struct Inputs {
        bool capturing = false;
        std::optional<QString> bypassedBy;
        bool desktopUnswitchable = false; // the desktop has no proxy setting Ovelix can change
        bool certificateTrusted = false;
        bool httpsFiltering = true;
        bool hasState = false;   // the engine has reported a state
        bool running = false;    // the engine's phase is running
        bool noNetworkService = false; // offline: no network connection to route yet
    };

    struct Step {
        bool complete = false;
        QString title;
        QString detail;
        QString icon;
        QColor iconColor; // invalid: the secondary colour at 50 %
        QString doneWord; // shown when complete
    };

    Step route;
    Step trust;
    bool showsTryAgain = false;
    bool showsTransparentCapture = false; // offered instead where the proxy cannot be switched
    bool tryAgainEnabled = false;
    bool trustEnabled = false;

    static SetupPresentation of(const Inputs& in);
    // Whether a change of the HTTPS setting may close the sheet.
    static bool setupComplete(const Inputs& in);
};

} // namespace ovelix
