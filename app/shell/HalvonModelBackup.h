#pragma once

#include "app/shell/HalvonSettings.h"
#include "core/AppSettings.h"

#include <optional>
#include <string>
#include <string_view>

namespace ovelix {

// The settings backup: both settings records in one JSON object with the
// keys "settings" and "halvon". The model knows it as HalvonModel::Backup.
struct HalvonModelBackup {
    AppSettings settings;
    HalvonSettings halvon;

    // Pretty-printed, keys sorted at every level, so the same settings always
    // give the same bytes. None when encoding fails (a text that is not UTF-8).
    std::optional<std::string> encode() const;

    // Strict about the document: an object with both keys present and not
    // null (other keys are ignored); inside each record the record's own
    // tolerant rules apply. None for anything else.
    static std::optional<HalvonModelBackup> decode(std::string_view data);

    // A backup is outside input, and the engine downloads and runs every
    // userscript in web pages: a backup is applied only when each of its
    // userscripts has an https address with a host, as typed addresses must.
    bool isImportable() const;

    // The engine downloads every custom filter list, again on every retry: a
    // list from a backup is kept only when its address is http or https with
    // a host, or a file: address of a regular file, as the user could have
    // chosen in a file panel (never a device, a pipe or a folder).
    static bool isImportableListAddress(std::string_view address);

    // What an import applies: decode, the importable check, and the custom
    // lists whose addresses are importable. None means refuse the file and
    // change nothing.
    static std::optional<HalvonModelBackup> decodeForImport(std::string_view data);

    // The edition settings an import stores: the backup's, except the capture
    // method and the proxy port, which stay as they are on this computer.
    HalvonSettings halvonKeepingLocal(const HalvonSettings& current) const;

    friend bool operator==(const HalvonModelBackup& a, const HalvonModelBackup& b)
    {
        return a.settings == b.settings && a.halvon == b.halvon;
    }
};

} // namespace ovelix
