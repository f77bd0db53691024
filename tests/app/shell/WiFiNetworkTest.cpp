#include "app/shell/WiFiNetwork.h"

#include "platform/location/fake/FakeLocationManager.h"
#include "platform/wifi/fake/FakeWiFiNameReader.h"
#include "tests/support/QtTestApp.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

using namespace ovelix;

namespace {

class WiFiNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ovelix::test::qtApp();
    }

    static void runMainThreadTasks() { QCoreApplication::sendPostedEvents(); }

    // The fake stays reachable after WiFiNetwork takes ownership.
    std::unique_ptr<WiFiNetwork> make(LocationAuthorization initial = LocationAuthorization::notDetermined)
    {
        auto manager = std::make_unique<FakeLocationManager>(initial);
        fake = manager.get();
        return std::make_unique<WiFiNetwork>(std::move(manager));
    }

    FakeLocationManager* fake = nullptr;
};

TEST_F(WiFiNetworkTest, ReadsThePermissionAtCreation)
{
    EXPECT_EQ(make()->authorization(), LocationAuthorization::notDetermined);
    EXPECT_EQ(make(LocationAuthorization::denied)->authorization(), LocationAuthorization::denied);
    EXPECT_EQ(WiFiNetwork().authorization(), LocationAuthorization::authorizedAlways) << "Linux needs no permission";
}

TEST_F(WiFiNetworkTest, ChangeWithoutCallbackOnlyUpdatesAuthorization)
{
    auto wifi = make();
    EXPECT_FALSE(wifi->hasOnAuthorizationChange());
    fake->change(LocationAuthorization::authorizedWhenInUse);
    runMainThreadTasks();
    EXPECT_EQ(wifi->authorization(), LocationAuthorization::authorizedWhenInUse);
}

TEST_F(WiFiNetworkTest, ChangeFromAnotherThreadHopsToTheMainThread)
{
    auto wifi = make();
    QThread* callbackThread = nullptr;
    LocationAuthorization seen = LocationAuthorization::notDetermined;
    int calls = 0;
    wifi->setOnAuthorizationChange([&] {
        ++calls;
        callbackThread = QThread::currentThread();
        seen = wifi->authorization();
    });

    wifi->location().requestWhenInUseAuthorization();
    EXPECT_EQ(fake->requestCount(), 1);
    fake->changeFromBackgroundThread(LocationAuthorization::denied);
    EXPECT_EQ(calls, 0) << "nothing runs on the reporting thread";
    EXPECT_EQ(wifi->authorization(), LocationAuthorization::notDetermined);

    runMainThreadTasks();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(callbackThread, QCoreApplication::instance()->thread());
    EXPECT_EQ(seen, LocationAuthorization::denied) << "authorization is stored before the callback runs";

    // The status is read when the change is reported, not when the task runs.
    fake->changeFromBackgroundThread(LocationAuthorization::authorizedAlways);
    fake->change(LocationAuthorization::restricted);
    runMainThreadTasks();
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(wifi->authorization(), LocationAuthorization::restricted);
}

TEST_F(WiFiNetworkTest, ChangesForAWiFiNetworkThatIsGoneAreDropped)
{
    auto wifi = make();
    int calls = 0;
    wifi->setOnAuthorizationChange([&] { ++calls; });
    fake->changeFromBackgroundThread(LocationAuthorization::authorizedAlways);
    wifi.reset();
    runMainThreadTasks();
    EXPECT_EQ(calls, 0);
}

TEST_F(WiFiNetworkTest, DeniedPermissionLeavesTheNetworkNameAbsent)
{
    auto wifi = make();
    FakeWiFiNameReader reader(&wifi->location());
    reader.setName(QStringLiteral("Home"));
    EXPECT_EQ(reader.currentNetworkName(), std::nullopt) << "not determined yet";
    fake->change(LocationAuthorization::denied);
    EXPECT_EQ(reader.currentNetworkName(), std::nullopt);
    fake->change(LocationAuthorization::authorizedWhenInUse);
    EXPECT_EQ(reader.currentNetworkName(), std::optional<QString>(QStringLiteral("Home")));
}

} // namespace
