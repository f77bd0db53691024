/*
 * Fakes for the system proxy and certificate trust, the network extension, settings sync and
 * Wi-Fi. Tests set the public fields to choose what each fake reports, and read its counters and
 * lists to see what it was asked. Proxy probes and trust checks are answered at once or held for
 * the test, depending on a flag. Activation and permission requests are only recorded or marked
 * busy, so the test has to change the fields and fire the change callback to finish them.
 */
#pragma once

#include "app/shell/CaptureControl.h"
#include "app/shell/ExtensionControl.h"
#include "app/shell/SyncControl.h"
#include "app/shell/WiFiControl.h"

#include <functional>
#include <optional>
#include <vector>

namespace ovelix::test {

// The system proxy as a flag: enable points it at the address given.
class FakeCapture final : public CaptureControl {
public:
    std::optional<QString> pointsAt; // the automatic proxy address in force
    std::optional<QString> bypass;
    bool services = true; // false: offline, no network service to point
    std::optional<QString> failure; // returned by the next switches
    int enables = 0;
    int disables = 0;
    bool trusted = false;
    std::optional<QString> trustMessage;
    // Paths that were asked about, whether or not the answer was yes.
    std::vector<QString> trustedPaths;
    bool switchableDesktop = true;
    std::vector<std::pair<QString, std::function<void(ProxyProbe)>>> probes;
    bool answerProbesAtOnce = true;
    std::vector<std::pair<QString, std::function<void(bool)>>> trustChecks;
    bool answerTrustChecksAtOnce = true;

    std::optional<QString> enable(const QString& pac) override
    {
        ++enables;
        // The attempt is already counted, and pointsAt stays as it was. failure is not used up, so
        // later switches fail too until the test clears it.
        if (failure)
            return failure;
        if (!services)
            return std::nullopt; // nothing to point, and nothing refused
        pointsAt = pac;
        return std::nullopt;
    }
    std::optional<QString> disable(const QString& pac) override
    {
        ++disables;
        if (failure)
            return failure;
        // Clears whatever address is in force; pac is not compared with it.
        pointsAt.reset();
        return std::nullopt;
    }
    // An unset pointsAt is unequal to every address, so nothing is active before a successful
    // enable.
    bool isActive(const QString& pac) override { return pointsAt == pac; }
    std::optional<QString> bypassingService(const QString&) override { return bypass; }
    bool desktopHasSwitchableProxy() override { return switchableDesktop; }
    bool hasNetworkService() override { return services; }
    void probe(const QString& pac, std::function<void(ProxyProbe)> done) override
    {
        if (answerProbesAtOnce) {
            const bool active = isActive(pac);
            // After enable(p), a probe of p gives {true, bypass, false, false}; with
            // switchableDesktop off it gives {true, none, true, false}. Offline with nothing
            // pointed, it gives {false, none, false, true}.
            done({active, active && switchableDesktop ? bypass : std::nullopt, active && !switchableDesktop,
                  !active && !services});
        } else {
            // Held until the test calls the stored callback with a result of its choice.
            probes.emplace_back(pac, std::move(done));
        }
    }
    bool isCertificateTrusted(const QString& path) override
    {
        trustedPaths.push_back(path);
        return trusted;
    }
    void checkCertificateTrust(const QString& path, std::function<void(bool)> done) override
    {
        // Goes through isCertificateTrusted, so an immediate check is also recorded in
        // trustedPaths, while a held one is not.
        if (answerTrustChecksAtOnce)
            done(isCertificateTrusted(path));
        else
            trustChecks.emplace_back(path, std::move(done));
    }
    std::optional<QString> trustCertificate(const QString&) override
    {
        // A set trustMessage plays a refusal: it is returned and trusted keeps its value. Removal
        // below follows the same rule.
        if (!trustMessage)
            trusted = true;
        return trustMessage;
    }
    std::optional<QString> removeCertificateTrust(const QString&) override
    {
        if (!trustMessage)
            trusted = false;
        return trustMessage;
    }
    // Only recorded; trusted does not change.
    void trustCertificateInProfiles(const QString& path) override { profileTrusts.push_back(path); }
    std::vector<QString> profileTrusts;
};

class FakeExtension final : public ExtensionControl {
public:
    Installation installed = Installation::unknown;
    bool connected = false;
    bool manager = false;
    // Ports asked for. connect() leaves connected alone, so a test sets that flag itself to play a
    // tunnel that came up.
    std::vector<int> connects;
    int stops = 0;
    int refreshes = 0;
    bool busy = false;
    std::optional<QString> error;
    int activations = 0;
    int deactivations = 0;
    int approvalOpenings = 0;
    std::function<void()> onChange;

    void setOnChange(std::function<void()> callback) override { onChange = std::move(callback); }
    Installation installation() const override { return installed; }
    bool isConnected() const override { return connected; }
    bool hasManager() const override { return manager; }
    void stopTunnel() override
    {
        ++stops;
        connected = false;
    }
    void connect(int port) override { connects.push_back(port); }
    void refresh(std::function<void()> done) override
    {
        ++refreshes;
        // Runs before refresh returns, so the caller must be ready for the callback at once, and
        // done must hold a function.
        done();
    }
    bool isBusy() const override { return busy; }
    std::optional<QString> lastError() const override { return error; }
    void activate() override
    {
        ++activations;
        // A new attempt drops the old error, then stays busy until the test clears the flag and
        // calls notify().
        error.reset();
        busy = true;
    }
    void deactivate() override
    {
        ++deactivations;
        error.reset();
        busy = true;
    }
    void openApprovalSettings() override { ++approvalOpenings; }
    // Tells the model that something changed, as the real controller does.
    void notify()
    {
        if (onChange)
            onChange();
    }
};

class FakeSync final : public SyncControl {
public:
    bool enabled = false;
    int observing = 0;
    std::vector<AppSettings> pushed;
    std::function<bool(Merge)> remote;
    // What setEnabled returns when sync is switched on. When this is unset, or sync is switched
    // off, the caller's settings come back unchanged.
    std::optional<AppSettings> mergedOnEnable;
    int saved = 0;

    bool isEnabled() const override { return enabled; }
    void setOnRemoteChange(std::function<bool(Merge)> callback) override { remote = std::move(callback); }
    void settingsSaved() override { ++saved; }
    void startObserving() override { ++observing; }
    // Stores a copy, so entries stay as they were when pushed; the pointer must not be null.
    void push(std::shared_ptr<const AppSettings> settings) override { pushed.push_back(*settings); }
    AppSettings setEnabled(bool on, const AppSettings& settings) override
    {
        enabled = on;
        return on && mergedOnEnable ? *mergedOnEnable : settings;
    }
};

class FakeWiFi final : public WiFiControl {
public:
    std::optional<QString> name;
    bool undetermined = true;
    int status = 4; // the permission, when `undetermined` is false (when in use)
    int requests = 0;
    int reads = 0;
    std::function<void()> onChange;

    std::optional<QString> currentNetworkName() override
    {
        ++reads;
        return name;
    }
    bool authorizationUndetermined() const override { return undetermined; }
    // Gives 0 while undetermined, whatever status holds; after that status counts, which is 4
    // unless a test changes it.
    int authorization() const override { return undetermined ? 0 : status; }
    // Leaves the permission as it is: the test sets undetermined and status, then calls onChange.
    void requestAuthorization() override { ++requests; }
    void setOnAuthorizationChange(std::function<void()> callback) override { onChange = std::move(callback); }
};

} // namespace ovelix::test
