#include "extension/EngineTunnel.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace ovelix {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// Splits at every CR LF pair, dropping empty lines; a lone CR or LF stays.
std::vector<std::string_view> replyLines(std::string_view head)
{
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from <= head.size()) {
        std::size_t at = head.find("\r\n", from);
        if (at == std::string_view::npos)
            at = head.size();
        if (at > from)
            lines.push_back(head.substr(from, at - from));
        from = at + 2;
    }
    return lines;
}

std::vector<std::string_view> spaceSeparated(std::string_view line)
{
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (from < line.size()) {
        std::size_t at = line.find(' ', from);
        if (at == std::string_view::npos)
            at = line.size();
        if (at > from)
            pieces.push_back(line.substr(from, at - from));
        from = at + 1;
    }
    return pieces;
}

} // namespace

bool containsLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The handshake's completion, let through once. Calling it drops what it
// holds, which ends the cycle tunnel -> connection -> handler -> completion.
class EngineTunnel::OnceCompletion {
public:
    explicit OnceCompletion(StartCompletion completion)
        : m_completion(std::move(completion))
    {
    }
    void operator()(bool ok, Bytes rest = {})
    {
        StartCompletion completion;
        {
            std::lock_guard lock(m_mutex);
            completion = std::move(m_completion);
            m_completion = nullptr;
        }
        if (completion)
            completion(ok, std::move(rest));
    }

private:
    std::mutex m_mutex;
    StartCompletion m_completion;
};

EngineTunnel::EngineTunnel(ProviderServices& services, std::uint16_t port, std::shared_ptr<SerialQueue> queue)
    : m_connection(services.makeLoopbackConnection("127.0.0.1", port))
    , m_queue(std::move(queue))
{
}

void EngineTunnel::start(const std::string& host, std::uint16_t port, const std::string& appPath,
                         StartCompletion completion)
{
    auto once = std::make_shared<OnceCompletion>(std::move(completion));
    auto request = std::make_shared<Bytes>(connectRequest(host, port, appPath));
    std::weak_ptr<EngineTunnel> weak = weak_from_this();
    m_connection->setStateHandler([weak, once, request](LoopbackConnection::State state, OptionalError) {
        auto self = weak.lock();
        if (!self)
            return;
        if (state == LoopbackConnection::State::ready) {
            self->m_connection->send(*request, false, [weak, once](OptionalError error) {
                if (auto self = weak.lock())
                    self->readConnectResponse(std::move(error), once);
            });
            return;
        }
        self->stateChanged(state, once);
    });
    m_connection->start(m_queue);
}

void EngineTunnel::stateChanged(LoopbackConnection::State state, const std::shared_ptr<OnceCompletion>& completion)
{
    switch (state) {
    case LoopbackConnection::State::waiting:
        // Cancelled directly, not through cancel(): the tunnel itself is
        // not finished by a refusal.
        m_connection->cancel();
        (*completion)(false);
        break;
    case LoopbackConnection::State::failed:
    case LoopbackConnection::State::cancelled:
        (*completion)(false);
        break;
    case LoopbackConnection::State::setup:
    case LoopbackConnection::State::preparing:
    case LoopbackConnection::State::ready:
        break;
    }
}

void EngineTunnel::readConnectResponse(OptionalError sendError, const std::shared_ptr<OnceCompletion>& completion)
{
    if (sendError) {
        (*completion)(false);
        return;
    }
    receiveReply(std::make_shared<Bytes>(), completion);
}

void EngineTunnel::receiveReply(const std::shared_ptr<Bytes>& buffer, const std::shared_ptr<OnceCompletion>& completion)
{
    std::weak_ptr<EngineTunnel> weak = weak_from_this();
    m_connection->receive(1, kHandshakeReadSize,
                          [weak, buffer, completion](std::optional<Bytes> data, bool isComplete, OptionalError error) {
                              auto self = weak.lock();
                              if (!self)
                                  return;
                              if (data)
                                  buffer->insert(buffer->end(), data->begin(), data->end());
                              std::size_t headLength = 0;
                              switch (parseConnectResponse(*buffer, &headLength)) {
                              case Reply::success:
                                  (*completion)(true, Bytes(buffer->begin() + static_cast<std::ptrdiff_t>(headLength),
                                                            buffer->end()));
                                  buffer->clear();
                                  return;
                              case Reply::failure:
                                  buffer->clear();
                                  (*completion)(false);
                                  return;
                              case Reply::undecided:
                                  if (isComplete || error) {
                                      buffer->clear();
                                      (*completion)(false);
                                      return;
                                  }
                                  self->receiveReply(buffer, completion);
                                  return;
                              }
                          });
}

Bytes EngineTunnel::connectRequest(const std::string& host, std::uint16_t port, const std::string& appPath)
{
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    authority += ":" + std::to_string(port);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\n";
    request += "Host: " + authority + "\r\n";
    if (!appPath.empty() && !containsLineBreak(appPath))
        request += "X-Ovelix-App-Path: " + appPath + "\r\n";
    request += "\r\n";
    return toBytes(request);
}

EngineTunnel::Reply EngineTunnel::parseConnectResponse(const Bytes& buffer, std::size_t* headLength)
{
    const std::string_view text = asText(buffer);
    const std::size_t blank = text.find(kBlankLine);
    if (blank == std::string_view::npos)
        return buffer.size() > kMaximumReplyHead ? Reply::failure : Reply::undecided;
    // Bytes that are not UTF-8 could only become replacement characters,
    // which never match the ASCII pieces tested below, so the head is tested
    // as bytes.
    const std::vector<std::string_view> lines = replyLines(text.substr(0, blank));
    if (lines.empty())
        return Reply::failure;
    const std::vector<std::string_view> pieces = spaceSeparated(lines.front());
    if (pieces.size() < 2 || !pieces[0].starts_with("HTTP/1.") || pieces[1] != "200")
        return Reply::failure;
    if (headLength)
        *headLength = blank + kBlankLine.size();
    return Reply::success;
}

void EngineTunnel::cancel()
{
    if (!m_finished.exchange(true))
        m_connection->cancel();
}

void EngineTunnel::send(Bytes data, SendCompletion completion)
{
    m_connection->send(std::move(data), false, [completion = std::move(completion)](OptionalError error) {
        completion(!error);
    });
}

void EngineTunnel::finishSending()
{
    m_connection->send(std::nullopt, true, nullptr);
}

void EngineTunnel::receive(ReceiveCompletion completion)
{
    m_connection->receive(1, kRelayReadSize,
                          [completion = std::move(completion)](std::optional<Bytes> data, bool isComplete,
                                                               OptionalError error) {
                              completion(std::move(data), isComplete || error.has_value());
                          });
}

} // namespace ovelix
