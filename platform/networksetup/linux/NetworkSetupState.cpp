#include "platform/networksetup/linux/NetworkSetupState.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ovelix {

namespace {

std::filesystem::path stateFolderOf(const std::filesystem::path& home)
{
    return home / ".local" / "state";
}

const char* env(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Under the administrator prompt the file belongs to the user who asked, so
// that their own later runs can still change it.
std::optional<passwd> promptingUser()
{
    const char* uid = env("PKEXEC_UID");
    if (!uid || ::geteuid() != 0)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long id = std::strtoul(uid, &end, 10);
    if (!end || *end != '\0')
        return std::nullopt;
    const passwd* user = ::getpwuid(uid_t(id));
    if (!user || !user->pw_dir)
        return std::nullopt;
    return *user;
}

} // namespace

std::filesystem::path NetworkSetupState::defaultPath()
{
    if (const char* path = env("OVELIX_NETWORKSETUP_STATE"))
        return path;
    const std::filesystem::path relative = std::filesystem::path("ovelix-halvon") / "networksetup.json";
    // pkexec clears the environment and names the user who asked.
    if (const auto user = promptingUser())
        return stateFolderOf(user->pw_dir) / relative;
    if (const char* state = env("XDG_STATE_HOME"))
        return std::filesystem::path(state) / relative;
    if (const char* home = env("HOME"))
        return stateFolderOf(home) / relative;
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir)
        return stateFolderOf(user->pw_dir) / relative;
    return std::filesystem::path("/tmp") / relative;
}

std::optional<NetworkSetupState> NetworkSetupState::load(const std::filesystem::path& path, std::string* error)
{
    auto fail = [&](std::string message) -> std::optional<NetworkSetupState> {
        if (error)
            *error = std::move(message);
        return std::nullopt;
    };
    NetworkSetupState state;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT || !std::filesystem::exists(path))
            return state;
        return fail(path.string() + " cannot be read: " + std::strerror(errno));
    }
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().empty())
        return state;
    const nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (!doc.is_object())
        return fail(path.string() + " is not a settings file of this tool.");
    try {
        if (auto it = doc.find("services"); it != doc.end() && !it->is_null()) {
            std::vector<Service> services;
            for (const auto& item : it->get_ref<const nlohmann::json::array_t&>()) {
                Service service;
                service.name = item.at("name").get<std::string>();
                service.enabled = item.value("enabled", true);
                service.requireAdmin = item.value("requireAdmin", false);
                services.push_back(std::move(service));
            }
            state.services = std::move(services);
        }
        state.requireAdmin = doc.value("requireAdmin", false);
        if (auto it = doc.find("autoProxy"); it != doc.end() && !it->is_null()) {
            for (const auto& [name, item] : it->get_ref<const nlohmann::json::object_t&>()) {
                AutoProxy proxy;
                proxy.url = item.value("url", std::string());
                proxy.enabled = item.value("enabled", false);
                state.autoProxy[name] = std::move(proxy);
            }
        }
        if (auto it = doc.find("desktopBefore"); it != doc.end() && !it->is_null())
            state.desktopBefore = Desktop{it->value("mode", std::string()), it->value("autoconfigUrl", std::string())};
        if (auto it = doc.find("kdeBefore"); it != doc.end() && !it->is_null()) {
            auto line = [&](const char* key) -> std::optional<std::string> {
                const auto found = it->find(key);
                if (found == it->end() || found->is_null())
                    return std::nullopt;
                return found->get<std::string>();
            };
            state.kdeBefore = KdeLines{it->value("file", false), it->value("group", false), line("ProxyType"),
                                       line("Proxy Config Script")};
        }
    } catch (const nlohmann::json::exception&) {
        return fail(path.string() + " is not a settings file of this tool.");
    }
    return state;
}

bool NetworkSetupState::save(const std::filesystem::path& path, std::string* error) const
{
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (services) {
        auto list = nlohmann::ordered_json::array();
        for (const Service& service : *services)
            list.push_back({{"name", service.name}, {"enabled", service.enabled}, {"requireAdmin", service.requireAdmin}});
        doc["services"] = std::move(list);
    }
    if (requireAdmin)
        doc["requireAdmin"] = true;
    auto proxies = nlohmann::ordered_json::object();
    for (const auto& [name, proxy] : autoProxy)
        proxies[name] = {{"enabled", proxy.enabled}, {"url", proxy.url}};
    doc["autoProxy"] = std::move(proxies);
    if (desktopBefore)
        doc["desktopBefore"] = {{"autoconfigUrl", desktopBefore->autoconfigUrl}, {"mode", desktopBefore->mode}};
    if (kdeBefore) {
        auto line = [](const std::optional<std::string>& text) {
            return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
        };
        doc["kdeBefore"] = {{"Proxy Config Script", line(kdeBefore->configScript)},
                            {"ProxyType", line(kdeBefore->proxyType)},
                            {"file", kdeBefore->file},
                            {"group", kdeBefore->group}};
    }

    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    std::error_code ec;
    const auto owner = promptingUser();
    const auto folder = path.parent_path();
    if (!folder.empty() && !std::filesystem::is_directory(folder)) {
        std::filesystem::path missing = folder;
        while (!missing.parent_path().empty() && missing.parent_path() != missing
               && !std::filesystem::exists(missing.parent_path()))
            missing = missing.parent_path();
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            errno = ec.value();
            return fail(folder.string() + " cannot be created");
        }
        if (owner)
            for (auto made = folder;; made = made.parent_path()) {
                (void)::chown(made.c_str(), owner->pw_uid, owner->pw_gid);
                if (made == missing || made.parent_path() == made)
                    break;
            }
    }
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return fail(path.string() + " cannot be written");
    if (owner)
        (void)::fchown(fd, owner->pw_uid, owner->pw_gid);
    const std::string bytes = doc.dump(2) + "\n";
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return fail(path.string() + " cannot be written");
    }
    return true;
}

} // namespace ovelix
