/*
 * Accepts TCP connections that the nftables rules redirect to a loopback listener and turns each
 * into a flow for the sink. For every connection a PendingCapture recovers the original
 * destination, then looks up the owning process on a thread pool while it reads the first bytes
 * for a host name. When both are done the flow is offered; the engine's own connections and flows
 * the sink declines go to DirectRelay instead. State is shared by the source, the accept handlers
 * and the pending captures, so it can outlive the source, and its mutex guards what apply() and
 * stop() change.
 */
#include "extension/platform/linux/NetfilterFlowSource.h"

#include "extension/platform/linux/CaptureTable.h"
#include "extension/platform/linux/CapturedTCPFlow.h"
#include "extension/platform/linux/DirectRelay.h"
#include "extension/platform/linux/EngineListener.h"
#include "extension/platform/linux/HostSniffer.h"
#include "extension/platform/linux/ProcessIdentity.h"
#include "extension/platform/linux/SocketTable.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace ovelix {

namespace {

using asio::ip::tcp;

// SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST share this number; the kernel
// headers that define them do not mix with the C library's.
constexpr int kOriginalDestination = 80;
constexpr std::size_t kFirstReadSize = 4096;

// Asks the kernel where the connection was headed before the redirect. The listener's address
// family picks the option level, and any failure gives nullopt, on which the caller aborts the
// connection.
std::optional<tcp::endpoint> originalDestination(tcp::socket& socket)
{
    asio::error_code error;
    const tcp::endpoint local = socket.local_endpoint(error);
    if (error)
        return std::nullopt;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const bool v6 = local.protocol() == tcp::v6();
    if (::getsockopt(socket.native_handle(), v6 ? SOL_IPV6 : SOL_IP, kOriginalDestination, &address, &length) != 0)
        return std::nullopt;
    // The kernel fills the address without always setting the length.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return std::nullopt;
    // The size comes from the family rather than from `length`, so the endpoint gets exactly the
    // IPv4 or IPv6 part of the storage.
    const std::size_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    tcp::endpoint destination;
    std::memcpy(destination.data(), &address, size);
    destination.resize(size);
    return destination;
}

sockaddr_storage storageOf(const tcp::endpoint& endpoint)
{
    sockaddr_storage storage{};
    std::memcpy(&storage, endpoint.data(), endpoint.size());
    return storage;
}

PlatformError captureError(int code, std::string description)
{
    return PlatformError::other(NetfilterFlowSource::kDomain, code, std::move(description));
}

} // namespace

struct NetfilterFlowSource::State {
    static constexpr std::size_t kRecentOwners = 8;

    explicit State(asio::io_context& context)
        : context(context)
    {
    }

    asio::io_context& context;
    std::mutex mutex;
    // Not owned. It is null while nothing is captured, and offer() then returns false so that
    // flows go out directly.
    FlowSink* sink = nullptr;
    std::shared_ptr<tcp::acceptor> v4;
    std::shared_ptr<tcp::acceptor> v6;
    std::uint16_t port = 0;
    std::optional<std::uint64_t> tableHandle;
    bool installed = false;
    // Owned by the source, which joins it before it goes; tasks on it hold
    // no reference to this state once they have handed their result back.
    asio::thread_pool* lookups = nullptr;
    bool quicChain = false;
    bool refusingQuic = false;
    std::shared_ptr<const ProcessIdentity> identity = std::make_shared<ProcessIdentity>();

    // Hands out a shared pointer, so a lookup under way keeps its identity alive when
    // setProcessIdentity() puts another in its place.
    std::shared_ptr<const ProcessIdentity> currentIdentity()
    {
        std::lock_guard lock(mutex);
        return identity;
    }

    // Which processes are the engine (its proxy port is set by
    // setEnginePort).
    EngineListener engine;

    // Processes that held captured connections lately, most recent first:
    // a program that connected once mostly connects again.
    std::vector<pid_t> recentOwners;

    SocketTable::Hints hintsFor(uid_t uid)
    {
        // Returns a copy, so the lookup walks its own list while other threads reorder the shared
        // one.
        std::lock_guard lock(mutex);
        return {uid, recentOwners};
    }

    void remember(pid_t pid)
    {
        // Erasing first keeps each process in the list once: with 7, 3, 9 stored, remembering 9
        // gives 9, 7, 3. Beyond kRecentOwners the oldest entry drops out.
        std::lock_guard lock(mutex);
        std::erase(recentOwners, pid);
        recentOwners.insert(recentOwners.begin(), pid);
        if (recentOwners.size() > kRecentOwners)
            recentOwners.pop_back();
    }

    // Offers a flow to the sink while capturing; false hands it back.
    bool offer(const std::shared_ptr<CapturedTCPFlow>& flow)
    {
        // The lock is held through offerFlow(), so once stop() has cleared the sink no call into
        // it is still running. For the same reason offerFlow() must not call back into anything
        // that takes this mutex, which is not recursive.
        std::lock_guard lock(mutex);
        return sink && sink->offerFlow(flow);
    }
};

namespace {

// One redirected connection between its accept and its offer: finds its
// destination, its process and the host name it sends first.
class PendingCapture final : public std::enable_shared_from_this<PendingCapture> {
public:
    PendingCapture(std::shared_ptr<NetfilterFlowSource::State> state, tcp::socket socket)
        : m_state(std::move(state))
        , m_socket(std::move(socket))
        , m_timer(m_socket.get_executor())
    {
    }

    void begin()
    {
        // Kept out of the constructor because shared_from_this() works only once a shared_ptr owns
        // the object. The post moves all further work onto the connection's strand.
        asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->examine(); });
    }

private:
    void examine()
    {
        auto destination = originalDestination(m_socket);
        asio::error_code error;
        const tcp::endpoint peer = m_socket.remote_endpoint(error);
        if (!destination || error) {
            // Not one the rules brought here: nobody else may use the listener.
            CapturedTCPFlow::abort(m_socket);
            return;
        }
        m_destination = *destination;
        // The host name is read meanwhile: the flow is decided once both
        // are known.
        firstBytes();
        const auto row = SocketTable::rowOf(storageOf(peer), storageOf(m_destination));
        if (!row) {
            // No owner can be found, so the flow will be decided without one. decide() need not be
            // called here: the read's handler runs later on this same strand and sees m_looked
            // set.
            m_looked = true;
            return;
        }
        // Finding the process reads processes' open files (those of likely
        // owners first), and naming it reads its files: that runs on the
        // lookup threads, so relays on the reactor never wait for it.
        auto hints = m_state->hintsFor(row->uid);
        // Held from the check through the post, so the destructor cannot clear the pool pointer
        // and join the pool in between. hintsFor() takes the same mutex and therefore has to be
        // called before this line.
        std::lock_guard lock(m_state->mutex);
        if (!m_state->lookups) { // the source is going
            m_decided = true;
            m_timer.cancel();
            CapturedTCPFlow::abort(m_socket);
            return;
        }
        auto self = shared_from_this();
        auto strand = m_socket.get_executor();
        asio::post(*m_state->lookups, [inode = row->inode, hints = std::move(hints), strand,
                                       self = std::move(self)]() mutable {
            // Filled in locally and handed to the strand at the end, so the lookup thread never
            // writes to this object's members.
            Owner owner;
            owner.pid = SocketTable::processHolding(inode, hints);
            if (owner.pid) {
                self->m_state->remember(*owner.pid);
                owner.engine = self->m_state->engine.isEngine(*owner.pid);
                // Naming the process reads its files in /proc: here too.
                owner.identifier = self->m_state->currentIdentity()->signingIdentifier(*owner.pid);
            }
            // m_owner, m_looked and m_sniffed change only on the strand and need no lock.
            // Whichever of lookup and sniffing ends second calls decide().
            asio::post(strand, [owner = std::move(owner), self = std::move(self)]() mutable {
                self->m_owner = std::move(owner);
                self->m_looked = true;
                if (self->m_sniffed)
                    self->decide();
            });
        });
    }

    void firstBytes()
    {
        m_timer.expires_after(NetfilterFlowSource::kFirstBytesWait);
        m_timer.async_wait([self = shared_from_this()](const asio::error_code& result) {
            // The timer may have expired with its handler already queued when received() cancels
            // it; m_decided catches that case.
            if (result || self->m_decided)
                return;
            // Set before the cancel, so received() takes the aborted read as the end of the wait
            // and not as a broken connection.
            self->m_timedOut = true;
            asio::error_code ignored;
            self->m_socket.cancel(ignored);
        });
        readMore();
    }

    void readMore()
    {
        // Grows the buffer by a full read and trims it afterwards: with 100 bytes held it becomes
        // 4196, and a read of 50 leaves 150. The pending read writes straight into m_bytes, so
        // nothing may resize it before the handler runs.
        const std::size_t had = m_bytes.size();
        m_bytes.resize(had + kFirstReadSize);
        m_socket.async_read_some(asio::buffer(m_bytes.data() + had, kFirstReadSize),
                                 [self = shared_from_this(), had](const asio::error_code& error, std::size_t length) {
                                     self->m_bytes.resize(had + length);
                                     self->received(error, length);
                                 });
    }

    void received(const asio::error_code& error, std::size_t length)
    {
        // A real read error with nothing received resets the program's connection. An end of
        // stream goes on instead, because a program that has finished sending may still expect an
        // answer, and so does a timeout, as when the server is the one to speak first.
        if (length == 0 && error && error != asio::error::eof && !m_timedOut) {
            m_decided = true;
            m_timer.cancel();
            CapturedTCPFlow::abort(m_socket);
            return;
        }
        const auto result = HostSniffer::inspect(asText(m_bytes));
        // Reading continues only while a name is still possible and there is no error, timeout or
        // full buffer. Otherwise the flow goes on under its address.
        if (result.outcome == HostSniffer::Outcome::needMore && !error && !m_timedOut
            && m_bytes.size() < HostSniffer::kLimit) {
            readMore();
            return;
        }
        m_decided = true;
        m_timer.cancel();
        if (result.outcome == HostSniffer::Outcome::found)
            m_name = result.name;
        m_sniffed = true;
        if (m_looked)
            decide();
    }

    void decide()
    {
        // The connection may have been aborted in the meantime, and then there is nothing left to
        // offer.
        if (!m_socket.is_open())
            return;
        const auto& name = m_name;
        const std::uint16_t port = m_destination.port();
        // A sniffed name takes the place of the address in the offered endpoint, but the port
        // stays the original one. m_destination keeps the address for a direct relay.
        Endpoint remote;
        if (name)
            remote = Endpoint::name(*name, port);
        else if (m_destination.address().is_v4())
            remote = Endpoint::ipv4(m_destination.address().to_string(), port);
        else
            remote = Endpoint::ipv6(m_destination.address().to_string(), port);

        FlowMetadata metadata;
        if (m_owner.pid) {
            metadata.sourceAppSigningIdentifier = std::move(m_owner.identifier);
            metadata.sourceAppAuditToken = FlowMetadata::auditTokenForPid(static_cast<std::uint32_t>(*m_owner.pid));
        }

        // From here the flow owns the socket and the bytes already read; this object keeps only
        // the destination.
        auto flow = std::make_shared<CapturedTCPFlow>(std::move(m_socket), std::move(remote), std::move(metadata),
                                                      std::move(m_bytes));
        // An engine connection is not offered at all, since the engine would get its own traffic
        // back in a loop. Any flow not taken must still hold its socket and first bytes, which are
        // pulled out again for the relay below.
        if (!m_owner.engine && m_state->offer(flow))
            return;
        DirectRelay::start(flow->releaseSocket(), flow->releaseFirstBytes(), m_destination, CaptureTable::kOwnMark);
    }

    std::shared_ptr<NetfilterFlowSource::State> m_state;
    tcp::socket m_socket;
    asio::steady_timer m_timer;
    // The process behind the connection, as the lookup threads found it.
    struct Owner {
        std::optional<pid_t> pid;
        bool engine = false;
        std::string identifier;
    };

    tcp::endpoint m_destination;
    Owner m_owner;
    std::optional<std::string> m_name;
    Bytes m_bytes;
    bool m_timedOut = false;
    // Set when the reading for a name is over, whether it ended with a name, without one or in an
    // abort. The route of the flow is chosen later, in decide().
    bool m_decided = false;
    // Both must be done before the flow is decided.
    bool m_sniffed = false;
    bool m_looked = false;
};

void acceptNext(const std::shared_ptr<NetfilterFlowSource::State>& state, const std::shared_ptr<tcp::acceptor>& acceptor)
{
    // Each accepted socket gets a strand of its own, so connections run in parallel while the
    // handlers of one never overlap.
    acceptor->async_accept(asio::make_strand(state->context),
                           [state, acceptor](const asio::error_code& error, tcp::socket socket) {
                               // Ends the chain once the acceptor is closed, which also drops the
                               // references to the state and the acceptor that the handler holds.
                               if (error == asio::error::operation_aborted || !acceptor->is_open())
                                   return;
                               if (!error)
                                   std::make_shared<PendingCapture>(state, std::move(socket))->begin();
                               acceptNext(state, acceptor);
                           });
}

void closeLater(const std::shared_ptr<tcp::acceptor>& acceptor)
{
    if (!acceptor)
        return;
    // The close is posted to the acceptor's own strand, so that it does not run at the same time
    // as an accept handler there. The captured pointer keeps the acceptor alive until then.
    asio::post(acceptor->get_executor(), [acceptor] {
        asio::error_code ignored;
        acceptor->close(ignored);
    });
}

} // namespace

NetfilterFlowSource::NetfilterFlowSource(asio::io_context& context, TableHandler tableHandler)
    : m_context(context)
    , m_tableHandler(std::move(tableHandler))
    , m_state(std::make_shared<State>(context))
{
}

NetfilterFlowSource::~NetfilterFlowSource()
{
    // The order matters: stop() ends the offers, clearing `lookups` keeps new tasks out, and only
    // then is the pool joined. The join happens outside the lock because running lookups take that
    // mutex themselves and would otherwise never finish.
    stop();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->lookups = nullptr;
    }
    if (m_lookups)
        m_lookups->join();
}

std::uint16_t NetfilterFlowSource::listenerPort() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->port;
}

void NetfilterFlowSource::setEnginePort(std::optional<std::uint16_t> port)
{
    m_state->engine.setPort(port);
}

void NetfilterFlowSource::setProcessIdentity(ProcessIdentity identity)
{
    auto shared = std::make_shared<const ProcessIdentity>(std::move(identity));
    std::lock_guard lock(m_state->mutex);
    m_state->identity = std::move(shared);
}

void NetfilterFlowSource::setRefuseQuic(bool refuse)
{
    std::lock_guard lock(m_state->mutex);
    // Does nothing unless a table with a QUIC chain is installed, or when the chain is already in
    // the wanted state.
    if (!m_state->installed || !m_state->quicChain || m_state->refusingQuic == refuse)
        return;
    // On failure the chain stays as it was; the next call tries again.
    if (!CaptureTable::setRefuseQuic(refuse))
        m_state->refusingQuic = refuse;
}

// Opens the listeners first, because the rules need their port, then installs the table, publishes
// the state and starts accepting. `completion` runs before this returns, on success and on
// failure. `sink` is kept as a plain pointer and must live until stop() or the next apply().
void NetfilterFlowSource::apply(const TransparentProxyNetworkSettings& settings, FlowSink& sink,
                                ApplyCompletion completion)
{
    auto finish = [&completion](OptionalError error) {
        if (completion)
            completion(std::move(error));
    };
    // New settings replace the old ones whole.
    {
        std::lock_guard lock(m_state->mutex);
        // Connections still being examined find no sink from here until the new one is set, and
        // are relayed directly.
        m_state->sink = nullptr;
        closeLater(std::exchange(m_state->v4, nullptr));
        closeLater(std::exchange(m_state->v6, nullptr));
        m_state->port = 0;
    }

    CaptureTable::Plan plan;
    plan.redirectTcp = false;
    plan.quicChain = false;
    plan.refuseQuic = false;
    for (const auto& rule : settings.includedNetworkRules) {
        if (rule.direction == NetworkRule::Direction::inbound)
            continue;
        // A tcp rule alone gives redirectTcp without the QUIC chain and a udp rule alone the
        // reverse; a rule that is neither turns on both. Inbound rules add nothing.
        plan.redirectTcp = plan.redirectTcp || rule.protocol != NetworkRule::Protocol::udp;
        plan.quicChain = plan.quicChain || rule.protocol != NetworkRule::Protocol::tcp;
    }

    // The lookup threads start here, in the network namespace the capture
    // runs in: the kernel answers their socket questions for it.
    if (!m_lookups) {
        m_lookups = std::make_unique<asio::thread_pool>(kLookupThreads);
        std::lock_guard lock(m_state->mutex);
        m_state->lookups = m_lookups.get();
    }

    asio::error_code error;
    // Binding to port 0 lets the kernel pick a free port, which is read back below for the rules
    // and for the IPv6 listener.
    auto v4 = std::make_shared<tcp::acceptor>(asio::make_strand(m_context));
    v4->open(tcp::v4(), error);
    if (!error)
        v4->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error)
        v4->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        finish(captureError(kListenFailed, "The capture listener could not be opened: " + error.message()));
        return;
    }
    plan.listenerPort = v4->local_endpoint().port();

    // IPv6 is captured only where the same port is free on ::1 too.
    auto v6 = std::make_shared<tcp::acceptor>(asio::make_strand(m_context));
    asio::error_code v6Error;
    v6->open(tcp::v6(), v6Error);
    if (!v6Error)
        v6->set_option(asio::ip::v6_only(true), v6Error);
    if (!v6Error)
        v6->bind(tcp::endpoint(asio::ip::address_v6::loopback(), plan.listenerPort), v6Error);
    if (!v6Error)
        v6->listen(asio::socket_base::max_listen_connections, v6Error);
    // Failing to listen on IPv6 is not an error for the caller: the plan just leaves IPv6 out.
    plan.ipv6 = !v6Error;
    if (v6Error)
        v6.reset();

    if (auto refused = CaptureTable::install(plan)) {
        asio::error_code ignored;
        v4->close(ignored);
        if (v6)
            v6->close(ignored);
        finish(captureError(kRulesRefused, "nftables refused the capture rules: " + *refused));
        return;
    }
    const auto handle = CaptureTable::handle();
    {
        // Published before the first accept, so that the first connection already finds the sink.
        // Connections redirected since the install wait in the listen queue.
        std::lock_guard lock(m_state->mutex);
        m_state->installed = true;
        m_state->quicChain = plan.quicChain;
        m_state->refusingQuic = false;
        m_state->tableHandle = handle;
        m_state->sink = &sink;
        m_state->v4 = v4;
        m_state->v6 = v6;
        m_state->port = plan.listenerPort;
    }
    // Called without the lock, so the handler may call back into methods that take it, such as
    // listenerPort().
    if (m_tableHandler)
        m_tableHandler(handle);
    acceptNext(m_state, v4);
    if (v6)
        acceptNext(m_state, v6);
    finish(std::nullopt);
}

void NetfilterFlowSource::stop()
{
    std::shared_ptr<tcp::acceptor> v4, v6;
    std::optional<std::uint64_t> handle;
    bool installed = false;
    {
        // Everything is moved out under the lock and acted on after it is released. A second call
        // finds nothing installed, so the destructor can call stop() again after an explicit one.
        std::lock_guard lock(m_state->mutex);
        m_state->sink = nullptr;
        v4 = std::exchange(m_state->v4, nullptr);
        v6 = std::exchange(m_state->v6, nullptr);
        m_state->port = 0;
        installed = std::exchange(m_state->installed, false);
        handle = std::exchange(m_state->tableHandle, std::nullopt);
    }
    if (installed) {
        // By handle, so a table that another daemon installed since stays.
        if (handle)
            CaptureTable::remove(*handle);
        else
            CaptureTable::remove();
        if (m_tableHandler)
            m_tableHandler(std::nullopt);
    }
    // The listeners close after the rules are removed, so new connections are not redirected to a
    // port where nobody listens.
    closeLater(v4);
    closeLater(v6);
}

} // namespace ovelix
