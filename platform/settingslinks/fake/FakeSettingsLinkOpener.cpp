#include "platform/settingslinks/fake/FakeSettingsLinkOpener.h"
