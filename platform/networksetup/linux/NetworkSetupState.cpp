#include "platform/networksetup/linux/NetworkSetupState.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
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

// Run as root for a user, the tool does its file work in that user's folders
// with that user's rights: what the user could not make, it cannot make for
// them. The identity is the calling thread's, for as long as this lives.
class UsersFileIdentity {
public:
    UsersFileIdentity()
    {
        if (const auto user = promptingUser()) {
            m_gid = ::setfsgid(user->pw_gid);
            m_uid = ::setfsuid(user->pw_uid);
        }
    }
    ~UsersFileIdentity()
    {
        if (m_uid) {
            ::setfsuid(*m_uid);
            ::setfsgid(*m_gid);
        }
    }
    UsersFileIdentity(const UsersFileIdentity&) = delete;
    UsersFileIdentity& operator=(const UsersFileIdentity&) = delete;

private:
    std::optional<int> m_uid;
    std::optional<int> m_gid;
};

constexpr std::size_t kStateLimit = 1024 * 1024;

// Opens `folder` one part at a time without following a link, unless root
// made it (as a system's /home may be); with `create`, missing parts are
// made (0700). -1 with errno set when it fails.
int openFolder(const std::filesystem::path& folder, bool create)
{
    int at = ::open(folder.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : folder.relative_path()) {
        if (at < 0)
            return -1;
        const std::string name = part.string();
        if (name.empty() || name == ".")
            continue;
        int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(at, name.c_str(), 0700) == 0 || errno == EEXIST)
                next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat link {};
            if (::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)
                && link.st_uid == 0)
                next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            else
                errno = ELOOP;
        }
        const int saved = errno;
        ::close(at);
        errno = saved;
        at = next;
    }
    return at;
}

// The file's content; none with errno set (ENOENT when it is missing, EINVAL
// when it is no regular file, EFBIG past the limit).
std::optional<std::string> readState(const std::filesystem::path& path)
{
    const int folder = openFolder(path.parent_path(), false);
    if (folder < 0)
        return std::nullopt;
    const int fd = ::openat(folder, path.filename().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    const int openError = errno;
    ::close(folder);
    if (fd < 0) {
        errno = openError;
        return std::nullopt;
    }
    struct stat info {};
    std::string text;
    int failure = 0;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        failure = EINVAL;
    char buffer[16384];
    while (!failure) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            failure = n < 0 ? errno : 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kStateLimit)
            failure = EFBIG;
    }
    ::close(fd);
    if (failure) {
        errno = failure;
        return std::nullopt;
    }
    return text;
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
    const UsersFileIdentity identity;
    const auto text = readState(path);
    if (!text) {
        if (errno == ENOENT)
            return state;
        if (errno == ELOOP)
            return fail(path.string() + " cannot be read: it lies behind a link");
        if (errno == EINVAL)
            return fail(path.string() + " is not a settings file of this tool.");
        return fail(path.string() + " cannot be read: " + std::strerror(errno));
    }
    if (text->empty())
        return state;
    const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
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
    const UsersFileIdentity identity;
    const int folder = openFolder(path.parent_path(), true);
    if (folder < 0)
        return fail(path.parent_path().string() + " cannot be created");
    const std::string name = path.filename().string();
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int saved = errno;
        ::close(folder);
        errno = saved;
        return fail(path.string() + " cannot be written");
    }
    const std::string bytes = doc.dump(2) + "\n";
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        ::close(folder);
        errno = saved;
        return fail(path.string() + " cannot be written");
    }
    ::close(folder);
    return true;
}

} // namespace ovelix
