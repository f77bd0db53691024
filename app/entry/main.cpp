#include "app/entry/OvelixHalvonApp.h"
#include "app/entry/SingleInstance.h"
#include "app/shell/HalvonModelFactory.h"
#include "platform/bundle/Bundle.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    using namespace ovelix;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ovelix Halvon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ovelix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.ovelix.halvon"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/OvelixHalvon.svg")));

    // One copy per user: a second one brings the first forward and ends,
    // saving and stopping nothing. Without an identifier, or a folder of the
    // user's own for the socket, there is no check.
    const QString identifier = QString::fromStdString(Bundle::main().identifier().value_or(std::string()));
    const QString instanceName = SingleInstance::serverName(identifier);
    std::unique_ptr<SingleInstance> instance;
    if (!instanceName.isEmpty()) {
        instance = std::make_unique<SingleInstance>(instanceName);
        if (instance->activateRunning())
            return 0;
        instance->listen();
    }

    OvelixHalvonApp::Options options;
    options.statusLog = qEnvironmentVariableIntValue("OVELIX_STATUS_LOG") == 1;
    OvelixHalvonApp halvon(HalvonModelFactory::forThisMachine(), options);
    if (instance)
        QObject::connect(instance.get(), &SingleInstance::activationRequested, &halvon,
                         &OvelixHalvonApp::showMainWindow);
    // "--hidden" starts in the tray, as a login item would.
    if (QCoreApplication::arguments().contains(QStringLiteral("--hidden")))
        halvon.startInBackground();
    else
        halvon.showMainWindow();
    const int status = app.exec();
    halvon.shutdownOnce();
    return status;
}
