// The five compiled files at work in WebKitGTK itself: a web view with the
// files added through WebKitUserContentFilterStore loads local pages of
// several sites (every host goes through a loopback HTTP proxy this test
// serves) and reports which requests reached the server and which elements
// were hidden. A window needs a display: the test starts its own Xvfb, and is
// skipped where none is installed (scripts/setup installs it).

#include "core/compiler/FilterListText.h"
#include "core/compiler/SafariConverter.h"
#include "tests/support/HangLimit.h"
#include "tests/support/TempDir.h"

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace ovelix;
using ovelix::test::TempDir;

namespace {

// A plain HTTP proxy on loopback that answers every request itself: pages
// for the sites, a small script anywhere else. It records "host/path" of each
// request it was asked for.
class LoopbackProxy {
public:
    LoopbackProxy()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 64) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackProxy()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    int port() const { return m_port; }
    std::set<std::string> requested() const
    {
        std::lock_guard lock(m_mutex);
        return m_requested;
    }

    static const char* page()
    {
        return "<!doctype html><html><body>"
               "<div class=\"generic-ad\" id=\"generic\">generic</div>"
               "<div class=\"site-ad\" id=\"site\">site</div>"
               "<div id=\"plain\">plain</div>"
               "<script src=\"http://ads.test/banner.js\"></script>"
               "<script src=\"http://ads.test/ok.js\"></script>"
               "</body></html>";
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd ready { m_listener, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                answer(client);
        }
    }

    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        for (int reads = 0; reads < 64 && request.find("\r\n\r\n") == std::string::npos; ++reads) {
            pollfd ready { client, POLLIN, 0 };
            if (::poll(&ready, 1, 2000) <= 0)
                break;
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // "GET http://host/path HTTP/1.1"
        const std::size_t space = request.find(' ');
        const std::size_t end = request.find(' ', space + 1);
        std::string target = space == std::string::npos || end == std::string::npos
            ? std::string() : request.substr(space + 1, end - space - 1);
        if (target.starts_with("http://"))
            target.erase(0, 7);
        {
            std::lock_guard lock(m_mutex);
            m_requested.insert(target);
        }
        const bool isPage = target.ends_with("/page.html");
        const std::string body = isPage ? page() : "document.body.dataset.ran = (document.body.dataset.ran || '') + '+';";
        const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: ")
            + (isPage ? "text/html" : "application/javascript") + "\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::set<std::string> m_requested;
};

// An Xvfb of the test's own, on the display number it picks itself.
class VirtualDisplay {
public:
    VirtualDisplay()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        std::string program = "Xvfb";
        std::string displayFd = "3";
        char* argv[] = { program.data(), const_cast<char*>("-displayfd"), displayFd.data(),
                         const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-screen"),
                         const_cast<char*>("0"), const_cast<char*>("1024x768x24"), nullptr };
        const int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            m_pid = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c;
        pollfd ready { fds[0], POLLIN, 0 };
        while (::poll(&ready, 1, 20000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~VirtualDisplay()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& name() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

struct Waiter {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool done = false;
    ~Waiter() { g_main_loop_unref(loop); }

    // Runs the loop until `done` or the limit: a hung WebKit fails the test
    // instead of stalling the suite.
    bool run(unsigned seconds)
    {
        done = false;
        const guint limit = g_timeout_add_seconds(seconds, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop);
        g_main_loop_run(loop);
        if (done)
            g_source_remove(limit);
        return done;
    }
    void finish()
    {
        done = true;
        g_main_loop_quit(loop);
    }
};

struct SavedFilter {
    Waiter* waiter;
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
};

struct Evaluation {
    Waiter* waiter;
    std::string value;
};

} // namespace

TEST(WebKitPage, CompiledFilesBlockHideAndHonourTheirExceptions)
{
    if (std::system("command -v Xvfb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    const VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // The web process's sandbox needs user namespaces that test machines and
    // containers often lack; the pages here are the test's own.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    const LoopbackProxy proxy;
    ASSERT_GT(proxy.port(), 0);

    // A list, the user's rules, and the five files made from them.
    const std::string list = "##.generic-ad\n"
                             "site.test,ghide.test,ehide.test##.site-ad\n"
                             "||ads.test/banner.js$script\n"
                             "||ads.test^$script\n"
                             "@@||ads.test/ok.js\n"
                             "@@||ghide.test^$generichide\n"
                             "@@||ehide.test^$elemhide\n"
                             "@@||sub.site.test^$specifichide\n";
    const std::vector<ConverterSource> sources = {
        { BlockerSlot::ads, FilterListText::parse(list).rules, false },
        { BlockerSlot::custom, FilterListText::parse("||tracker.test^\n/ads(banner/").rules, false },
    };
    const ConversionResult result = SafariConverter::convert(sources, ConverterOptions {});

    TempDir dir;
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new((dir / "store").c_str());
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    Waiter waiter;
    for (const BlockerSlot slot : kAllBlockerSlots) {
        const std::string& json = result.blockers.at(slot).json;
        GBytes* bytes = g_bytes_new(json.data(), json.size());
        SavedFilter saved { &waiter, nullptr, {} };
        webkit_user_content_filter_store_save(store, std::string(rawValue(slot)).c_str(), bytes, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* saved = static_cast<SavedFilter*>(data);
                GError* error = nullptr;
                saved->filter = webkit_user_content_filter_store_save_finish(
                    WEBKIT_USER_CONTENT_FILTER_STORE(source), res, &error);
                if (error) {
                    saved->error = error->message;
                    g_error_free(error);
                }
                saved->waiter->finish();
            }, &saved);
        ASSERT_TRUE(waiter.run(120)) << "WebKit did not compile " << rawValue(slot);
        g_bytes_unref(bytes);
        ASSERT_NE(saved.filter, nullptr) << rawValue(slot) << ": " << saved.error;
        webkit_user_content_manager_add_filter(manager, saved.filter);
        webkit_user_content_filter_unref(saved.filter);
    }

    // Every host goes to the loopback proxy; nothing leaves the machine.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    WebKitNetworkProxySettings* proxySettings = webkit_network_proxy_settings_new(proxyUrl.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxySettings);
    webkit_network_proxy_settings_free(proxySettings);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              manager, nullptr));
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<Waiter*>(w)->finish();
    }), &waiter);

    // Per site: whether each element is shown, and how many scripts ran.
    const auto visit = [&](const std::string& host) {
        webkit_web_view_load_uri(view, ("http://" + host + "/page.html").c_str());
        EXPECT_TRUE(waiter.run(60)) << host << " did not load";
        Evaluation evaluation { &waiter, {} };
        const char* script = "['generic', 'site', 'plain'].map(id => "
                             "getComputedStyle(document.getElementById(id)).display === 'none' ? 'hidden' : 'shown')"
                             ".join(' ') + ' ' + (document.body.dataset.ran || '')";
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                auto* evaluation = static_cast<Evaluation*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    evaluation->value = text;
                    g_free(text);
                    g_object_unref(value);
                } else {
                    evaluation->value = error ? error->message : "no value";
                }
                if (error)
                    g_error_free(error);
                evaluation->waiter->finish();
            }, &evaluation);
        EXPECT_TRUE(waiter.run(ovelix::test::kHangLimitMs / 1000)) << host << ": no answer from the page";
        return evaluation.value;
    };

    // Generic and site-specific hiding; one script of the two runs.
    EXPECT_EQ(visit("site.test"), "hidden hidden shown +");
    // $generichide: the generic rule no longer hides there, the site's own does.
    EXPECT_EQ(visit("ghide.test"), "shown hidden shown +");
    // $elemhide: no hiding at all.
    EXPECT_EQ(visit("ehide.test"), "shown shown shown +");
    // $specifichide on a subdomain: the site's rule stops there, generic hiding stays.
    EXPECT_EQ(visit("sub.site.test"), "hidden shown shown +");

    const std::set<std::string> requested = proxy.requested();
    // The blocked script was never fetched; the one its exception allows was.
    EXPECT_FALSE(requested.contains("ads.test/banner.js"));
    EXPECT_TRUE(requested.contains("ads.test/ok.js"));
    EXPECT_TRUE(requested.contains("site.test/page.html"));

    gtk_widget_destroy(window);
    g_object_unref(context);
    g_object_unref(data);
    g_object_unref(manager);
    g_object_unref(store);
}
