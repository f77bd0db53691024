#pragma once

#include "platform/bundle/Bundle.h"
#include "tests/support/TempDir.h"
#include "tests/support/QtTestApp.h"

#include <QCoreApplication>
#include <QTest>

#include <filesystem>
#include <string>

namespace ovelix::test {

// A temporary application bundle whose "Contents/Helpers/node" is a shell
// script the test writes, standing in for the engine. Beside it a data folder
// the script can write to ($OVELIX_DATA_DIR) so tests can see what it saw.
class FakeEngineBundle {
public:
    explicit FakeEngineBundle(const std::string& script, bool withScriptResource = true)
    {
        writeNode("#!/bin/sh\n" + script + "\n");
        if (withScriptResource)
            TempDir::write(contents() / "Resources" / "engine.cjs", "// stand-in\n");
        std::filesystem::create_directories(dataDir());
    }

    void writeNode(const std::string& text)
    {
        const auto node = contents() / "Helpers" / "node";
        TempDir::write(node, text);
        std::filesystem::permissions(node, std::filesystem::perms(0755));
    }

    std::filesystem::path contents() const { return m_dir.path() / "Test.app" / "Contents"; }
    std::filesystem::path dataDir() const { return m_dir.path() / "data"; }
    QString dataDirectory() const { return QString::fromStdString(dataDir().string()); }
    Bundle bundle() const { return Bundle(contents()); }

    // A file the script wrote into its data folder ("" when missing).
    std::string read(const std::string& name) const { return TempDir::read(dataDir() / name); }
    bool exists(const std::string& name) const { return std::filesystem::exists(dataDir() / name); }

private:
    TempDir m_dir;
};

} // namespace ovelix::test
