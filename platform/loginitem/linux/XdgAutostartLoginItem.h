#pragma once

#include "platform/loginitem/Interface.h"

#include <QString>

#include <filesystem>

namespace ovelix {

// The login item as a desktop entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart), which every XDG desktop starts at login.
// It counts as enabled only when the entry exists, starts this very program
// and is not hidden, so a stale entry of a moved bundle reads as off.
class XdgAutostartLoginItem final : public LoginItemService {
public:
    static constexpr const char* kFileName = "com.ovelix.halvon.desktop";

    XdgAutostartLoginItem(std::filesystem::path autostartFolder, QString program);
    // This process's program in the user's autostart folder.
    static XdgAutostartLoginItem forThisProgram();

    const std::filesystem::path& entryPath() const { return m_entry; }

    Status status() const override;
    std::optional<QString> registerItem() override;
    std::optional<QString> unregisterItem() override;

    // The Exec value that runs `program` with no arguments, quoted and
    // escaped as desktop entries require.
    static QString execLine(const QString& program);
    // The program an Exec value starts (its first argument, unquoted); none
    // when the value is malformed.
    static std::optional<QString> programOf(const QString& exec);

private:
    std::filesystem::path m_entry;
    QString m_program;
};

} // namespace ovelix
