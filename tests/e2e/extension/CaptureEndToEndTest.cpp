// The daemon capturing for real: two network namespaces joined by a veth
// pair (198.18.0.1 and 198.18.0.2), an origin web server in one, and in the
// other the engine stand-in, the daemon and programs that know nothing of
// proxies (curl, python, headless Chromium). Needs root for the namespaces
// and the nftables rules; every rule lives inside the namespaces, which go at
// the end.

#include "tests/e2e/extension/ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace ovelix::test {
namespace {

const std::string kContents = OVELIX_CONTENTS_DIR;
const std::string kDaemon = kContents
    + "/Library/SystemExtensions/com.ovelix.halvon.Proxy.systemextension/OvelixHalvonProxy";
const std::string kClientAddress = "198.18.0.1";
const std::string kOriginAddress = "198.18.0.2";
const std::string kToken = "capture-e2e-token";

// Serves HTTP on 80, HTTPS on 443 and a UDP echo on 443; prints one line per
// request it answers ("HTTP /path" or "HTTPS /path"), then "ready" at start.
// /page.html is a page with an element to pick. On the element picker's
// address, where a connection the engine did not answer would arrive, it
// prints "LEAK port" for every connection.
const char* kOriginScript = R"PY(
import http.server, socket, ssl, sys, threading

PAGE = b'<!doctype html><html><head><title>page</title></head><body><p>article</p>' \
       b'<div class="promo-box" style="height:80px">promotion</div></body></html>'

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        scheme = "HTTPS" if isinstance(self.connection, ssl.SSLSocket) else "HTTP"
        print(scheme, self.path, flush=True)
        body = b"||tracker.e2e.test^\n" if self.path == "/list.txt" else ("origin page " + self.path).encode()
        page = self.path == "/page.html"
        if page:
            body = PAGE
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8" if page else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

plain = http.server.ThreadingHTTPServer(("198.18.0.2", 80), Handler)
secure = http.server.ThreadingHTTPServer(("198.18.0.2", 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
secure.socket = context.wrap_socket(secure.socket, server_side=True)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("198.18.0.2", 443))
def echo():
    while True:
        data, peer = udp.recvfrom(2048)
        udp.sendto(data, peer)
def leak(port):
    listener = socket.create_server((sys.argv[3], port))
    while True:
        connection, _ = listener.accept()
        print("LEAK", port, flush=True)
        connection.close()
targets = [plain.serve_forever, secure.serve_forever, echo]
if len(sys.argv) > 3:
    targets += [lambda: leak(80), lambda: leak(443)]
for target in targets:
    threading.Thread(target=target, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
)PY";

// Sends one datagram to the origin's UDP port 443 and prints what came of it.
const char* kQuicScript = R"PY(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(30)
s.connect(("198.18.0.2", 443))
result = "silent"
for attempt in range(3):
    try:
        s.send(b"quic?")
        result = "answered" if s.recv(64) == b"quic?" else "other"
        break
    except ConnectionRefusedError:
        result = "refused"
        break
    except PermissionError:
        continue  # dropped on the way out; the rejection's error follows
    except socket.timeout:
        break
print(result)
)PY";

std::string findProgram(const std::string& name)
{
    for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Runs a program to its end and gives its standard output, or nothing when
// it failed or took longer than `limit`.
std::optional<std::string> run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = kHangLimit)
{
    ChildProcess child(arguments, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, true);
    const std::string output = child.readToEnd(limit);
    const auto code = child.wait(limit);
    if (code != 0)
        return std::nullopt;
    return output;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit)
{
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class CaptureEndToEnd : public ::testing::Test {
protected:
    std::string ip = findProgram("ip");
    std::string nft = findProgram("nft");
    std::string curl = findProgram("curl");
    std::string python = findProgram("python3");
    std::string openssl = findProgram("openssl");
    std::string suffix = std::to_string(::getpid() % 100000);
    std::string clientSpace = "ovx-cap-c" + suffix;
    std::string originSpace = "ovx-cap-o" + suffix;
    std::string clientEnd = "ovxc" + suffix;
    std::string originEnd = "ovxo" + suffix;
    fs::path folder;
    bool namespaces = false;
    // The client's links and addresses once set up.
    std::string settledNetwork;

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "capture needs root (network namespaces and nftables); CI runs this as root";
        for (const auto& [program, name] : {std::pair{ip, "ip"}, std::pair{nft, "nft"}, std::pair{curl, "curl"},
                                            std::pair{python, "python3"}, std::pair{openssl, "openssl"}})
            ASSERT_FALSE(program.empty()) << name << " is needed (scripts/setup installs it)";
        if (!fs::exists(kContents + "/Helpers/node") || !fs::exists(kContents + "/Resources/engine.cjs"))
            GTEST_SKIP() << "the engine stand-in is not in the bundle";

        std::string pattern = (fs::temp_directory_path() / "ovelix-capture-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());

        // Names resolve inside the client's namespace through its own hosts
        // file, which `ip netns exec` puts in place of /etc/hosts.
        fs::create_directories("/etc/netns/" + clientSpace);
        std::ofstream("/etc/netns/" + clientSpace + "/hosts")
            << "127.0.0.1 localhost\n" << kOriginAddress << " origin.e2e.test tracker.e2e.test plain.e2e.test\n";

        namespaces = true;
        // The link is IPv4 alone and gets no IPv6 link-local address: the
        // kernel would add one only once its duplicate check ends, seconds
        // after the link came up, and a browser that sees an address come
        // fails the requests it has under way (ERR_NETWORK_CHANGED).
        for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
                 {ip, "netns", "add", clientSpace},
                 {ip, "netns", "add", originSpace},
                 {ip, "link", "add", clientEnd, "netns", clientSpace, "type", "veth", "peer", "name", originEnd,
                  "netns", originSpace},
                 {ip, "-n", clientSpace, "link", "set", clientEnd, "addrgenmode", "none"},
                 {ip, "-n", originSpace, "link", "set", originEnd, "addrgenmode", "none"},
                 {ip, "-n", clientSpace, "addr", "add", kClientAddress + "/30", "dev", clientEnd},
                 {ip, "-n", originSpace, "addr", "add", kOriginAddress + "/30", "dev", originEnd},
                 {ip, "-n", clientSpace, "link", "set", "lo", "up"},
                 {ip, "-n", originSpace, "link", "set", "lo", "up"},
                 {ip, "-n", clientSpace, "link", "set", clientEnd, "up"},
                 {ip, "-n", originSpace, "link", "set", originEnd, "up"},
             })
            ASSERT_TRUE(run(step)) << step[1] << " " << step[2] << " " << step[3];
        // The link's carrier comes up a moment later (the kernel's link
        // watch): from then on the client's network stays as it is.
        ASSERT_TRUE(eventually([&] { return clientNetwork().find("state UP") != std::string::npos; }))
            << clientNetwork();
        settledNetwork = clientNetwork();

        ASSERT_TRUE(run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                         "/CN=origin.e2e.test", "-addext", "subjectAltName=DNS:origin.e2e.test", "-keyout",
                         (folder / "origin.key").string(), "-out", (folder / "origin.crt").string()}));
        std::ofstream(folder / "origin.py") << kOriginScript;
        std::ofstream(folder / "quic.py") << kQuicScript;
    }

    void TearDown() override
    {
        // Everything the test set up, rules included, goes with the namespaces.
        if (namespaces) {
            run({ip, "netns", "del", clientSpace});
            run({ip, "netns", "del", originSpace});
            std::error_code ignored;
            fs::remove_all("/etc/netns/" + clientSpace, ignored);
        }
        if (!folder.empty())
            fs::remove_all(folder);
    }

    std::vector<std::string> inClient(std::vector<std::string> command) const
    {
        command.insert(command.begin(), {ip, "netns", "exec", clientSpace});
        return command;
    }

    // The client's links and addresses, as a program there sees them.
    std::string clientNetwork() const
    {
        return run({ip, "-n", clientSpace, "-o", "address", "show"}).value_or("<ip failed>")
            + run({ip, "-n", clientSpace, "-o", "link", "show", "dev", clientEnd}).value_or("<ip failed>");
    }

    std::string ruleset() const { return run(inClient({nft, "list", "ruleset"})).value_or("<nft failed>"); }

    static void writeConfiguration(const fs::path& file, std::uint16_t enginePort)
    {
        std::ofstream(file)
            << R"({"description":"Ovelix","enabled":true,"providerBundleIdentifier":"com.ovelix.halvon.Proxy",)"
               R"("serverAddress":"Ovelix","providerConfiguration":{"enginePort":)"
            << enginePort << "}}";
    }

    // The daemon over the tunnel folder `tunnel`, which holds its
    // configuration, for the user the environment names (root without one).
    std::unique_ptr<ChildProcess> runDaemon(const fs::path& tunnel, std::vector<std::string> environment = {}) const
    {
        return std::make_unique<ChildProcess>(inClient({kDaemon, "--configuration",
                                                        (tunnel / "configuration.json").string(), "--status",
                                                        (tunnel / "status.json").string()}),
                                              std::move(environment));
    }

    std::unique_ptr<ChildProcess> startDaemon(std::uint16_t enginePort) const
    {
        writeConfiguration(folder / "configuration.json", enginePort);
        fs::remove(folder / "status.json");
        return runDaemon(folder);
    }

    static nlohmann::json statusIn(const fs::path& tunnel)
    {
        std::ifstream in(tunnel / "status.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    std::string daemonStatus(const fs::path& tunnel) const
    {
        const auto document = statusIn(tunnel);
        return document.is_object() ? document.value("status", "") : "";
    }
    std::string daemonStatus() const { return daemonStatus(folder); }

    // The origin server in its namespace, once it is ready; with `alsoOn`,
    // also listening (for connections that should never come) on that
    // address of its namespace.
    std::unique_ptr<ChildProcess> startOrigin(const std::string& alsoOn = {}) const
    {
        std::vector<std::string> command{ip, "netns", "exec", originSpace, python, (folder / "origin.py").string(),
                                         (folder / "origin.crt").string(), (folder / "origin.key").string()};
        if (!alsoOn.empty())
            command.push_back(alsoOn);
        auto origin = std::make_unique<ChildProcess>(std::move(command), std::vector<std::string>{"PATH=/usr/bin:/bin"}, true);
        if (origin->readLine() != "ready")
            return nullptr;
        return origin;
    }

    // The engine, started as the application starts it (from the bundle), on
    // `proxyPort`, with `extra` in its environment; its control port, or 0
    // when it did not start.
    std::uint16_t startEngine(std::unique_ptr<ChildProcess>& process, std::uint16_t proxyPort,
                              const std::vector<std::string>& extra = {}) const
    {
        const fs::path data = folder / ("engine-" + std::to_string(proxyPort));
        fs::create_directories(data);
        std::vector<std::string> environment{"OVELIX_DATA_DIR=" + data.string(), "OVELIX_TOKEN=" + kToken,
                                             "OVELIX_PROXY_PORT=" + std::to_string(proxyPort),
                                             "HOME=" + folder.string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
        environment.insert(environment.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(
            inClient({kContents + "/Helpers/node", kContents + "/Resources/engine.cjs"}), std::move(environment), true);
        const auto readyLine = process->readLine();
        if (!readyLine)
            return 0;
        const auto ready = nlohmann::json::parse(*readyLine, nullptr, false);
        if (!ready.is_object() || ready.value("event", "") != "ready")
            return 0;
        return ready.value("controlPort", 0);
    }

    // The engine's log entries whose URL holds `text`.
    std::vector<nlohmann::json> loggedWith(std::uint16_t controlPort, const std::string& text) const
    {
        std::vector<nlohmann::json> found;
        for (const auto& entry : engine(controlPort, "GET", "/log?after=0").value("entries", nlohmann::json::array()))
            if (entry.value("url", "").find(text) != std::string::npos)
                found.push_back(entry);
        return found;
    }

    // A control request to the engine, from inside the client's namespace.
    nlohmann::json engine(std::uint16_t controlPort, const std::string& method, const std::string& path,
                          const std::string& body = {}) const
    {
        std::vector<std::string> command{curl,       "-s",   "--max-time", "50", "-X", method, "-H",
                                         "x-ovelix-token: " + kToken};
        if (!body.empty())
            command.insert(command.end(), {"--data-binary", body});
        command.push_back("http://127.0.0.1:" + std::to_string(controlPort) + path);
        return nlohmann::json::parse(run(inClient(command)).value_or(""), nullptr, false);
    }
};

TEST_F(CaptureEndToEnd, ProgramsThatIgnoreProxiesAreFilteredAndStoppingRemovesEveryRule)
{
    const auto originProcess = startOrigin();
    ASSERT_TRUE(originProcess) << "the origin did not start";
    ChildProcess& origin = *originProcess;
    std::vector<std::string> originRequests;
    auto drain = [&] {
        while (auto next = origin.readLine(100ms))
            originRequests.push_back(*next);
    };
    auto originSaw = [&](const std::string& line) {
        return eventually([&] {
            drain();
            return std::find(originRequests.begin(), originRequests.end(), line) != originRequests.end();
        });
    };

    // While no engine answers, capture fails open: QUIC goes out too.
    const std::vector<std::string> quic = inClient({python, (folder / "quic.py").string()});
    {
        auto early = startDaemon(9);
        ASSERT_TRUE(eventually([&] { return daemonStatus() == "connected"; })) << daemonStatus();
        EXPECT_EQ(run(quic), "answered\n");
        early->signal(SIGTERM);
        EXPECT_EQ(early->wait(), 0);
    }

    // The engine, started as the application starts it: from the bundle.
    const std::uint16_t proxyPort = 18123;
    std::unique_ptr<ChildProcess> engineProcess;
    const std::uint16_t controlPort = startEngine(engineProcess, proxyPort);
    ASSERT_NE(controlPort, 0) << "the engine did not start";

    // The daemon.
    auto daemon = startDaemon(proxyPort);
    ASSERT_TRUE(eventually([&] { return daemonStatus() == "connected"; })) << daemonStatus();
    EXPECT_NE(ruleset().find("table inet ovelix_halvon"), std::string::npos);

    // The engine's own list download is not captured: it reaches the origin
    // directly and never passes through the engine's proxy.
    const nlohmann::json configuration{
        {"userRules", "||origin.e2e.test/ads/\n"},
        {"lists", {{{"id", "e2e"}, {"url", "http://" + kOriginAddress + "/list.txt"}, {"category", "ads"}}}}};
    ASSERT_TRUE(engine(controlPort, "PUT", "/config", configuration.dump()).is_object());
    ASSERT_TRUE(eventually([&] {
        const auto state = engine(controlPort, "GET", "/state");
        return state.is_object() && !state.value("updating", true)
            && state["filters"]["lists"]["e2e"].value("rules", 0) > 0;
    })) << engine(controlPort, "GET", "/state").dump();
    EXPECT_TRUE(originSaw("HTTP /list.txt"));

    // A blocked path: the engine answers it, with the client's program named.
    // The first flows may pass unfiltered until the daemon's probe has found
    // the engine, so the request is repeated until it is filtered.
    const std::string curlPath = fs::canonical(curl).string();
    auto curlStatus = [&](const std::string& url) {
        return run(inClient({curl, "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "50", url}))
            .value_or("");
    };
    auto logEntries = [&] { return engine(controlPort, "GET", "/log?after=0").value("entries", nlohmann::json::array()); };
    auto logged = [&](const std::string& action, const std::string& url) {
        for (const auto& entry : logEntries()) {
            if (entry.value("action", "") == action && entry.value("url", "").find(url) != std::string::npos)
                return entry;
        }
        return nlohmann::json();
    };
    ASSERT_TRUE(eventually([&] {
        curlStatus("http://origin.e2e.test/ads/banner.js");
        return logged("blocked", "/ads/banner.js").is_object();
    })) << logEntries().dump();
    EXPECT_EQ(logged("blocked", "/ads/banner.js").value("app", ""), curlPath);
    // Once filtered, a blocked request no longer reaches the origin.
    drain();
    const auto reachedOrigin = [&] {
        return std::count(originRequests.begin(), originRequests.end(), "HTTP /ads/banner.js");
    };
    const auto before = reachedOrigin();
    curlStatus("http://origin.e2e.test/ads/banner.js");
    EXPECT_EQ(curlStatus("http://origin.e2e.test/after"), "200");
    EXPECT_TRUE(originSaw("HTTP /after"));
    EXPECT_EQ(reachedOrigin(), before);

    // Allowed requests arrive, over HTTP and through the HTTPS tunnel.
    EXPECT_EQ(curlStatus("http://origin.e2e.test/page"), "200");
    EXPECT_TRUE(originSaw("HTTP /page"));
    EXPECT_TRUE(logged("allowed", "/page").is_object()) << logEntries().dump();
    EXPECT_EQ(curlStatus("https://origin.e2e.test/secure"), "200");
    EXPECT_TRUE(originSaw("HTTPS /secure"));
    EXPECT_TRUE(logged("tunnel", "origin.e2e.test").is_object()) << logEntries().dump();

    for (const auto& entry : logEntries())
        EXPECT_EQ(entry.value("url", "").find("list.txt"), std::string::npos) << "the engine's download looped: "
                                                                               << entry.dump();

    // QUIC is refused while capture runs and the engine answers.
    EXPECT_TRUE(eventually([&] { return run(quic) == "refused\n"; }));

    // Stopping removes every rule; the datagram then gets its answer.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_EQ(ruleset(), "");
    EXPECT_EQ(run(quic), "answered\n");

    // A daemon killed outright leaves nothing either, and the next one starts cleanly.
    daemon = startDaemon(proxyPort);
    ASSERT_TRUE(eventually([&] { return daemonStatus() == "connected"; })) << daemonStatus();
    EXPECT_NE(ruleset().find("table inet ovelix_halvon"), std::string::npos);
    daemon->signal(SIGKILL);
    daemon->wait();
    EXPECT_TRUE(eventually([&] { return ruleset().empty(); })) << ruleset();
    daemon = startDaemon(proxyPort);
    ASSERT_TRUE(eventually([&] { return daemonStatus() == "connected"; })) << daemonStatus();
    EXPECT_EQ(curlStatus("http://origin.e2e.test/again"), "200");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_EQ(ruleset(), "");
}

// Another local user (an id made for the test, in its own folders) tries
// what a user can write against the root daemon: FIFOs and links to
// /dev/zero where the daemon once read files, a program of its own beside an
// Info.json that claims the application's identity, and a tunnel folder
// swapped for a link to a folder only root may touch.
TEST_F(CaptureEndToEnd, AnotherUsersFilesNeitherHoldTheDaemonNorGetPastItNorReachBeyondTheirFolder)
{
    const std::string setpriv = findProgram("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is needed to act as another user";
    const uid_t other = 50000 + static_cast<uid_t>(::getpid() % 10000);
    const std::string otherId = std::to_string(other);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto giveToOther = [&](const fs::path& path) {
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(entry.path().c_str(), other, other), 0) << entry.path();
        ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
    };
    const std::vector<std::string> forOther{"PKEXEC_UID=" + otherId, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    auto asOther = [&](std::vector<std::string> command) {
        command.insert(command.begin(), {setpriv, "--reuid=" + otherId, "--regid=" + otherId, "--clear-groups"});
        return inClient(command);
    };

    // Configuration files that would hang the daemon at start or grow it
    // without end are refused at once, and a tunnel folder that is a link
    // is not used at all.
    const fs::path rootOnly = folder / "root-only";
    fs::create_directories(rootOnly);
    std::ofstream(rootOnly / "stop") << "root's";
    std::ofstream(rootOnly / "status.json") << "root's";
    struct BadStart {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* status;
    };
    const std::vector<BadStart> badStarts = {
        {"a FIFO as configuration",
         [](const fs::path& tunnel) { ::mkfifo((tunnel / "configuration.json").c_str(), 0600); },
         "disconnected"},
        {"a link to /dev/zero as configuration",
         [](const fs::path& tunnel) { fs::create_symlink("/dev/zero", tunnel / "configuration.json"); },
         "disconnected"},
    };
    for (const BadStart& bad : badStarts) {
        const fs::path tunnel = folder / "bad-start";
        fs::remove_all(tunnel);
        fs::create_directories(tunnel);
        bad.make(tunnel);
        giveToOther(tunnel);
        auto daemon = runDaemon(tunnel, forOther);
        EXPECT_EQ(daemon->wait(), 1) << bad.name;
        EXPECT_EQ(daemonStatus(tunnel), bad.status) << bad.name;
        const auto status = statusIn(tunnel);
        EXPECT_TRUE(status.is_object() && status.value("error", "").starts_with("Could not read the configuration"))
            << bad.name << ": " << status.dump();
    }
    {
        const fs::path tunnel = folder / "linked-tunnel";
        fs::create_directory_symlink(rootOnly, tunnel);
        writeConfiguration(rootOnly / "configuration.json", 9);
        auto daemon = runDaemon(tunnel, forOther);
        EXPECT_EQ(daemon->wait(), 1);
        EXPECT_TRUE(fs::exists(rootOnly / "stop"));
        std::ifstream status(rootOnly / "status.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(status), {}), "root's");
    }

    const auto origin = startOrigin();
    ASSERT_TRUE(origin) << "the origin did not start";
    std::unique_ptr<ChildProcess> engineProcess;
    const std::uint16_t proxyPort = 18124;
    const std::uint16_t controlPort = startEngine(engineProcess, proxyPort);
    ASSERT_NE(controlPort, 0) << "the engine did not start";

    const fs::path tunnel = folder / "tunnel";
    fs::create_directories(tunnel);
    writeConfiguration(tunnel / "configuration.json", proxyPort);
    giveToOther(tunnel);
    auto daemon = runDaemon(tunnel, forOther);
    ASSERT_TRUE(eventually([&] { return daemonStatus(tunnel) == "connected"; })) << daemonStatus(tunnel);

    const std::vector<std::string> curlFlags{"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "50"};
    auto fetch = [&](std::vector<std::string> command, const std::string& url) {
        command.insert(command.end(), curlFlags.begin(), curlFlags.end());
        command.push_back(url);
        return run(command).value_or("");
    };
    // Until the daemon's probe has found the engine, flows may pass
    // unfiltered: once one is filtered, all are.
    ASSERT_TRUE(eventually([&] {
        fetch(inClient({curl}), "http://origin.e2e.test/warm-up");
        return !loggedWith(controlPort, "/warm-up").empty();
    }));

    // The other user's bundle-looking folders, each with a copy of curl:
    // one claims the application's identifier, one has a FIFO and one a link
    // to /dev/zero as its Info.json.
    const fs::path home = folder / "home";
    struct Bundle {
        const char* name;
        std::function<void(const fs::path&)> info;
    };
    const std::vector<Bundle> bundles = {
        {"Forged", [](const fs::path& at) { std::ofstream(at) << R"({"CFBundleIdentifier":"com.ovelix.halvon"})"; }},
        {"Fifo", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); }},
        {"Zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
    };
    for (const Bundle& bundle : bundles) {
        const fs::path contents = home / (std::string(bundle.name) + ".app") / "Contents";
        fs::create_directories(contents / "MacOS");
        bundle.info(contents / "Info.json");
        fs::copy_file(fs::canonical(curl), contents / "MacOS" / "curl");
    }
    giveToOther(home);
    for (int round = 0; round < 2; ++round) { // two rounds: one for each of the daemon's reactor threads
        for (const Bundle& bundle : bundles) {
            const std::string program = (home / (std::string(bundle.name) + ".app") / "Contents" / "MacOS" / "curl").string();
            const std::string path = "/" + std::string(bundle.name) + "-" + std::to_string(round);
            EXPECT_EQ(fetch(asOther({program}), "http://origin.e2e.test" + path), "200") << bundle.name;
            // Filtered like any program: the engine saw it, and named it by its path.
            const auto entries = loggedWith(controlPort, path);
            ASSERT_EQ(entries.size(), 1u) << bundle.name << " was not filtered";
            EXPECT_EQ(entries[0].value("app", ""), program) << bundle.name;
        }
    }
    // Everyone else's traffic still flows.
    EXPECT_EQ(fetch(inClient({curl}), "http://origin.e2e.test/after"), "200");

    // The tunnel folder swapped for a link to root's folder: the daemon
    // removes no stop request there and writes no status there; it still
    // works in the folder it opened, wherever that went, and stops from it.
    fs::rename(tunnel, folder / "tunnel-moved");
    fs::create_directory_symlink(rootOnly, tunnel);
    std::this_thread::sleep_for(1500ms); // three looks for a stop request
    EXPECT_TRUE(fs::exists(rootOnly / "stop")) << "root's file was removed through the link";
    std::ofstream(folder / "tunnel-moved" / "stop");
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_EQ(daemonStatus(folder / "tunnel-moved"), "disconnected");
    std::ifstream status(rootOnly / "status.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(status), {}), "root's");
    EXPECT_EQ(ruleset(), "");
}


// The element picker under capture, as a user works it in headless Chromium
// that knows of no proxy: the page and the picker's bar reach the engine only
// because the daemon captured their connections. The bar is at an address
// of the documentation range that the machine's route would take outside
// (here: to the origin's namespace, which listens there); the engine answers
// it whole, over HTTPS with a leaf for the address and over plain HTTP, and
// nothing of it gets there.
TEST_F(CaptureEndToEnd, ChromiumConfirmsAPickInTheBarOverCapturedConnectionsAndNothingOfTheBarLeaves)
{
    const std::string chromium = "/usr/lib/chromium/chromium";
    const std::string certutil = findProgram("certutil");
    if (::access(chromium.c_str(), X_OK) != 0 || certutil.empty())
        GTEST_SKIP() << "headless Chromium and certutil are needed (scripts/setup installs them)";
    // The picker's bar (engine/picker.cjs).
    const std::string barAddress = "192.0.2.84";
    // The machine's way out, for that address only; and no name server
    // anywhere but this namespace's loopback.
    ASSERT_TRUE(run({ip, "-n", clientSpace, "route", "add", barAddress + "/32", "via", kOriginAddress}));
    ASSERT_TRUE(run({ip, "-n", originSpace, "addr", "add", barAddress + "/32", "dev", "lo"}));
    std::ofstream("/etc/netns/" + clientSpace + "/resolv.conf") << "nameserver 127.0.0.1\n";

    const auto originProcess = startOrigin(barAddress);
    ASSERT_TRUE(originProcess) << "the origin did not start";
    std::vector<std::string> originLines;
    auto drain = [&] {
        while (auto next = originProcess->readLine(100ms))
            originLines.push_back(*next);
    };

    // The engine trusts the origin's certificate, as it would a public one.
    const std::uint16_t proxyPort = 18125;
    std::unique_ptr<ChildProcess> engineProcess;
    const std::uint16_t controlPort
        = startEngine(engineProcess, proxyPort, {"NODE_EXTRA_CA_CERTS=" + (folder / "origin.crt").string()});
    ASSERT_NE(controlPort, 0) << "the engine did not start";
    const nlohmann::json configuration{{"enabled", true}, {"httpsFiltering", true}, {"lists", nlohmann::json::array()},
                                       {"userRules", ""}};
    ASSERT_TRUE(engine(controlPort, "PUT", "/config", configuration.dump()).is_object());
    auto daemon = startDaemon(proxyPort);
    ASSERT_TRUE(eventually([&] { return daemonStatus() == "connected"; })) << daemonStatus();
    // Until the daemon's probe has found the engine, flows may pass
    // unfiltered: once one is filtered, all are.
    ASSERT_TRUE(eventually([&] {
        run(inClient({curl, "-s", "-o", "/dev/null", "--max-time", "50", "http://origin.e2e.test/warm-up"}));
        return !loggedWith(controlPort, "/warm-up").empty();
    }));
    const std::string caPath = engine(controlPort, "GET", "/state")["ca"].value("path", "");
    ASSERT_FALSE(caPath.empty());

    struct Pick {
        std::string page;
        std::string rule;
        std::string bar; // where the bar came from
    };
    // The plain-HTTP page's host has no certificate at the origin, so the
    // browser's HTTPS upgrade falls back to HTTP there.
    const std::vector<Pick> picks = {
        {"https://origin.e2e.test/page.html", "origin.e2e.test##div.promo-box", "https://" + barAddress + "/"},
        {"http://plain.e2e.test/page.html", "plain.e2e.test##div.promo-box", "http://" + barAddress + "/"},
    };
    std::vector<std::string> command{kContents + "/Helpers/node", OVELIX_SOURCE_DIR "/tests/e2e/extension/capturedpick.cjs",
                                     OVELIX_SOURCE_DIR, caPath, std::to_string(controlPort), kToken,
                                     OVELIX_BINARY_DIR "/screenshots/picker-bar-captured.png"};
    for (const Pick& pick : picks)
        command.push_back(pick.page);
    ChildProcess browser(inClient(command), {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + folder.string()}, true);
    for (const Pick& pick : picks) {
        const auto line = browser.readLine(2 * kHangLimit);
        ASSERT_TRUE(line) << pick.page << ": the browser said nothing";
        const auto result = nlohmann::json::parse(*line, nullptr, false);
        ASSERT_TRUE(result.is_object() && !result.contains("error")) << pick.page << ": " << *line;
        EXPECT_EQ(result["url"], pick.page) << *line;
        EXPECT_EQ(result["bar"], "Hide div.promo-box?") << *line;
        EXPECT_EQ(result["rules"], nlohmann::json::array({pick.rule})) << *line;
        EXPECT_EQ(result["barUrl"], pick.bar) << *line;
    }
    EXPECT_EQ(browser.wait(), 0);
    EXPECT_EQ(clientNetwork(), settledNetwork) << "the browser's network changed under it";

    drain();
    EXPECT_EQ(std::count_if(originLines.begin(), originLines.end(), [](const std::string& l) { return l.starts_with("LEAK"); }), 0)
        << "a connection to the bar's address left the machine";
    for (const char* line : {"HTTPS /page.html", "HTTP /page.html"})
        EXPECT_NE(std::find(originLines.begin(), originLines.end(), line), originLines.end()) << line;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

} // namespace
} // namespace ovelix::test
