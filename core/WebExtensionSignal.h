#pragma once

#include <string>

namespace ovelix {

// A content-free, system-wide notification announcing that the web
// extension's status changed. Listeners know it by name only: a prefix they
// agree on followed by ".webextension-status". Nothing in the application
// posts it; the core offers it to the components that share the store.
class WebExtensionSignal {
public:
    // Delivers a named notification to every listener on the machine.
    class Poster {
    public:
        virtual ~Poster() = default;
        // Fire and forget: nothing comes back, failures included.
        virtual void post(const std::string& name) = 0;
    };

    static std::string name(const std::string& prefix);
    static void post(Poster& poster, const std::string& prefix);
};

} // namespace ovelix
